// The live decoder of phone streams: what one access unit costs from the
// decoder to a letterboxed BGRA frame slot (a 1080 x 2340 portrait phone
// picture into a 1920 x 1080 box, as a phone shows on a landscape canvas),
// and the SPS rewrite on its own. libx264 makes the stream at start-up.
#include "libs/common/paths.h"
#include "libs/common/process.h"
#include "libs/media/gpu_h264.h"
#include "libs/media/sps_rewrite.h"
#include "support/h264_access_units.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

const std::vector<std::string>& phoneStream() {
    static const std::vector<std::string> units = [] {
        const std::string out = "/tmp/mivora-live-bench-" + std::to_string(getpid()) + ".h264";
        runProcess({findFfmpeg(), "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1080x2340:r=60", "-frames:v",
                    "60", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-x264-params",
                    "aud=1:keyint=600", "-pix_fmt", "yuv420p", "-f", "h264", out},
                   60000, true);
        std::ifstream f(out, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        const std::string all = ss.str();
        std::filesystem::remove(out);
        std::vector<std::string> v;
        for (const H264AccessUnit& u : splitAccessUnits(all)) v.push_back(all.substr(u.offset, u.size));
        return v;
    }();
    return units;
}

// Decoding and conversion into the slot (state.range(0) = 1) or decoding
// alone, one access unit per iteration (the stream restarts at its key
// frame).
void BM_LiveDecodeIntoSlot(benchmark::State& state) {
    const bool convert = state.range(0) != 0;
    const auto& units = phoneStream();
    if (units.empty()) {
        state.SkipWithError("no stream");
        return;
    }
    const int bw = 1920, bh = 1080;
    std::vector<uint8_t> slot(static_cast<size_t>(bw) * bh * 4);
    GpuH264 decoder;
    std::string error;
    if (!decoder.open(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    size_t i = 0;
    int64_t pictures = 0;
    for (auto _ : state) {
        const std::string& u = units[i];
        i = (i + 1) % units.size();
        decoder.decode(reinterpret_cast<const uint8_t*>(u.data()), u.size(), 0,
                       [&](const GpuH264::Pic& p) {
                           const GpuRect r = letterboxRect(p.visible.right - p.visible.left,
                                                           p.visible.bottom - p.visible.top, bw, bh);
                           if (convert) decoder.blit(p, slot.data(), bw, bh, r, error);
                           ++pictures;
                       },
                       error);
    }
    state.counters["pictures/s"] = benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
    state.SetLabel(decoder.onGpu() ? "VA-API" : "software");
}
BENCHMARK(BM_LiveDecodeIntoSlot)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpsRewrite(benchmark::State& state) {
    const std::vector<uint8_t> nal = {0x67, 0x64, 0x00, 0x32, 0xac, 0xd9, 0x40, 0x44, 0x01, 0x27, 0xe5, 0x9f, 0x01,
                                      0x6c, 0x80, 0x00, 0x00, 0x03, 0x00, 0x80, 0x00, 0x00, 0x1e, 0x07, 0x8c, 0x18,
                                      0xcb};
    std::vector<uint8_t> out;
    std::string description;
    for (auto _ : state) benchmark::DoNotOptimize(rewriteSps(nal.data(), nal.size(), out, description));
}
BENCHMARK(BM_SpsRewrite);

}  // namespace
