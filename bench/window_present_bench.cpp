// Render-thread cost of presenting into a real X window (a private Xvfb):
// the preview's frame (canvas letterboxed, a selection) drawn into the
// preview window's EGL surface and presented with swap interval 0, at the
// window sizes a studio uses. With llvmpipe the present copies the picture
// to the X server (Mesa's software path), so this is the figure to budget
// for the preview and the projector, beside preview_bench's drawing alone.
#include "libs/common/clock.h"
#include "compositor/gpu_device.h"
#include "compositor/preview.h"
#include "compositor/preview_window.h"
#include "support/xvfb_server.h"

#include <GLES3/gl3.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

// The device must be made on the private X server: $DISPLAY is set first.
XvfbServer* xServer() {
    static std::unique_ptr<XvfbServer> server = [] {
        auto s = std::make_unique<XvfbServer>("2560x1440x24");
        if (s->ok()) setenv("DISPLAY", s->display().c_str(), 1);
        return s;
    }();
    return server->ok() ? server.get() : nullptr;
}

bool gpuReady() {
    static bool ready = [] {
        Result<> gpu = xServer() ? initGpu() : Failure{"", ""};
        if (!gpu || !gpuMakeCurrent()) {
            std::fprintf(stderr, "no GPU device on an X server: %s\n", gpu ? "" : gpu.failure().reason.c_str());
            return false;
        }
        return gpuWindowVisualId() != 0;
    }();
    return ready;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void BM_PresentPreviewWindow(benchmark::State& state) {
    const int W = static_cast<int>(state.range(0)), H = static_cast<int>(state.range(1));
    const int CW = 1920, CH = 1080;
    if (!gpuReady()) {
        state.SkipWithError("no GPU device on an X server");
        return;
    }
    RenderTexture canvas;
    canvas.create(CW, CH, TextureFormat::Bgra8, true);
    clearPass(canvas);
    const float grey[4] = {0.4f, 0.4f, 0.4f, 1};
    drawQuad(0, Rect{0, 0, float(CW), float(CH)}, float(CW), float(CH), kDrawColorFill, 1, grey);

    Preview preview;
    preview.setLayers({{"bg", Rect{0, 0, 1920, 1080}, false, true, false},
                       {"cam", Rect{1290, 630, 600, 420}, false, true, false}});
    preview.setSelected("cam");
    PreviewWindow window(nullptr);
    if (!window.start(0)) {
        state.SkipWithError("no preview window");
        return;
    }
    window.setBounds(0, 0, W, H);
    window.setVisible(true);
    // The window takes its size on its own thread.
    int w = 0, h = 0;
    for (int i = 0; i < 200 && (w != W || h != H); ++i) {
        if (window.makeCurrent(&w, &h)) window.present();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<double> times;
    for (auto _ : state) {
        const int64_t t = monotonicTicks();
        if (window.makeCurrent(&w, &h)) {
            renderPreview(preview, canvas, CW, CH, {}, w, h, 0);
            window.present();
        }
        times.push_back(ticksToMs(monotonicTicks() - t));
    }
    state.counters["p50_ms"] = percentile(times, 0.5);
    state.counters["p95_ms"] = percentile(times, 0.95);
    window.shutDown();
    gpuMakeCurrent();
    canvas.release();
}

}  // namespace

// window w, window h (the canvas is 1920x1080)
BENCHMARK(BM_PresentPreviewWindow)->Args({960, 540})->Args({1280, 720})->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
