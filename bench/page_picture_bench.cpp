// The engine's share of one page picture: a screencast frame as the browser
// sends it (base64 PNG with alpha) decoded into the premultiplied picture
// the render thread uploads. Sizes of a 720p and a 1080p page with a
// translucent gradient and text-like detail.
#include "browser/page_picture.h"
#include "libs/common/base64.h"

#include <benchmark/benchmark.h>
#include <png.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string pagePng(int w, int h) {
    std::vector<uint8_t> rgba(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &rgba[(size_t(y) * w + x) * 4];
            const uint8_t a = static_cast<uint8_t>(y * 255 / h);
            p[0] = static_cast<uint8_t>(x * a / std::max(w, 1) % 256);
            p[1] = static_cast<uint8_t>(((x / 7) ^ (y / 5)) & 1 ? a : 0);
            p[2] = static_cast<uint8_t>(a / 2);
            p[3] = a;
        }
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(w);
    image.height = static_cast<png_uint_32>(h);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr);
    std::string out(size, '\0');
    png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr);
    out.resize(size);
    return base64Encode(out);
}

void BM_ScreencastFrameDecode(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const std::string frame = pagePng(w, h);
    PagePicture picture;
    for (auto _ : state) {
        auto png = base64Decode(frame);
        bool ok = png && decodePagePng(*png, picture);
        benchmark::DoNotOptimize(ok);
    }
    state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["base64_MB"] = double(frame.size()) / 1e6;
}

}  // namespace

BENCHMARK(BM_ScreencastFrameDecode)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
