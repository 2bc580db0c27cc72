// The studio's version, one for every program (the project's, from CMake).
#pragma once

const char* studioVersion();
