/*
 * Defines one version string, with internal linkage in each includer.
 */
#pragma once

constexpr const char* kEngineVersion = "0.3.2";
