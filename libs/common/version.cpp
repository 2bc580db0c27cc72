/*
 * Exposes the build's version macro through one function.
 */
#include "libs/common/version.h"

const char* studioVersion() { return MIVORA_VERSION; }
