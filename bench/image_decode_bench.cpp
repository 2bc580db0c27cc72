// Decoding a 4K picture file into premultiplied BGRA (what an "image"
// source costs before its upload): PNG with and without alpha, and JPEG.
// The pictures are made once by ffmpeg, with noise so that they compress
// like photographs rather than flat test patterns.
#include "common/process.h"
#include "media/image_decode.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

const std::string& benchDir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/mivora-image-bench-XXXXXX";
        const char* made = mkdtemp(tmpl);
        return std::string(made ? made : "/tmp");
    }();
    return dir;
}

// The picture of a name ("4k.png", ...), made on first use; empty when
// ffmpeg fails.
std::string picture(const std::string& name, const std::string& pixFmt) {
    std::string path = benchDir() + "/" + name;
    if (access(path.c_str(), R_OK) == 0) return path;
    RunResult r = runProcess({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                              "testsrc2=s=3840x2160,noise=alls=12:allf=t", "-frames:v", "1", "-pix_fmt", pixFmt,
                              path},
                             120000, true);
    return r.exitCode == 0 ? path : std::string();
}

void decode(benchmark::State& state, const std::string& name, const std::string& pixFmt) {
    std::string path = picture(name, pixFmt);
    if (path.empty()) {
        state.SkipWithError("ffmpeg could not make the picture");
        return;
    }
    DecodedImage img;
    for (auto _ : state) {
        std::string error;
        if (!decodeImageFile(path, &img, &error, nullptr)) {
            state.SkipWithError("the picture did not decode");
            return;
        }
        benchmark::DoNotOptimize(img.pixels.data());
    }
    state.counters["MPixel/s"] =
        benchmark::Counter(static_cast<double>(img.width) * img.height * state.iterations() / 1e6,
                           benchmark::Counter::kIsRate);
}

void BM_Decode4kPngOpaque(benchmark::State& state) { decode(state, "4k-rgb.png", "rgb24"); }
void BM_Decode4kPngAlpha(benchmark::State& state) { decode(state, "4k-rgba.png", "rgba"); }
void BM_Decode4kJpeg(benchmark::State& state) { decode(state, "4k.jpg", "yuvj420p"); }
BENCHMARK(BM_Decode4kPngOpaque)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode4kPngAlpha)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode4kJpeg)->Unit(benchmark::kMillisecond);

}  // namespace
