// libFuzzer target: ffprobe's summary of a media file, read from arbitrary
// bytes (another program's output, about a file the user picked).
//
// Whatever it reads, the sizes and rates it hands the decoder are sane: a
// rate within 1..1000 (or 0 for none), sizes within 0..65536, a finite
// duration, and a fitted picture size that never exceeds the canvas.
#include "libs/media/media_decoder_args.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "media_probe_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MediaProbe p = parseProbeOutput(std::string(reinterpret_cast<const char*>(data), size));
    if (p.frameRate != 0 && !(p.frameRate >= 1 && p.frameRate <= 1000)) fail("rate out of range");
    if (p.width < 0 || p.width > 65536 || p.height < 0 || p.height > 65536) fail("size out of range");
    if (!std::isfinite(p.durationMs) || p.durationMs < 0) fail("duration not finite");
    limitRate(p, 60);
    if (!(p.frameRate >= 1 && p.frameRate <= 60) || p.rateText.empty()) fail("limited rate out of range");
    int w = 0, h = 0;
    fitOutputSize(p.width, p.height, 1920, 1080, &w, &h);
    if (w < 0 || w > 1920 || h < 0 || h > 1080 || (w & 1) || (h & 1)) fail("fitted size out of range");
    fileDecoderArgs("file:/x", true, p, w, h, p.hasSound);
    return 0;
}
