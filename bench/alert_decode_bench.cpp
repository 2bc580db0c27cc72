// What one alert costs: a 1080 x 1920 stacked-alpha H.264 alert (1080 x 960
// picture over its mask) at 30 fps, made by ffmpeg at start, decoded to
// BGRA by the alert player on its decoder thread, and each picture uploaded
// to a texture on the engine's device (llvmpipe without a GPU). Reported:
// milliseconds per picture (wall and process CPU) and the share of one core
// and of the machine that playing it at 30 fps costs.
#include "libs/common/clock.h"
#include "libs/common/process.h"
#include "compositor/gpu_device.h"
#include "libs/media/alert_player.h"

#include "bench_gpu.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kW = 1080, kH = 1920, kFps = 30;
constexpr double kSeconds = 4;

double cpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// The alert file, made once per run.
const std::string& alertFile() {
    static const std::string path = [] {
        std::string p = "/tmp/mivora-alert-bench-" + std::to_string(getpid()) + ".mp4";
        const std::string d = std::to_string(kSeconds);
        RunResult r = runProcess(
            {"ffmpeg", "-v", "error", "-nostdin", "-y", "-filter_complex",
             "testsrc2=s=1080x960:r=30:d=" + d + "[a];testsrc2=s=1080x960:r=30:d=" + d +
                 ",format=gray,format=yuv420p[b];[a][b]vstack,format=yuv420p",
             "-c:v", "libx264", "-preset", "veryfast", "-crf", "23", p},
            120000, true);
        if (!r.started || r.exitCode != 0) {
            std::fprintf(stderr, "ffmpeg failed: %s\n", r.output.c_str());
            return std::string();
        }
        return p;
    }();
    return path;
}

// Plays the whole alert as fast as the decoder gives pictures; with upload,
// each picture goes to a texture as the render thread would put it.
void playAll(benchmark::State& state, bool upload) {
    if (alertFile().empty() || (upload && !gpuReady())) {
        state.SkipWithError("no alert file or no GPU device");
        return;
    }
    RenderTexture texture;
    int64_t pictures = 0;
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double c0 = cpuMs();
        const int64_t t0 = monotonicTicks();
        std::unique_ptr<AlertPlayer> p = makeAlertPlayer();
        p->start(alertFile(), "", false);
        VideoFrame f;
        while (!p->finished()) {
            if (!p->popDueFrames(INT64_MAX, f)) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            if (f.width != kW || f.height != kH) {
                state.SkipWithError("unexpected picture size");
                return;
            }
            if (upload) texture.uploadBgra(f.pixels.data(), f.width, f.height);
            ++pictures;
        }
        if (p->failed()) {
            state.SkipWithError(p->error().c_str());
            return;
        }
        wall += ticksToMs(monotonicTicks() - t0);
        cpu += cpuMs() - c0;
    }
    const double perPicture = cpu / static_cast<double>(pictures);
    state.counters["pictures"] = static_cast<double>(pictures);
    state.counters["wall_ms_per_picture"] = wall / static_cast<double>(pictures);
    state.counters["cpu_ms_per_picture"] = perPicture;
    // At 30 pictures a second: the share of one core, and of the machine.
    state.counters["one_core_pct_at_30fps"] = perPicture * kFps / 10.0;
    state.counters["machine_pct_at_30fps"] =
        perPicture * kFps / 10.0 / static_cast<double>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

void BM_AlertDecode(benchmark::State& state) { playAll(state, false); }
void BM_AlertDecodeAndUpload(benchmark::State& state) { playAll(state, true); }

// The upload alone: one 1080 x 1920 BGRA picture into a texture.
void BM_AlertUpload(benchmark::State& state) {
    if (!gpuReady()) {
        state.SkipWithError("no GPU device");
        return;
    }
    std::vector<uint8_t> pixels(static_cast<size_t>(kW) * kH * 4, 0x80);
    RenderTexture texture;
    for (auto _ : state) {
        pixels[0] ^= 1;
        texture.uploadBgra(pixels.data(), kW, kH);
    }
}

BENCHMARK(BM_AlertDecode)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_AlertDecodeAndUpload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_AlertUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
