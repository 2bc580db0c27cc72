// Capture-thread cost of screen capture on a private Xvfb: one picture of a
// 1080p monitor (the MIT-SHM read of its rectangle and the copy into the
// frame that goes to the render thread, with and without the pointer drawn
// in) and of an 800x600 window (Composite pixmap); then capture held at 30
// and 60 pictures a second for two seconds, its CPU share set against
// ffmpeg's x11grab capturing the same screen at the same rate in the same
// run ("ratio" = ours / ffmpeg's).
#include "support/xvfb_server.h"
#include "libs/x11/monitor_capture.h"
#include "libs/x11/window_capture.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

namespace {

XvfbServer* xServer() {
    static std::unique_ptr<XvfbServer> server = [] {
        auto s = std::make_unique<XvfbServer>("1920x1080x24");
        if (s->ok()) setenv("DISPLAY", s->display().c_str(), 1);
        return s;
    }();
    return server->ok() ? server.get() : nullptr;
}

MonitorInfo screen1080p() {
    MonitorInfo monitor;
    monitor.id = "screen";
    monitor.w = 1920;
    monitor.h = 1080;
    return monitor;
}

void BM_GrabMonitor1080p(benchmark::State& state) {
    if (!xServer()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    MonitorGrabber grabber;
    std::string reason;
    if (!grabber.open(screen1080p(), state.range(0) != 0, &reason)) {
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

void BM_GrabWindow800x600(benchmark::State& state) {
    if (!xServer()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    Display* d = XOpenDisplay(nullptr);
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 50, 50, 800, 600, 0, 0, 0x3366AA);
    XMapWindow(d, w);
    XSync(d, False);
    {
        WindowGrabber grabber;
        std::string reason;
        if (!grabber.open(w, false, true, &reason)) {
            state.SkipWithError(reason.c_str());
        } else {
            while (!grabber.changed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            BgraFrame frame;
            for (auto _ : state) {
                if (!grabber.grab(frame, &reason)) {
                    state.SkipWithError(reason.c_str());
                    break;
                }
                benchmark::DoNotOptimize(frame.pixels.data());
            }
            state.SetBytesProcessed(state.iterations() * int64_t{800} * 600 * 4);
        }
    }
    XDestroyWindow(d, w);
    XCloseDisplay(d);
}
BENCHMARK(BM_GrabWindow800x600)->Unit(benchmark::kMillisecond)->UseRealTime();

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// ffmpeg's x11grab reading the whole screen at `fps` for `seconds`, into
// nothing: its CPU seconds (user + system), or -1.
double ffmpegCpuSeconds(int fps, double seconds) {
    pid_t pid = fork();
    if (pid == 0) {
        const std::string rate = std::to_string(fps), length = std::to_string(seconds);
        const char* display = getenv("DISPLAY");
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-framerate", rate.c_str(),
               "-video_size", "1920x1080", "-i", display ? display : ":0", "-t", length.c_str(), "-f", "null", "-",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// Pictures taken at `fps` (every one read, as on a screen that changes all
// the time) for two seconds on this thread; counters: CPU ms per picture,
// CPU share of a core, ffmpeg's share and the ratio.
void BM_MonitorAtRateAgainstX11grab(benchmark::State& state) {
    if (!xServer()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    const int fps = static_cast<int>(state.range(0));
    constexpr double kSeconds = 2.0;
    double share = 0, perFrame = 0;
    for (auto _ : state) {
        MonitorGrabber grabber;
        std::string reason;
        if (!grabber.open(screen1080p(), false, &reason)) {
            state.SkipWithError(reason.c_str());
            return;
        }
        BgraFrame frame;
        const int frames = static_cast<int>(fps * kSeconds);
        const auto start = std::chrono::steady_clock::now();
        const double cpu0 = threadCpuSeconds();
        for (int i = 0; i < frames; ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<int64_t>(i * 1e6 / fps)));
            if (!grabber.grab(frame, &reason)) {
                state.SkipWithError(reason.c_str());
                return;
            }
        }
        const double cpu = threadCpuSeconds() - cpu0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        share = cpu / wall;
        perFrame = cpu * 1000 / frames;
    }
    const double ffmpeg = ffmpegCpuSeconds(fps, kSeconds);
    state.counters["cpu_ms_per_picture"] = perFrame;
    state.counters["cpu_share"] = share;
    if (ffmpeg > 0) {
        state.counters["x11grab_cpu_share"] = ffmpeg / kSeconds;
        state.counters["ratio"] = share / (ffmpeg / kSeconds);
    }
}
BENCHMARK(BM_MonitorAtRateAgainstX11grab)->Arg(30)->Arg(60)->ArgName("fps")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
