// Decoding a 4K picture file into premultiplied BGRA (what an "image"
// source costs on the image loader's thread): PNG with and without alpha,
// and JPEG; and the upload of the decoded picture into its texture (what it
// costs the render thread). The pictures are made once by ffmpeg: noisy
// ones compress like photographs (the worst case of PNG), plain ones like
// graphics and screenshots.
#include "libs/common/process.h"
#include "compositor/gpu_device.h"
#include "compositor/image_source.h"
#include "libs/media/image_decode.h"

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
std::string picture(const std::string& name, const std::string& pixFmt, bool noisy = true) {
    std::string path = benchDir() + "/" + name;
    if (access(path.c_str(), R_OK) == 0) return path;
    RunResult r = runProcess({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                              noisy ? "testsrc2=s=3840x2160,noise=alls=12:allf=t" : "testsrc2=s=3840x2160",
                              "-frames:v", "1", "-pix_fmt", pixFmt, path},
                             120000, true);
    return r.exitCode == 0 ? path : std::string();
}

void decode(benchmark::State& state, const std::string& name, const std::string& pixFmt, bool noisy = true) {
    std::string path = picture(name, pixFmt, noisy);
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
void BM_Decode4kPngPlain(benchmark::State& state) { decode(state, "4k-plain.png", "rgba", false); }
void BM_Decode4kJpeg(benchmark::State& state) { decode(state, "4k.jpg", "yuvj420p"); }
BENCHMARK(BM_Decode4kPngOpaque)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode4kPngPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode4kPngAlpha)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode4kJpeg)->Unit(benchmark::kMillisecond);

// The device, made once and current on the benchmarks' thread.
bool benchGpu() {
    static bool gpu = initGpu() && gpuMakeCurrent();
    return gpu;
}

void BM_Upload4kImage(benchmark::State& state) {
    if (!benchGpu()) {
        state.SkipWithError("no GPU device");
        return;
    }
    DecodedImage img;
    img.width = 3840;
    img.height = 2160;
    img.pixels.assign(static_cast<size_t>(img.width) * img.height * 4, 0x80);
    RenderTexture texture;
    for (auto _ : state) {
        bool ok = uploadImage(img, texture).ok();
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_Upload4kImage)->Unit(benchmark::kMillisecond);

}  // namespace
