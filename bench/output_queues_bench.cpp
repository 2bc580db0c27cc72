// What one mixer block costs the mixer thread in OutputQueues::pushAudio
// while the audio writer drains the queue, optionally with the render thread
// and the video writer busy on the same output. Blocks come every 10 us (a
// thousand times the real rate, slow enough for the writer to keep up, so
// the figures are for blocks queued, not dropped); only the push itself is
// timed. "max_us" is the slowest single push, the figure that matters to a
// thread with a 5 ms deadline.
#include "outputs/output_queues.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

void BM_OutputQueuesPushAudio(benchmark::State& state) {
    const bool pictures = state.range(0) != 0;
    OutputQueues q(30, 3, false);
    std::atomic<bool> done{false};

    std::thread audioWriter([&] {
        OutputQueues::AudioPiece piece;
        while (q.takeAudio(piece, [&] { return done.load(); })) q.releaseAudio();
    });
    // Render thread and video writer as fast as they go: the worst case for
    // anything that shares the queue's lock with them.
    std::thread render, videoWriter;
    if (pictures) {
        render = std::thread([&] {
            const Nv12Frame p = std::make_shared<const std::vector<uint8_t>>(64, 0);
            // Kept below the limit: a dropped picture would drop sound too.
            while (!done.load(std::memory_order_relaxed))
                if (q.videoLength() < 60) q.pushFrame(p, 90);
        });
        videoWriter = std::thread([&] {
            Nv12Frame f;
            while (q.takeVideo(f, [&] { return done.load(); })) f.reset();
        });
    }

    std::vector<float> block(480 * 2, 0.25f);
    int64_t sample = 0;
    using Clock = std::chrono::steady_clock;
    auto worst = Clock::duration::zero();
    auto due = Clock::now();
    for (auto _ : state) {
        due += std::chrono::microseconds(10);
        while (Clock::now() < due) {
        }
        auto t0 = Clock::now();
        q.pushAudio(block.data(), 480, sample, 0);
        auto took = Clock::now() - t0;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        worst = std::max(worst, took);
        sample += 480;
    }

    done.store(true);
    q.wakeAll();
    audioWriter.join();
    if (pictures) {
        render.join();
        videoWriter.join();
    }
    state.counters["max_us"] = std::chrono::duration<double, std::micro>(worst).count();
    // A full queue makes pushes cheaper: the share dropped says how far to
    // trust the mean.
    state.counters["dropped"] =
        static_cast<double>(q.audioDroppedSamples.load()) / static_cast<double>(std::max<int64_t>(sample, 1));
}
BENCHMARK(BM_OutputQueuesPushAudio)->ArgName("pictures")->Arg(0)->Arg(1)->Iterations(200000)->UseManualTime();

}  // namespace
