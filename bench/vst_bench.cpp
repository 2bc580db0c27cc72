// VST 3 hosting costs: the mixer's block with a plug-in gain in every
// channel against the same with the built-in gain (ratio in one run), and
// the scan of 20 bundles, cold and cached.
#include "audio/audio_mixer.h"
#include "core/events.h"
#include "plugins/test_plugin_ids.h"
#include "vst/vst_host.h"
#include "vst/vst_interfaces.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

namespace {

class BenchClock final : public Clock {
public:
    int64_t now() override { return now_; }
    void sleepUntil(int64_t t) override { now_ = std::max(now_, t); }
    int64_t now_ = 1000000000;
};

class NoEvents final : public EventSink {
public:
    void emit(const Json&) override {}
};

// Captures are not started, so the rig has to feed each channel's ring itself. The filter maker
// holds the host by reference, so the host must live at least as long as a mixer built from these
// options.
AudioMixer::Options rigOptions(Clock& clock, VstHost& host) {
    AudioMixer::Options o{.clock = &clock, .startCaptures = false};
    o.filterMakers.vst = [&host] { return host.makeFilter(); };
    return o;
}

std::string gainBundle() { return std::string(MIVORA_TEST_VST3_DIR) + "/mivora-test-gain.vst3"; }

// Converts the processor's UID to raw bytes and then to the host's text form, which is what the
// filter's "cid" parameter carries.
std::string gainCid() {
    Steinberg::FUID f(MIVORA_TP_PROCESSOR_UID(MIVORA_TP_GAIN));
    Steinberg::TUID t;
    f.toTUID(t);
    return vsthost::cidText(t);
}

// A mixer of 8 capture channels (fed by hand) with one filter each.
struct Rig {
    Rig(const Json& filter, VstHost& host) : mixer(rigOptions(clock, host)) {
        Json list = Json::array();
        for (int i = 0; i < 8; ++i)
            list.push(Json::object()
                          .set("id", "ch" + std::to_string(i))
                          .set("kind", "input")
                          .set("filters", Json::array().push(filter)));
        // The channels must exist before the loop below looks them up by id to reach their capture
        // rings.
        mixer.setChannels(list);
        for (int i = 0; i < 480; ++i) tone[2 * i] = tone[2 * i + 1] = 0.3f * std::sin(2 * M_PI * 440 * i / 48000.0);
        for (int i = 0; i < 8; ++i) {
            auto ch = mixer.findChannel("ch" + std::to_string(i));
            // No capture runs to report success, so the state is set by hand. The four blocks
            // queued next give each ring 4 * 480 = 1920 frames, or 40 ms, in reserve before the
            // first step.
            ch->capture->state.store(kCaptureOk);
            for (int k = 0; k < 4; ++k) ch->capture->ring.push(tone.data(), 480);
            chans.push_back(ch);
        }
    }
    // One mixer step of 10 ms: each ring gains 480 frames at 48 kHz while the clock moves 100000
    // ticks of 100 ns. The two amounts must stay equal, or the supply drifts away from the mixer's
    // time.
    void block() {
        for (auto& ch : chans) ch->capture->ring.push(tone.data(), 480);
        clock.now_ += 100000;
        mixer.wake();
    }
    // Must stay declared before the mixer: members are built in this order, and the mixer's
    // options take the clock's address.
    BenchClock clock;
    AudioMixer mixer;
    std::vector<float> tone = std::vector<float>(960);
    std::vector<std::shared_ptr<Channel>> chans;
};

// True once the filter with id "fx" reports "ready" in every listed channel; an empty channel list
// also counts as ready.
bool allReady(AudioMixer& m) {
    Json st = m.statusJson().get("channels");
    for (const auto& [id, ch] : st.members())
        if (ch.get("filters").get("fx").get("status").asString() != "ready") return false;
    return true;
}

void BM_Mixer8ChannelsVstGainAgainstBuiltinGain(benchmark::State& state) {
    NoEvents events;
    VstHost host(events);  // outlives the rigs' filters
    Rig builtin(Json::object().set("id", "fx").set("type", "gain").set("params", Json::object().set("db", 0)), host);
    Rig plugin(Json::object().set("id", "fx").set("type", "vst").set(
                   "params", Json::object().set("path", gainBundle()).set("cid", gainCid())),
               host);
    // The plug-ins may still be loading after the channels are set, so this polls for up to 500 *
    // 10 ms = 5 s. The check after it tells success from a timeout.
    for (int i = 0; i < 500 && !allReady(plugin.mixer); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!allReady(plugin.mixer)) {
        state.SkipWithError("the test gain plug-in did not load");
        return;
    }
    // 50 untimed steps, 500 ms of sound, keep start-up costs out of the figures.
    for (int i = 0; i < 50; ++i) {
        builtin.block();
        plugin.block();
    }
    using Clock = std::chrono::steady_clock;
    Clock::duration tBuiltin{}, tPlugin{};
    for (auto _ : state) {
        // Both rigs run in each iteration, so load on the machine affects both sides of the ratio.
        // The benchmark's own time covers the pair; only the counters separate them.
        auto t0 = Clock::now();
        builtin.block();
        auto t1 = Clock::now();
        plugin.block();
        auto t2 = Clock::now();
        tBuiltin += t1 - t0;
        tPlugin += t2 - t1;
    }
    const double n = double(state.iterations());
    state.counters["builtin_us"] = std::chrono::duration<double, std::micro>(tBuiltin).count() / n;
    state.counters["vst_us"] = std::chrono::duration<double, std::micro>(tPlugin).count() / n;
    // The floor of 1 avoids dividing by zero when no time was measured. 200 us built-in against
    // 300 us plug-in gives 1.5.
    state.counters["ratio"] = double(tPlugin.count()) / double(std::max<Clock::rep>(tBuiltin.count(), 1));
    builtin.mixer.takeLevels();
    plugin.mixer.takeLevels();
}
BENCHMARK(BM_Mixer8ChannelsVstGainAgainstBuiltinGain)->Unit(benchmark::kMicrosecond);

// A temporary folder with 20 copies of the gain bundle, removed on destruction. The process id in
// its name keeps concurrent runs apart.
struct ScanFolder {
    ScanFolder() {
        namespace fs = std::filesystem;
        dir = fs::temp_directory_path() / ("mivora-vst-bench-" + std::to_string(getpid()));
        fs::create_directories(dir);
        for (int i = 0; i < 20; ++i)
            fs::copy(gainBundle(), dir / ("gain" + std::to_string(i) + ".vst3"), fs::copy_options::recursive);
    }
    ~ScanFolder() { std::filesystem::remove_all(dir); }
    Json folders() const { return Json::array().push(dir.string()); }
    std::filesystem::path dir;
};

void BM_Scan20Bundles(benchmark::State& state) {
    // Static, so the copies are made once and shared by the cold and cached runs.
    static ScanFolder folder;
    const bool cold = state.range(0) != 0;
    NoEvents events;
    VstHost host(events);
    host.setScanProgram(MIVORA_ENGINE_PATH);
    host.scan(folder.folders(), true, false);  // fills the cache
    size_t found = 0;
    for (auto _ : state) found = host.scan(folder.folders(), cold, false).get("plugins").items().size();
    // Checks the last scan only. Standard folders are left out of the scans, so the count depends
    // on the 20 copies alone.
    if (found != 20) state.SkipWithError("the scan did not list the 20 bundles");
}
BENCHMARK(BM_Scan20Bundles)->ArgName("cold")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
