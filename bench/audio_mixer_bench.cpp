// Cost of one mixer block (480 frames, 10 ms of sound) with filter chains,
// and the allocations it makes (there should be none).
#include "audio/audio_mixer.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <unistd.h>

namespace {

std::atomic<int64_t> allocations{0};

class BenchClock final : public Clock {
public:
    int64_t now() override { return now_; }
    void sleepUntil(int64_t t) override { now_ = std::max(now_, t); }
    int64_t now_ = 1000000000;
};

void runMixer(benchmark::State& state, int channels, const char* filters) {
    BenchClock clock;
    AudioMixer mixer(AudioMixer::Options{.clock = &clock, .startCaptures = false});
    Json list = Json::array();
    for (int i = 0; i < channels; ++i)
        list.push(Json::parse(std::string(R"({"kind":"input","volume":0.8,"balance":0.2,"filters":)") + filters + "}")
                      .set("id", "ch" + std::to_string(i)));
    mixer.setChannels(list);
    std::vector<float> tone(2 * 480);
    for (int i = 0; i < 480; ++i) tone[2 * i] = tone[2 * i + 1] = 0.3f * std::sin(2 * M_PI * 440 * i / 48000.0);
    std::vector<std::shared_ptr<Channel>> chans;
    for (int i = 0; i < channels; ++i) {
        auto ch = mixer.findChannel("ch" + std::to_string(i));
        ch->capture->state.store(kCaptureOk);
        for (int k = 0; k < 4; ++k) ch->capture->ring.push(tone.data(), 480);
        chans.push_back(ch);
    }
    auto block = [&] {
        for (auto& ch : chans) ch->capture->ring.push(tone.data(), 480);
        clock.now_ += 100000;  // 480 samples
        mixer.wake();
    };
    for (int i = 0; i < 50; ++i) block();  // warm up: first-block allocations
    int64_t before = allocations.load();
    for (auto _ : state) block();
    state.counters["allocs/block"] =
        benchmark::Counter(double(allocations.load() - before) / double(state.iterations()));
    mixer.takeLevels();
}

void BM_Mixer16ChannelsGateCompressorEq(benchmark::State& state) {
    runMixer(state, 16, R"([{"id":"g","type":"gate","params":{"open":-40,"close":-50}},
        {"id":"c","type":"compressor"},{"id":"e","type":"eq3","params":{"low":3,"mid":-2,"high":4}}])");
}
BENCHMARK(BM_Mixer16ChannelsGateCompressorEq)->Unit(benchmark::kMicrosecond);

void BM_Mixer8ChannelsFullChain(benchmark::State& state) {
    runMixer(state, 8, R"([{"id":"h","type":"highpass"},{"id":"n","type":"noise"},
        {"id":"g","type":"gate","params":{"open":-40,"close":-50}},{"id":"x","type":"expander"},
        {"id":"c","type":"compressor"},{"id":"e","type":"eq3","params":{"low":3,"mid":-2,"high":4}},
        {"id":"a","type":"gain","params":{"db":3}},{"id":"l","type":"limiter"}])");
}
BENCHMARK(BM_Mixer8ChannelsFullChain)->Unit(benchmark::kMicrosecond);

// The mixer of an idle engine: no channel and no sink, woken every 5 ms as
// its thread does (every second wake is due a block). What remains of its
// cost is the thread's sleep and wake-up, which idle_cost_bench reports.
void BM_MixerIdleWake(benchmark::State& state) {
    BenchClock clock;
    AudioMixer mixer(AudioMixer::Options{&clock, false});
    for (int i = 0; i < 50; ++i) {
        clock.now_ += 50000;
        mixer.wake();
    }
    int64_t before = allocations.load();
    for (auto _ : state) {
        clock.now_ += 50000;  // 5 ms
        mixer.wake();
    }
    state.counters["allocs/wake"] =
        benchmark::Counter(double(allocations.load() - before) / double(state.iterations()));
    mixer.takeLevels();
}
BENCHMARK(BM_MixerIdleWake)->Unit(benchmark::kNanosecond);

// The command thread's cost of dropping 8 capture channels whose threads,
// like the sound-server capture's, notice their stop flag at their next
// wake (every 10 ms here): the joins happen on the reaper thread.
void BM_Drop8CaptureChannels(benchmark::State& state) {
    AudioMixer::Options options;
    options.captureBody = [](ChannelCapture& cap) {
        while (!cap.stop.load()) usleep(10000);
    };
    AudioMixer mixer(options);
    mixer.startThreads();
    Json list = Json::array();
    for (int i = 0; i < 8; ++i) list.push(Json::object().set("id", "ch" + std::to_string(i)).set("kind", "input"));
    for (auto _ : state) {
        state.PauseTiming();
        mixer.setChannels(list);
        state.ResumeTiming();
        mixer.setChannels(Json::array());
    }
    mixer.stopThreads();
}
BENCHMARK(BM_Drop8CaptureChannels)->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace

// Counts every allocation of the process (malloc and free underneath).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
