/*
 * Chooses the waiting times of the outputs: the defaults of OutputTimings, each replaced on its
 * own when test mode is on and its variable holds an acceptable number.
 */
#include "outputs/output_timings.h"

#include "core/test_mode.h"

#include <cstdlib>
#include <cstring>

namespace {

void override(const char* text, int& value) {
    if (!text || !*text) return;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // The whole text must be a number: "250ms" stops at 'm' and changes nothing. strtol saturates
    // on overflow, so the range check also refuses huge values before the cast.
    if (*end != '\0' || v < 100 || v > 600000) return;
    value = static_cast<int>(v);
}

}  // namespace

OutputTimings parseOutputTimings(const std::function<const char*(const char*)>& lookup) {
    OutputTimings t;
    override(lookup("MIVORA_TEST_ENCODER_CONNECT_MS"), t.connectMs);
    override(lookup("MIVORA_TEST_ENCODER_STALL_MS"), t.stallMs);
    override(lookup("MIVORA_TEST_ENCODER_STOP_MS"), t.stopIdleMs);
    return t;
}

OutputTimings outputTimings() {
    // A user's environment must never shorten the patience of real outputs.
    if (!engineTestMode()) return {};
    return parseOutputTimings([](const char* name) { return std::getenv(name); });
}
