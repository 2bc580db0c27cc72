// The virtual devices end to end, without the engine around them: what one
// camera picture costs from the canvas to the reader's delivered picture,
// and how late the program sound reaches the microphone's reader.
//
// BM_CameraPath/W/H/gpu: per frame, from a 1920x1080 canvas, the writer's side (the canvas read back,
// scaled into the camera's size and converted to NV12, copied into the
// block's slot and published) and the reader's (the checked copy out of the
// slot and the copy into its own picture), at 30 fps sizes, on the plane
// programs' path (gpu 1) or the CPU conversion (0); CPU time of the calling
// thread (llvmpipe's threads do the GPU work and the read-back).
// BM_MicrophoneDelay: a writer thread publishes 480-frame blocks on a 5 ms
// grid as the mixer does, the reader's loop runs every 4 ms with the
// published delay (60 ms); the counters are the median and 95th percentile
// of (delivery time - the time the buffer's last frame was mixed).
#include "bench_gpu.h"
#include "compositor/gpu_device.h"
#include "compositor/vcam_readback.h"
#include "libs/common/clock.h"
#include "libs/protocol/vcam_shm.h"
#include "libs/protocol/virtual_audio_shm.h"
#include "vaudio/capture_reader.h"
#include "vcam/nv12_picture.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

void BM_CameraPath(benchmark::State& state) {
    if (!gpuReady()) {
        state.SkipWithError("no GPU device");
        return;
    }
    const int w = int(state.range(0)), h = int(state.range(1));
    const Nv12Path path = state.range(2) ? Nv12Path::Gpu : Nv12Path::Cpu;
    RenderTexture canvas;
    if (!canvas.create(1920, 1080, TextureFormat::Bgra8, true)) {
        state.SkipWithError("no canvas");
        return;
    }
    std::vector<uint8_t> pixels(size_t(1920) * 1080 * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7);
    canvas.uploadBgra(pixels.data(), 1920, 1080);
    std::unique_ptr<uint8_t[]> block(new uint8_t[kVcamShmSize]());
    auto* hdr = reinterpret_cast<VcamShmHeader*>(block.get());
    vcamReaderInit(hdr);
    VcamReadback readback;
    std::vector<uint8_t> copy, delivered(size_t(w) * h * 3 / 2);
    int64_t n = 0, last = 0;
    for (auto _ : state) {
        const VcamPicture p = readback.grab(canvas, w, h, n, path);
        if (!p) continue;
        ++n;
        std::memcpy(vcamBeginSlot(hdr, n, p.width, p.height), p.data, size_t(p.width) * p.height * 3 / 2);
        vcamCommitSlot(hdr, n, 1000);
        VcamFrameInfo info;
        if (readVcamFrame(hdr, kVcamShmSize, 1000, last, copy, &info) == VcamReadResult::Delivered) {
            last = info.number;
            copyNv12(copy.data(), info.width, info.height, delivered.data(), w, h);
        }
    }
    readback.release();
    canvas.release();
}
BENCHMARK(BM_CameraPath)
    ->Args({1280, 720, 1})
    ->Args({1920, 1080, 1})
    ->Args({1280, 720, 0})
    ->Args({1920, 1080, 0})
    ->Unit(benchmark::kMillisecond);

void BM_MicrophoneDelay(benchmark::State& state) {
    const std::string name = "/mivora-bench-vaudio-" + std::to_string(getpid());
    const int64_t start = monotonicTicks();
    std::vector<double> delays;
    for (auto _ : state) {
        VirtualAudioShm writer(systemClock(), name, start);
        writer.setActive(true);
        std::atomic<bool> stop{false};
        std::thread mixer([&] {
            float block[960] = {};
            int64_t next = (monotonicTicks() - start) * 48000 / ticksPerSecond() / 480 * 480;
            while (!stop.load()) {
                const int64_t due = start + (next + 480) * ticksPerSecond() / 48000;
                sleepUntilTicksLoose(due);
                writer.onAudio(block, 480, next);
                next += 480;
            }
        });
        VaudioCapture capture(systemClock(), VaudioCapture::Options{name, 480});
        int64_t cycleAt = monotonicTicks();
        const int64_t until = monotonicTicks() + 2 * ticksPerSecond();
        while (monotonicTicks() < until) {
            cycleAt += 40000;
            sleepUntilTicksLoose(cycleAt);
            capture.cycle([&](const float*, int frames, bool) {
                if (capture.live() && capture.delayMs() == 60) {
                    const int64_t mixedAt = start + (capture.position() + frames) * ticksPerSecond() / 48000;
                    delays.push_back(ticksToMs(monotonicTicks() - mixedAt));
                }
                return true;
            });
        }
        stop.store(true);
        mixer.join();
        writer.close();
    }
    ShmMapping::unlink(name);
    std::sort(delays.begin(), delays.end());
    if (!delays.empty()) {
        state.counters["median_ms"] = delays[delays.size() / 2];
        state.counters["p95_ms"] = delays[std::min(delays.size() - 1, delays.size() * 95 / 100)];
    }
}
BENCHMARK(BM_MicrophoneDelay)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
