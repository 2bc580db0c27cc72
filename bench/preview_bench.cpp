// Render-thread cost of one preview frame on the engine's device (llvmpipe
// without a GPU): a 1280x720 or 1920x1080 canvas letterboxed into a
// 1280x720 window stand-in (an off-screen framebuffer), six sources with one
// selected (outline and handles) and two widgets (outlines), and two
// message-card overlays.
//
// "submit" counts only the calls on the render thread; "finished" waits
// for the device to finish the frame (what a present costs when llvmpipe
// rasterises it), which is the figure to budget.
#include "libs/common/clock.h"
#include "compositor/gpu_device.h"
#include "compositor/preview.h"

#include <GLES3/gl3.h>
#include "bench_gpu.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void BM_RenderPreview(benchmark::State& state) {
    const int CW = static_cast<int>(state.range(0)), CH = static_cast<int>(state.range(1));
    const bool finish = state.range(2) != 0;
    const int W = 1280, H = 720;
    if (!gpuReady()) {
        state.SkipWithError("no GPU device");
        return;
    }
    RenderTexture canvas, window, card;
    canvas.create(CW, CH, TextureFormat::Bgra8, true);
    window.create(W, H, TextureFormat::Bgra8, true);
    clearPass(canvas);
    const float grey[4] = {0.4f, 0.4f, 0.4f, 1};
    drawQuad(0, Rect{0, 0, float(CW), float(CH)}, float(CW), float(CH), kDrawColorFill, 1, grey);
    std::vector<uint8_t> pixels(400 * 120 * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) pixels[i] = pixels[i + 1] = pixels[i + 2] = pixels[i + 3] = 200;
    card.uploadRgba(pixels.data(), 400, 120);

    const float sx = CW / 1280.0f, sy = CH / 720.0f;
    auto r = [&](float x, float y, float w, float h) { return Rect{x * sx, y * sy, w * sx, h * sy}; };
    Preview preview;
    preview.setLayers({
        {"bg", r(0, 0, 1280, 720), false, true, false},
        {"cam", r(860, 420, 400, 280), false, true, false},
        {"title", r(40, 600, 700, 90), false, true, false},
        {"rank", r(40, 40, 300, 400), false, true, true},
        {"alert", r(440, 60, 400, 200), false, true, true},
        {"logo", r(1120, 20, 140, 80), true, true, false},
    });
    preview.setSelected("cam");
    const std::vector<PreviewOverlay> overlays = {{r(860, 300, 400, 120), card.texture},
                                                  {r(40, 460, 400, 120), card.texture}};
    std::vector<double> times;
    for (auto _ : state) {
        const int64_t t = monotonicTicks();
        renderPreview(preview, canvas, CW, CH, overlays, W, H, window.framebuffer);
        if (finish) glFinish();
        times.push_back(ticksToMs(monotonicTicks() - t));
    }
    if (!finish) glFinish();
    state.counters["p50_ms"] = percentile(times, 0.5);
    state.counters["p95_ms"] = percentile(times, 0.95);
    canvas.release();
    window.release();
    card.release();
}

}  // namespace

// canvas w, canvas h, wait for the device (1) or submit only (0)
BENCHMARK(BM_RenderPreview)
    ->Args({1280, 720, 0})
    ->Args({1280, 720, 1})
    ->Args({1920, 1080, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
