/*
 * Looks at the environment on the first call and keeps that answer.
 */
#include "core/test_mode.h"

#include <cstdlib>

bool engineTestMode() {
    static const bool on = std::getenv("MIVORA_STUDIO_TEST") != nullptr;
    return on;
}
