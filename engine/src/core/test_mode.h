#pragma once
// True when MIVORA_STUDIO_TEST is set, whatever its value (read once).
bool engineTestMode();
