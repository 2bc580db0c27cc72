// libFuzzer target: WAV files (alert sounds and stinger sounds) read from
// arbitrary bytes.
//
// A clip holds whole stereo frames, never more than the data present in the
// file allows, and every sample is a 16-bit value scaled into -1..1; a
// refusal always carries one of the loader's texts.
#include "libs/media/wav_loader.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "wav_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    auto clip = parseWav(data, size, &error);
    if (!clip) {
        if (error.empty()) fail("a refusal without a text");
        return 0;
    }
    if (!error.empty()) fail("a clip with an error text");
    if (clip->samples.size() % 2) fail("half a frame");
    // Each mono sample becomes two floats from two bytes: at most one float
    // per byte of the file.
    if (clip->samples.size() > size) fail("more samples than the file holds");
    for (float v : clip->samples)
        if (!(v >= -1.0f && v < 1.0f)) fail("a sample out of range");
    return 0;
}
