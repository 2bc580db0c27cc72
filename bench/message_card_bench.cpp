// Painting a message card (Arabic title and subtitle, dashed border) at
// the sizes a source takes on the canvas, on the CPU alone and with the
// upload into its texture: what one repaint costs the thread that does it.
#include "compositor/gpu_device.h"
#include "compositor/message_card.h"
#include "compositor/text_paint.h"

#include <benchmark/benchmark.h>

namespace {

const char* kTitle = "البث سيبدأ بعد قليل";
const char* kSubtitle = "ابقوا معنا، سنعود خلال دقائق";

void BM_PaintMessageCard(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    TextureCanvas canvas;
    for (auto _ : state) {
        bool ok = paintMessageCard(canvas, w, h, kTitle, kSubtitle, true).ok();
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_PaintMessageCard)
    ->Args({64, 48})
    ->Args({640, 360})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond);

bool benchGpu() {
    static bool gpu = initGpu() && gpuMakeCurrent();
    return gpu;
}

void BM_PaintAndUploadMessageCard(benchmark::State& state) {
    if (!benchGpu()) {
        state.SkipWithError("no GPU device");
        return;
    }
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    RenderTexture texture;
    texture.create(w, h, TextureFormat::Bgra8, true);
    for (auto _ : state) {
        bool ok = drawMessageCard(texture, kTitle, kSubtitle, true).ok();
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_PaintAndUploadMessageCard)->Args({640, 360})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

// The render thread's share when the painter's thread paints: the upload.
void BM_UploadPaintedMessageCard(benchmark::State& state) {
    if (!benchGpu()) {
        state.SkipWithError("no GPU device");
        return;
    }
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    TextureCanvas canvas;
    (void)paintMessageCard(canvas, w, h, kTitle, kSubtitle, true);
    RenderTexture texture;
    texture.create(w, h, TextureFormat::Bgra8, true);
    for (auto _ : state) {
        bool ok = texture.uploadBgra(canvas.pixels(), w, h);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_UploadPaintedMessageCard)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

}  // namespace
