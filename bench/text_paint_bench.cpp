// Painting one text source (Arabic, 64 px, plate + outline + shadow), and
// the same with the upload into its texture on the GPU device.
#include "compositor/gpu_device.h"
#include "compositor/text_paint.h"
#include "compositor/text_source.h"

#include <benchmark/benchmark.h>

namespace {

TextStyle benchStyle() {
    return readTextStyle(Json::parse(R"({"text":"أهلاً بكم في البث المباشر","size":64,"background":true,
        "outline":true,"outlineSize":6,"shadow":true,"color":"#ffffff","outlineColor":"#000000"})"));
}

void BM_PaintArabicTitle(benchmark::State& state) {
    TextStyle style = benchStyle();
    TextureCanvas canvas;
    TextGeometry g;
    for (auto _ : state) {
        bool ok = paintTextPicture(style, canvas, &g, nullptr);
        benchmark::DoNotOptimize(ok);
    }
    state.counters["w"] = g.textureWidth;
    state.counters["h"] = g.textureHeight;
    state.counters["copies"] = g.outlineCopies;
}
BENCHMARK(BM_PaintArabicTitle)->Unit(benchmark::kMillisecond);

void BM_PaintAndUploadArabicTitle(benchmark::State& state) {
    static bool gpu = [] {
        std::string reason;
        return initGpu(&reason) && gpuMakeCurrent();
    }();
    if (!gpu) {
        state.SkipWithError("no GPU device");
        return;
    }
    TextStyle style = benchStyle();
    RenderTexture texture;
    for (auto _ : state) {
        bool ok = drawTextSource(texture, style);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_PaintAndUploadArabicTitle)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The largest picture a text source can ask for: 512-pixel glyphs with the
// widest outline, a plate and a shadow, several lines.
void BM_PaintLargestTitle(benchmark::State& state) {
    TextStyle style = readTextStyle(Json::parse(R"({"text":"البث المباشر الآن\nLive now","size":512,"background":true,
        "outline":true,"outlineSize":40,"shadow":true})"));
    TextureCanvas canvas;
    TextGeometry g;
    for (auto _ : state) {
        bool ok = paintTextPicture(style, canvas, &g, nullptr);
        benchmark::DoNotOptimize(ok);
    }
    state.counters["w"] = g.textureWidth;
    state.counters["h"] = g.textureHeight;
}
BENCHMARK(BM_PaintLargestTitle)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// A text without spaces, wrapped: Pango breaks an unbroken run in time that
// grows with the square of its length, so this is the worst text per
// character (the length is what reaches the layout after the cap).
void BM_PaintUnbrokenWrappedText(benchmark::State& state) {
    std::string text;
    for (int64_t i = 0; i < state.range(0); ++i) text += static_cast<char>('a' + i % 26);
    Json config = Json::object().set("text", text).set("size", 32).set("wrapWidth", 600);
    TextStyle style = readTextStyle(config);
    TextureCanvas canvas;
    TextGeometry g;
    for (auto _ : state) {
        bool ok = paintTextPicture(style, canvas, &g, nullptr);
        benchmark::DoNotOptimize(ok);
    }
    state.counters["h"] = g.textureHeight;
}
BENCHMARK(BM_PaintUnbrokenWrappedText)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Ordinary words, wrapped: the cost per character of a long plain text.
void BM_PaintLongWrappedWords(benchmark::State& state) {
    std::string text;
    for (int64_t i = 0; i < state.range(0); ++i) text += (i % 9 == 8) ? ' ' : static_cast<char>('a' + i % 26);
    TextStyle style = readTextStyle(Json::object().set("text", text).set("size", 32).set("wrapWidth", 600));
    TextureCanvas canvas;
    TextGeometry g;
    for (auto _ : state) {
        bool ok = paintTextPicture(style, canvas, &g, nullptr);
        benchmark::DoNotOptimize(ok);
    }
    state.counters["h"] = g.textureHeight;
}
BENCHMARK(BM_PaintLongWrappedWords)->Arg(1000)->Arg(4000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
