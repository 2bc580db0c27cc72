// CPU per 1080p30 picture of the two ways an output encodes, in one run:
// - native: the engine copies each NV12 picture into an NVENC input buffer
//   and packs the encoded picture as MPEG-TS. Here the NVIDIA driver is the
//   tests' fake, whose libx264 worker stands in for the GPU, so its CPU is
//   reported apart ("driver_ms"): on a real GPU that work is not the CPU's.
// - ffmpeg: the engine writes each raw picture into ffmpeg's pipe and ffmpeg
//   encodes it with libx264 (the engine's own arguments for that encoder).
// "engine_ms" is the CPU of the engine's threads per picture (thread clocks),
// "ffmpeg_ms" the child's (rusage of reaped children).
#include "libs/common/process.h"
#include "outputs/encoder_args.h"
#include "outputs/nvenc_encoder.h"

#include <benchmark/benchmark.h>

#include <ctime>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint32_t kW = 1920, kH = 1080;
constexpr int kFps = 30, kKbps = 6000, kPictures = 120;

double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double processCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double childrenCpuMs() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// Moving gradients, so every picture differs as a real canvas does.
std::vector<std::vector<uint8_t>> pictures() {
    std::vector<std::vector<uint8_t>> out(8, std::vector<uint8_t>(size_t{kW} * kH * 3 / 2));
    for (size_t k = 0; k < out.size(); ++k) {
        auto& p = out[k];
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x) p[size_t{y} * kW + x] = static_cast<uint8_t>(16 + (x + y + 9 * k) % 220);
        for (size_t i = size_t{kW} * kH; i < p.size(); ++i) p[i] = static_cast<uint8_t>(96 + (i + 5 * k) % 64);
    }
    return out;
}

void BM_NativePathFakeDriver1080p30(benchmark::State& state) {
    auto api = openNvencApi({MIVORA_FAKE_NVENC_PATH, MIVORA_FAKE_NVENC_PATH});
    if (!api->loaded) {
        state.SkipWithError(api->error.c_str());
        return;
    }
    const auto pics = pictures();
    double engineMs = 0, driverMs = 0;
    int64_t frames = 0, bytes = 0;
    for (auto _ : state) {
        NvencEncoder enc(*api);
        if (Result<> opened = enc.open(kW, kH, kFps, kKbps, false); !opened) {
            state.SkipWithError(opened.failure().reason.c_str());
            return;
        }
        const double process0 = processCpuMs();
        double pumpMs = 0;
        std::thread pump([&] {
            const double t0 = threadCpuMs();
            std::atomic<bool> stop{false};
            std::vector<uint8_t> out;
            while (enc.lockOutput(out, stop)) bytes += static_cast<int64_t>(out.size());
            pumpMs = threadCpuMs() - t0;
        });
        const double t0 = threadCpuMs();
        for (int i = 0; i < kPictures; ++i) enc.encode(pics[i % pics.size()].data(), pics[0].size(), 2000);
        enc.finish();
        const double submitMs = threadCpuMs() - t0;
        pump.join();
        const double all = processCpuMs() - process0;
        engineMs += submitMs + pumpMs;
        driverMs += all - submitMs - pumpMs;
        frames += enc.collected();
    }
    state.counters["engine_ms"] = engineMs / static_cast<double>(frames);
    state.counters["driver_ms"] = driverMs / static_cast<double>(frames);
    state.counters["kB/frame"] = static_cast<double>(bytes) / 1000.0 / static_cast<double>(frames);
}
BENCHMARK(BM_NativePathFakeDriver1080p30)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FfmpegPath1080p30(benchmark::State& state) {
    const auto pics = pictures();
    double engineMs = 0, ffmpegMs = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "rawvideo",
                                         "-pix_fmt", "nv12", "-video_size", std::to_string(kW) + "x" + std::to_string(kH),
                                         "-framerate", std::to_string(kFps), "-i", "pipe:0"};
        for (const std::string& a : encoderArgs("libx264", kKbps, kFps, false)) argv.push_back(a);
        for (const char* a : {"-f", "null", "-"}) argv.push_back(a);
        SpawnOptions o;
        o.in = Stdio::Pipe;
        const double children0 = childrenCpuMs();
        auto child = ChildProcess::spawn(argv, o);
        if (!child) {
            state.SkipWithError("ffmpeg did not start");
            return;
        }
        const double t0 = threadCpuMs();
        for (int i = 0; i < kPictures; ++i) {
            const auto& p = pics[i % pics.size()];
            size_t done = 0;
            while (done < p.size()) {
                ssize_t n = write(child->stdinFd(), p.data() + done, p.size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
        }
        child->closeStdin();
        engineMs += threadCpuMs() - t0;
        child->wait(-1);
        ffmpegMs += childrenCpuMs() - children0;
        frames += kPictures;
    }
    state.counters["engine_ms"] = engineMs / static_cast<double>(frames);
    state.counters["ffmpeg_ms"] = ffmpegMs / static_cast<double>(frames);
}
BENCHMARK(BM_FfmpegPath1080p30)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
