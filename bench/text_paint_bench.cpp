// Painting one text source (Arabic, 64 px, plate + outline + shadow), and
// the same with the upload into its texture on the GPU device; the render
// thread's share of a repaint of the largest title, with and without the
// painter's thread.
#include "compositor/gpu_device.h"
#include "compositor/scene.h"
#include "compositor/text_paint.h"
#include "compositor/text_painter.h"
#include "compositor/text_source.h"
#include "core/events.h"
#include "libs/seams/audio_services.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <memory>
#include <mutex>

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
        Result<TextGeometry> painted = paintTextPicture(style, canvas);
        if (painted) g = *painted;
        benchmark::DoNotOptimize(g);
    }
    state.counters["w"] = g.textureWidth;
    state.counters["h"] = g.textureHeight;
    state.counters["copies"] = g.outlineCopies;
}
BENCHMARK(BM_PaintArabicTitle)->Unit(benchmark::kMillisecond);

// The device, made once and current on the benchmarks' thread.
bool benchGpu() {
    static bool gpu = initGpu() && gpuMakeCurrent();
    return gpu;
}

void BM_PaintAndUploadArabicTitle(benchmark::State& state) {
    if (!benchGpu()) {
        state.SkipWithError("no GPU device");
        return;
    }
    TextStyle style = benchStyle();
    RenderTexture texture;
    for (auto _ : state) {
        bool ok = drawTextSource(texture, style).ok();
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
        Result<TextGeometry> painted = paintTextPicture(style, canvas);
        if (painted) g = *painted;
        benchmark::DoNotOptimize(g);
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
        Result<TextGeometry> painted = paintTextPicture(style, canvas);
        if (painted) g = *painted;
        benchmark::DoNotOptimize(g);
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
        Result<TextGeometry> painted = paintTextPicture(style, canvas);
        if (painted) g = *painted;
        benchmark::DoNotOptimize(g);
    }
    state.counters["h"] = g.textureHeight;
}
BENCHMARK(BM_PaintLongWrappedWords)->Arg(1000)->Arg(4000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// What the render thread pays while the largest title is repainted: the
// "scene.set" that changes its text and the frames until the new picture
// is uploaded. Arg 0: no painter, the text is painted inside "scene.set" as
// a scene without a compositor does; arg 1: the compositor's painter, whose
// paint runs off the clock (it is another thread's time).
class NoEvents final : public EventSink {
public:
    void emit(const Json&) override {}
};
class NoClips final : public AudioClipPlayer {
public:
    void playClip(std::shared_ptr<const PcmClip>, int64_t, float, const std::string&, const std::string&) override {}
    void stopClips(const std::string&) override {}
};

Json largestTitleScene(bool bang) {
    Json config = Json::parse(R"({"size":512,"background":true,"outline":true,"outlineSize":40,"shadow":true})");
    config.set("text", bang ? "البث المباشر الآن\nLive now!" : "البث المباشر الآن\nLive now");
    Json title = Json::object().set("id", "title").set("type", "text").set("config", std::move(config));
    return Json::object().set("cmd", "scene.set").set("sources", Json::array().push(std::move(title)));
}

void BM_RenderThreadRepaintOfLargestTitle(benchmark::State& state) {
    if (!benchGpu()) {
        state.SkipWithError("no GPU device");
        return;
    }
    NoEvents events;
    NoClips clips;
    CanvasConfig canvas;
    std::unique_ptr<TextPainter> painter;
    if (state.range(0)) painter = std::make_unique<TextPainter>();
    SourceServices services{events, canvas, clips, painter.get()};
    Scene scene(services);
    bool bang = false;
    int64_t frames = 0, repaints = 0;
    for (auto _ : state) {
        bang = !bang;
        scene.apply(largestTitleScene(bang));
        if (painter) {
            state.PauseTiming();
            painter->waitIdle();
            state.ResumeTiming();
        }
        for (;;) {
            std::lock_guard<std::mutex> lock(scene.stateMutex);
            scene.tick(0, static_cast<uint32_t>(frames++));
            if (!scene.picturesPending()) break;
        }
        ++repaints;
    }
    {
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        if (!scene.sources.empty()) {
            state.counters["w"] = scene.sources[0]->texture.w;
            state.counters["h"] = scene.sources[0]->texture.h;
        }
        scene.release();
    }
    state.counters["frames/repaint"] = static_cast<double>(frames) / static_cast<double>(std::max<int64_t>(repaints, 1));
}
BENCHMARK(BM_RenderThreadRepaintOfLargestTitle)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One frame's tick while the painter is busy with the largest title: what
// every frame but the one that uploads pays. A new request goes out as soon
// as a picture is in, so a paint is always in flight.
void BM_TickWhileLargestTitlePaints(benchmark::State& state) {
    if (!benchGpu()) {
        state.SkipWithError("no GPU device");
        return;
    }
    NoEvents events;
    NoClips clips;
    CanvasConfig canvas;
    TextPainter painter;
    SourceServices services{events, canvas, clips, &painter};
    Scene scene(services);
    bool bang = false;
    scene.apply(largestTitleScene(bang));
    int64_t frames = 0, arrived = 0;
    for (auto _ : state) {
        bool pending;
        {
            std::lock_guard<std::mutex> lock(scene.stateMutex);
            scene.tick(0, static_cast<uint32_t>(frames++));
            pending = scene.picturesPending();
        }
        if (!pending) {
            state.PauseTiming();
            ++arrived;
            bang = !bang;
            scene.apply(largestTitleScene(bang));
            state.ResumeTiming();
        }
    }
    painter.waitIdle();
    {
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        scene.release();
    }
    state.counters["pictures"] = static_cast<double>(arrived);
}
BENCHMARK(BM_TickWhileLargestTitlePaints)->Unit(benchmark::kMicrosecond);

}  // namespace
