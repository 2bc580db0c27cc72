// Capture-thread cost of one picture of a monitor (a private Xvfb): the
// MIT-SHM read of the monitor's rectangle and the copy into the frame that
// goes to the render thread, with and without the pointer drawn in. At 30
// canvas frames a second the capture runs 60 times a second (half a canvas
// frame), so this figure times 60 is the capture thread's share of a core.
#include "support/xvfb_server.h"
#include "libs/x11/monitor_capture.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

namespace {

XvfbServer* xServer() {
    static std::unique_ptr<XvfbServer> server = [] {
        auto s = std::make_unique<XvfbServer>("1920x1080x24");
        if (s->ok()) setenv("DISPLAY", s->display().c_str(), 1);
        return s;
    }();
    return server->ok() ? server.get() : nullptr;
}

void BM_GrabMonitor1080p(benchmark::State& state) {
    if (!xServer()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    MonitorInfo monitor;
    monitor.id = "screen";
    monitor.w = 1920;
    monitor.h = 1080;
    MonitorGrabber grabber;
    std::string reason;
    if (!grabber.open(monitor, state.range(0) != 0, &reason)) {
        state.SkipWithError(reason.c_str());
        return;
    }
    BgraFrame frame;
    for (auto _ : state) {
        if (!grabber.grab(frame, &reason)) {
            state.SkipWithError(reason.c_str());
            return;
        }
        benchmark::DoNotOptimize(frame.pixels.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t{1920} * 1080 * 4);
}
BENCHMARK(BM_GrabMonitor1080p)->Arg(0)->Arg(1)->ArgName("cursor")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
