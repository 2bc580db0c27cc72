#include "audio/audio_mixer.h"
#include "audio_test_util.h"
#include "libs/media/wav_loader.h"
#include "support/engine_process.h"
#include "support/media_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <thread>

using namespace audiotest;

namespace {

struct Block {
    int64_t start;
    std::vector<float> samples;
};

// Keeps every block it is handed.
class RecordingSink : public AudioOutputSink {
public:
    void onAudio(const float* p, int frames, int64_t start) override {
        EXPECT_EQ(frames, 480);
        blocks.push_back(Block{start, std::vector<float>(p, p + 2 * frames)});
    }
    std::vector<Block> blocks;
};

class MixerTest : public ::testing::Test {
protected:
    MixerTest() : mixer(AudioMixer::Options{.clock = &clock, .startCaptures = false}) { mixer.addSink(&sink); }
    ~MixerTest() override { mixer.removeSink(&sink); }

    // Moves the clock by n blocks and lets the mixer catch up.
    void runBlocks(int n) {
        for (int i = 0; i < n; ++i) {
            clock.advanceSamples(480);
            mixer.wake();
        }
    }
    void channels(const char* json) { mixer.setChannels(Json::parse(json)); }
    // Keeps a non-live push channel steady at its 7200-frame target.
    void pushDc(const char* id, float l, float r, int frames, int64_t gen = 0) {
        auto s = constant(l, r, frames);
        mixer.pushAudio(id, s.data(), uint64_t(frames), gen, false, 0);
    }

    FakeClock clock;
    AudioMixer mixer;
    RecordingSink sink;
};

}  // namespace

TEST_F(MixerTest, SilentBlocksOnTheSampleClockWithNoChannels) {
    runBlocks(3);
    clock.advanceSamples(480 * 2 + 100);  // two due, the third not yet
    mixer.wake();
    ASSERT_EQ(sink.blocks.size(), 5u);
    for (size_t i = 0; i < sink.blocks.size(); ++i) {
        EXPECT_EQ(sink.blocks[i].start, int64_t(i) * 480);
        for (float v : sink.blocks[i].samples) ASSERT_EQ(v, 0.0f);
    }
    Json levels = mixer.takeLevels();
    EXPECT_EQ(levels.dump(), R"({"_master":0})");
    EXPECT_EQ(mixer.lateBlocks(), 0);
}

// Without channels the mixer skips mixing: the sinks must still get true
// silence, not the last block that carried sound, and the master level
// must fall back to 0.
TEST_F(MixerTest, SilenceAndZeroLevelsOnceTheLastChannelIsGone) {
    channels(R"([{"id":"m","kind":"media"}])");
    pushDc("m", 0.5f, 0.25f, 7200 + 960);
    runBlocks(1);
    ASSERT_EQ(sink.blocks.back().samples[0], 0.5f);
    mixer.takeLevels();
    mixer.setChannels(Json::array());
    const size_t before = sink.blocks.size();
    runBlocks(2);
    ASSERT_EQ(sink.blocks.size(), before + 2);
    for (size_t b = before; b < sink.blocks.size(); ++b)
        for (float v : sink.blocks[b].samples) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(mixer.takeLevels().dump(), R"({"_master":0})");
    // Sound again after the idle blocks.
    channels(R"([{"id":"m","kind":"media"}])");
    pushDc("m", 0.25f, 0.5f, 7200 + 960);
    runBlocks(1);
    EXPECT_EQ(sink.blocks.back().samples[1], 0.5f);
}

// The sample clock is exact (truncated like the 128-bit product) at every
// distance from the start, both ways, and saturates at the ends.
TEST_F(MixerTest, SampleClockExactAtEveryDistance) {
    const int64_t start = mixer.startTicks();
    const int64_t big = INT64_MAX / 3;
    for (int64_t d : {int64_t(0), int64_t(1), int64_t(208), int64_t(209), int64_t(-1), int64_t(-209), int64_t(-210),
                      int64_t(10000000), int64_t(-10000000), int64_t(3000000000003), big - 1, big, big + 1, -big + 1,
                      -big, -big - 1}) {
        const int64_t t = start + d;
        const __int128 exact = static_cast<__int128>(d) * 48000 / 10000000;
        EXPECT_EQ(mixer.samplesAt(t), static_cast<int64_t>(exact)) << d;
    }
    EXPECT_EQ(mixer.samplesAt(INT64_MAX), static_cast<int64_t>((static_cast<__int128>(INT64_MAX) - start) * 48000 /
                                                                10000000));
    EXPECT_EQ(mixer.samplesAt(INT64_MIN), static_cast<int64_t>((static_cast<__int128>(INT64_MIN) - start) * 48000 /
                                                                10000000));
}

TEST_F(MixerTest, StallProducesEveryDueBlockAndCountsLateOnes) {
    runBlocks(1);
    mixer.requestStall(1000);
    clock.advanceSamples(480);
    mixer.wake();  // sleeps a second on the clock, then catches up
    ASSERT_EQ(sink.blocks.size(), 102u);
    EXPECT_EQ(mixer.lateBlocks(), 98);
    for (size_t i = 0; i < sink.blocks.size(); ++i) ASSERT_EQ(sink.blocks[i].start, int64_t(i) * 480);
}

TEST_F(MixerTest, SinksAddedTwiceGetEachBlockTwiceAndRemovalIsComplete) {
    RecordingSink other;
    mixer.removeSink(&other);  // not registered: nothing changes
    mixer.addSink(&other);
    mixer.addSink(&other);
    runBlocks(2);
    EXPECT_EQ(other.blocks.size(), 4u);
    EXPECT_EQ(sink.blocks.size(), 2u);
    mixer.removeSink(&other);
    runBlocks(1);
    EXPECT_EQ(other.blocks.size(), 4u);
    EXPECT_EQ(sink.blocks.size(), 3u);
}

TEST_F(MixerTest, PushGenerationsDropStaleSound) {
    pushDc("m", 0.5f, 0.5f, 480);  // no channel yet: dropped
    EXPECT_EQ(mixer.pushBacklog("m"), -1);
    channels(R"([{"id":"m","kind":"media"}])");
    pushDc("m", 0.5f, 0.5f, 480);
    EXPECT_EQ(mixer.pushBacklog("m"), 480);
    EXPECT_EQ(mixer.resetPush("m"), 1);
    EXPECT_EQ(mixer.pushBacklog("m"), 0);
    pushDc("m", 0.5f, 0.5f, 480, 0);
    EXPECT_EQ(mixer.pushBacklog("m"), 0);
    pushDc("m", 0.5f, 0.5f, 480, 1);
    EXPECT_EQ(mixer.pushBacklog("m"), 480);
    EXPECT_EQ(mixer.resetPush("m"), 2);
    EXPECT_EQ(mixer.resetPush("unknown"), 1);  // generations need no channel

    channels(R"([{"id":"c","kind":"clips"}])");
    pushDc("c", 0.5f, 0.5f, 480);  // no push ring
    EXPECT_EQ(mixer.pushBacklog("c"), -1);
}

TEST_F(MixerTest, ChannelClockFollowsPlayedFrames) {
    channels(R"([{"id":"m","kind":"media"}])");
    double pos = -1;
    EXPECT_EQ(mixer.channelClock("m", 0, &pos), PushClockState::Idle);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(mixer.channelClock("nothing", 0, &pos), PushClockState::NoChannel);

    pushDc("m", 0.25f, 0.25f, 7200);  // exactly the target
    runBlocks(1);
    ASSERT_EQ(mixer.channelClock("m", 0, &pos), PushClockState::Playing);
    for (int i = 0; i < 20; ++i) {
        pushDc("m", 0.25f, 0.25f, 480);
        runBlocks(1);
    }
    const int64_t anchor = sink.blocks.back().start;
    ASSERT_EQ(mixer.channelClock("m", anchor, &pos), PushClockState::Playing);
    EXPECT_EQ(pos, 480 * 20);
    mixer.channelClock("m", anchor + 480, &pos);
    EXPECT_EQ(pos, 480 * 21);
    EXPECT_EQ(sink.blocks.back().samples[0], 0.25f);

    // Starved: the ring plays dry, the clock waits at the last frame played.
    runBlocks(20);
    ASSERT_EQ(mixer.channelClock("m", anchor + 100000, &pos), PushClockState::Waiting);
    EXPECT_EQ(pos, 7200 + 480 * 20);  // everything pushed has played
    double again = -1;
    mixer.channelClock("m", anchor + 200000, &again);
    EXPECT_EQ(again, pos);
    EXPECT_GE(mixer.statusJson().get("channels").get("m").get("underruns").asNumber(0), 1);

    mixer.resetPush("m");
    EXPECT_EQ(mixer.channelClock("m", anchor, &pos), PushClockState::Idle);
    EXPECT_EQ(pos, 0);
}

TEST_F(MixerTest, VolumeBalanceMuteMonoAndRouting) {
    struct Case {
        const char* settings;
        float left, right;      // program
        float peakL, peakR;     // levels
    } cases[] = {
        {R"({})", 0.5f, 0.25f, 0.5f, 0.25f},
        {R"({"volume":2})", 1.0f, 0.5f, 1.0f, 0.5f},
        {R"({"balance":1})", 0.0f, 0.25f, 0.0f, 0.25f},
        {R"({"balance":-1})", 0.5f, 0.0f, 0.5f, 0.0f},
        {R"({"balance":0.5})", 0.25f, 0.25f, 0.25f, 0.25f},
        {R"({"muted":true})", 0.0f, 0.0f, 0.0f, 0.0f},
        {R"({"mono":true})", 0.375f, 0.375f, 0.375f, 0.375f},
        {R"({"volume":4})", 1.0f, 1.0f, 2.0f, 1.0f},    // the bus clamps, the peak does not
        {R"({"monitor":1})", 0.0f, 0.0f, 0.5f, 0.25f},  // monitor bus only
        {R"({"monitor":2})", 0.5f, 0.25f, 0.5f, 0.25f},
    };
    for (const Case& c : cases) {
        channels(R"([{"id":"m","kind":"media"}])");
        mixer.resetPush("m");
        int64_t gen = mixer.resetPush("m");
        Json settings = Json::parse(c.settings).set("id", "m");
        mixer.configureChannel(settings);
        pushDc("m", 0.5f, 0.25f, 7200 + 480, gen);
        mixer.takeLevels();
        runBlocks(1);
        const std::vector<float>& b = sink.blocks.back().samples;
        EXPECT_EQ(b[100], c.left) << c.settings;
        EXPECT_EQ(b[101], c.right) << c.settings;
        Json levels = mixer.takeLevels();
        EXPECT_FLOAT_EQ(levels.get("m").items()[0].asNumber(-1), c.peakL) << c.settings;
        EXPECT_FLOAT_EQ(levels.get("m").items()[1].asNumber(-1), c.peakR) << c.settings;
        EXPECT_FLOAT_EQ(levels.get("_master").asNumber(-1), std::max(c.left, c.right)) << c.settings;
        mixer.setChannels(Json::array());
        mixer.monitorRing.reset();
    }
}

TEST_F(MixerTest, MonitorRingGetsOnlyMonitoredSound) {
    channels(R"([{"id":"m","kind":"media"}])");
    pushDc("m", 0.5f, 0.25f, 7200 + 960);
    runBlocks(1);
    EXPECT_EQ(mixer.monitorRing.count(), 0u);
    EXPECT_FALSE(mixer.monitorActive.load());
    mixer.configureChannel(Json::parse(R"({"id":"m","monitor":1})"));
    EXPECT_TRUE(mixer.monitorActive.load());
    runBlocks(1);
    ASSERT_EQ(mixer.monitorRing.count(), 480u);
    float f[2];
    mixer.monitorRing.take(f, 1);
    EXPECT_EQ(f[0], 0.5f);
    EXPECT_EQ(f[1], 0.25f);
}

TEST_F(MixerTest, DelayInsertsSilenceOfItsLength) {
    channels(R"([{"id":"m","kind":"media","syncMs":5}])");  // 240 frames
    std::vector<float> ramp(2 * 7680);
    for (int i = 0; i < 7680; ++i) ramp[2 * i] = ramp[2 * i + 1] = float(i + 1) / 8192;
    mixer.pushAudio("m", ramp.data(), 7680, 0, false, 0);
    runBlocks(2);
    const auto& first = sink.blocks[0].samples;
    for (int i = 0; i < 240; ++i) ASSERT_EQ(first[2 * i], 0.0f) << i;
    for (int i = 240; i < 480; ++i) ASSERT_EQ(first[2 * i], float(i - 240 + 1) / 8192) << i;
    EXPECT_EQ(sink.blocks[1].samples[0], float(241) / 8192);
    // Back to no delay: the channel passes undelayed at once.
    mixer.configureChannel(Json::parse(R"({"id":"m","syncMs":0})"));
    runBlocks(1);
    EXPECT_EQ(sink.blocks[2].samples[0], float(961) / 8192);
}

TEST_F(MixerTest, SettingsClampAndKeepTheirDefaults) {
    channels(R"([{"id":"a","kind":"clips","volume":5,"balance":-3,"syncMs":2500,"monitor":1.7,"muted":"yes"}])");
    auto a = mixer.findChannel("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->volume.load(), 4.0f);
    EXPECT_EQ(a->balance.load(), -1.0f);
    EXPECT_EQ(a->syncMs.load(), 2000);
    EXPECT_EQ(a->monitor.load(), 1);
    EXPECT_FALSE(a->muted.load());
    mixer.configureChannel(Json::parse(R"({"id":"a","volume":"0.5"})"));
    EXPECT_EQ(a->volume.load(), 0.5f);
    EXPECT_EQ(a->syncMs.load(), 2000);  // absent keys keep their value
    mixer.configureChannel(Json::parse(R"({"id":"zz","volume":0})"));
    EXPECT_EQ(a->volume.load(), 0.5f);
}

TEST_F(MixerTest, ChannelListReusesMatchingChannels) {
    channels(R"([{"id":"a","kind":"media","name":"A"},{"id":"b","kind":"clips"}])");
    auto a = mixer.findChannel("a");
    auto b = mixer.findChannel("b");
    channels(R"([{"id":"a","kind":"media","name":"Renamed"},{"id":"b","kind":"clips","device":"x"}])");
    EXPECT_EQ(mixer.findChannel("a"), a);
    EXPECT_EQ(a->name, "Renamed");
    EXPECT_NE(mixer.findChannel("b"), b);
    // A list naming one channel twice gets two channels: one shared source
    // read twice per block would play at half its pace.
    channels(R"([{"id":"a","kind":"media"},{"id":"a","kind":"media"}])");
    pushDc("a", 0.5f, 0.5f, 480);  // goes to the last channel of the id
    EXPECT_EQ(mixer.pushBacklog("a"), 480);
    EXPECT_EQ(a->pushRing->count(), 0u);
    mixer.setChannels(Json::object());
    EXPECT_FALSE(mixer.findChannel("a"));
    EXPECT_EQ(mixer.statusJson().get("channels").size(), 0u);
}

TEST_F(MixerTest, FilterChainKeepsInstancesBySlot) {
    channels(R"([{"id":"a","kind":"clips","filters":[
        {"id":"f1","type":"gain","params":{"db":6}},
        {"id":"f2","type":"gate"},
        {"id":"f3","type":"reverb"}]}])");
    auto a = mixer.findChannel("a");
    ASSERT_EQ(a->filters.size(), 3u);
    EXPECT_TRUE(a->filters[0].enabled);
    AudioFilter* gain = a->filters[0].filter.get();
    AudioFilter* gate = a->filters[1].filter.get();
    EXPECT_FALSE(a->filters[2].filter);
    Json status = mixer.statusJson().get("channels").get("a");
    EXPECT_EQ(status.get("filters").dump(), R"({"f2":{"open":false},"f3":{"error":"غير مدعوم"}})");

    // Same ids and types: the instances carry on; another type is remade.
    mixer.configureChannel(Json::parse(R"({"id":"a","filters":[
        {"id":"f2","type":"gate"},{"id":"f1","type":"gain","params":{"db":-6}},{"id":"f3","type":"invert"}]})"));
    ASSERT_EQ(a->filters.size(), 3u);
    EXPECT_EQ(a->filters[0].filter.get(), gate);
    EXPECT_EQ(a->filters[1].filter.get(), gain);
    EXPECT_TRUE(a->filters[2].filter);
    float s[2] = {1, 1};
    gain->process(s, 1);
    EXPECT_NEAR(s[0], 0.501187, 1e-5);  // reconfigured to -6 dB

    mixer.configureChannel(Json::parse(R"({"id":"a","volume":1})"));
    EXPECT_EQ(a->filters.size(), 3u);  // no "filters": chain kept
    mixer.configureChannel(Json::parse(R"({"id":"a","filters":{}})"));
    EXPECT_EQ(a->filters.size(), 0u);
}

TEST_F(MixerTest, DisabledAndEmptySlotsLeaveTheChannelAlone) {
    channels(R"([{"id":"m","kind":"media","filters":[
        {"id":"g","type":"gain","enabled":false,"params":{"db":20}},
        {"id":"x","type":"nothing"},
        {"id":"i","type":"invert"}]}])");
    pushDc("m", 0.5f, 0.25f, 7680);
    runBlocks(1);
    EXPECT_EQ(sink.blocks.back().samples[0], -0.5f);
    EXPECT_EQ(sink.blocks.back().samples[1], -0.25f);
}

TEST_F(MixerTest, ClipsPlayOnceFrameExact) {
    channels(R"([{"id":"alerts","kind":"clips"}])");
    runBlocks(2);
    auto clip = std::make_shared<PcmClip>();
    clip->samples.assign(2000, 0.5f);  // 1000 frames
    mixer.playClip(clip, 0, 0.5f, "src", "alerts");  // in the past: next block
    mixer.playClip(clip, 0, 1.0f, "__transition", "alerts");
    mixer.stopClips("__transition");
    const size_t first = sink.blocks.size();
    runBlocks(4);
    const int64_t S = sink.blocks[first].start;
    EXPECT_EQ(S, 960);
    for (int b = 0; b < 3; ++b) EXPECT_EQ(sink.blocks[first + b].samples[0], 0.25f) << b;
    const auto& last = sink.blocks[first + 2].samples;
    EXPECT_EQ(last[2 * 39], 0.25f);
    EXPECT_EQ(last[2 * 40], 0.0f);
    for (float v : sink.blocks[first + 3].samples) ASSERT_EQ(v, 0.0f);

    // A clip starting inside a block begins at its exact frame.
    const int64_t now = sink.blocks.back().start + 480;
    mixer.playClip(clip, mixer.startTicks() + (now + 480 + 102) * 10000000 / 48000, 1.0f, "src", "alerts");
    runBlocks(2);
    const auto& b = sink.blocks.back().samples;
    EXPECT_EQ(b[2 * 101], 0.0f);
    EXPECT_EQ(b[2 * 102], 0.5f);
}

// A clip read from a WAV file reaches the program bus with its sides in
// order: the loader's layout is the one the mixer plays.
TEST_F(MixerTest, AWavClipPlaysWithItsSidesInOrder) {
    TempDir dir;
    std::string data;
    for (int i = 0; i < 960; ++i) data += std::string("\x00\x40\x00\xE0", 4);  // 0.5, -0.25
    auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    std::string fmt = std::string("\x01\x00\x02\x00", 4) + le32(48000) + le32(192000) + std::string("\x04\x00\x10\x00", 4);
    std::string body = "WAVEfmt " + le32(16) + fmt + "data" + le32(data.size()) + data;
    ASSERT_TRUE(writeFileBytes(dir.file("two.wav"), "RIFF" + le32(body.size()) + body));
    std::string error;
    auto clip = loadWav(dir.file("two.wav"), &error);
    ASSERT_NE(clip, nullptr) << error;

    channels(R"([{"id":"alerts","kind":"clips"}])");
    runBlocks(2);
    mixer.playClip(clip, 0, 1.0f, "src", "alerts");
    runBlocks(3);
    const auto& block = sink.blocks[sink.blocks.size() - 2].samples;
    EXPECT_EQ(block[0], 0.5f);
    EXPECT_EQ(block[1], -0.25f);
    for (float v : sink.blocks.back().samples) ASSERT_EQ(v, 0.0f) << "960 frames: two blocks";
}

TEST_F(MixerTest, CaptureChannelPrimesAtTargetAndTrims) {
    channels(R"([{"id":"mic","kind":"input"}])");
    auto mic = mixer.findChannel("mic");
    ASSERT_TRUE(mic && mic->capture);
    auto s = constant(0.5f, 0.5f, 1439);
    mic->capture->ring.push(s.data(), 1439);
    runBlocks(1);  // capture not ok yet: silent, nothing read
    EXPECT_EQ(mic->capture->ring.count(), 1439u);
    mic->capture->state.store(kCaptureOk);
    runBlocks(1);  // below the 1440 target
    EXPECT_EQ(sink.blocks.back().samples[0], 0.0f);
    mic->capture->ring.push(s.data(), 1);
    runBlocks(1);
    EXPECT_EQ(sink.blocks.back().samples[0], 0.5f);
    EXPECT_EQ(mic->capture->ring.count(), 960u);

    auto lots = constant(0.5f, 0.5f, 6000);
    mic->capture->ring.push(lots.data(), 6000);  // 6960 > 4800 + 480
    runBlocks(1);
    EXPECT_EQ(mic->capture->ring.count(), 1440u + 480 - 480);
    Json st = mixer.statusJson().get("channels").get("mic");
    EXPECT_EQ(st.get("overflows").asInt(0), 1);
    EXPECT_EQ(st.get("state").asString(), "ok");
}

TEST_F(MixerTest, LiveBufferSetUpRaiseAndRestore) {
    channels(R"([{"id":"a","kind":"media"},{"id":"b","kind":"media"},{"id":"c","kind":"media"}])");
    float f[2] = {0, 0};
    mixer.pushAudio("a", f, 1, 0, true, 0);
    mixer.pushAudio("b", f, 1, 0, true, 10);
    mixer.pushAudio("c", f, 1, 0, true, 800);
    mixer.pushAudio("c", f, 1, 0, true, 100);  // later pushes change nothing
    auto a = mixer.findChannel("a"), b = mixer.findChannel("b"), c = mixer.findChannel("c");
    EXPECT_EQ(a->liveBuffer.load(), 9600);
    EXPECT_EQ(a->headroom.load(), 12000);
    EXPECT_EQ(b->liveBuffer.load(), 960);
    EXPECT_EQ(b->headroom.load(), 3840);
    EXPECT_EQ(c->liveBuffer.load(), 24000);

    mixer.raiseLiveBuffer("a", 100);
    EXPECT_EQ(a->liveBuffer.load(), 14400);
    EXPECT_TRUE(a->reprime.load());
    a->liveBuffer.store(490 * 48);
    mixer.raiseLiveBuffer("a", 100);
    EXPECT_EQ(a->liveBuffer.load(), 24000);
    mixer.raiseLiveBuffer("a", 100);
    EXPECT_EQ(a->liveBuffer.load(), 24000);

    // A gap grows the buffer by 50 ms; a sender pause explains it away.
    mixer.resetPush("b");
    int64_t gen = mixer.resetPush("b") ;
    auto s = constant(0.1f, 0.1f, 9600);
    mixer.pushAudio("b", s.data(), 9600, gen, true, 0);  // 200 ms target
    runBlocks(21);  // plays 9600 frames, then runs dry
    EXPECT_EQ(b->liveBuffer.load(), 12000);
    testing::internal::CaptureStderr();
    mixer.flushLog();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("audio[b]: live buffer 250 ms after a gap in arrival"),
              std::string::npos);
    clock.advanceMs(100);
    mixer.restoreLiveBuffer("b", 500);
    EXPECT_EQ(b->liveBuffer.load(), 9600);
    b->liveBuffer.store(12000);
    mixer.restoreLiveBuffer("b", 500);  // the mark was taken
    EXPECT_EQ(b->liveBuffer.load(), 12000);
}

// Every number of a channel's settings and of its filters' parameters, in
// each spelling that is not finite or far out of range: the settings land
// on their defaults or clamps, and what the sinks get stays finite.
TEST_F(MixerTest, NumbersThatAreNotFiniteNeverReachTheSound) {
    const char* values[] = {"nan", "-nan", "inf", "-inf", "1e999", "\"nan\"", "\"inf\"", "\"-inf\"", "1e300", "-1e300"};
    struct Field {
        const char* key;
        float def;       // what a value that is not finite gives
        float hi, lo;    // what 1e300 and -1e300 give
    } fields[] = {
        {"volume", 1, 4, 0}, {"balance", 0, 1, -1}, {"syncMs", 0, 2000, 0}, {"monitor", 0, 2, 0}};
    for (const Field& f : fields) {
        for (const char* v : values) {
            SCOPED_TRACE(std::string(f.key) + "=" + v);
            channels(R"([{"id":"m","kind":"media"}])");
            bool ok = false;
            Json settings = Json::parse(std::string(R"({"id":"m",")") + f.key + "\":" + v + "}", &ok);
            ASSERT_TRUE(ok);
            mixer.configureChannel(settings);
            auto m = mixer.findChannel("m");
            const float got = f.key == std::string("volume")    ? m->volume.load()
                              : f.key == std::string("balance") ? m->balance.load()
                              : f.key == std::string("syncMs")  ? float(m->syncMs.load())
                                                                : float(m->monitor.load());
            const std::string text = v;
            const float want = text == "1e300" ? f.hi : text == "-1e300" ? f.lo : f.def;
            EXPECT_EQ(got, want);
            pushDc("m", 0.5f, 0.25f, 7200 + 960);
            runBlocks(2);
            for (float s : sink.blocks.back().samples) ASSERT_TRUE(std::isfinite(s));
            mixer.setChannels(Json::array());
        }
    }
    // The same values in every filter parameter, all filters in one chain.
    const char* filters[][2] = {{"gain", "db"},           {"gate", "open"},        {"gate", "close"},
                                {"gate", "attack"},       {"gate", "release"},     {"gate", "hold"},
                                {"compressor", "ratio"},  {"compressor", "threshold"}, {"compressor", "attack"},
                                {"compressor", "release"}, {"compressor", "output"}, {"expander", "ratio"},
                                {"expander", "threshold"}, {"expander", "attack"}, {"expander", "release"},
                                {"expander", "output"},   {"limiter", "threshold"}, {"limiter", "release"},
                                {"eq3", "low"},           {"eq3", "mid"},          {"eq3", "high"},
                                {"highpass", "cutoff"},   {"noise", "mix"}};
    for (const char* v : values) {
        SCOPED_TRACE(v);
        std::string chain;
        for (auto& f : filters)
            chain += std::string(chain.empty() ? "" : ",") + R"({"id":")" + f[0] + f[1] + R"(","type":")" + f[0] +
                     R"(","params":{")" + f[1] + "\":" + v + "}}";
        channels((R"([{"id":"m","kind":"media","filters":[)" + chain + "]}]").c_str());
        for (int i = 0; i < 4; ++i) {
            pushDc("m", 0.5f, -0.25f, 7200 + 480);
            runBlocks(1);
            for (float s : sink.blocks.back().samples) ASSERT_TRUE(std::isfinite(s));
        }
        Json status = mixer.statusJson();
        for (const auto& [id, st] : status.get("channels").get("m").get("filters").members())
            for (const auto& [key, value] : st.members())
                if (value.isNumber()) {
                    EXPECT_TRUE(std::isfinite(value.asNumber(0))) << id << " " << key;
                }
        mixer.setChannels(Json::array());
    }
}

// Dropping capture channels must not wait for their threads: the command
// thread sets their stop flags and the mixer's reaper joins them. The fake
// capture bodies below ignore their stop flag until the test lets them go,
// so a drop that joined on the calling thread would not return before that.
TEST(MixerReaper, DroppedCapturesAreJoinedOffTheCommandThread) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    int running = 0;
    AudioMixer::Options options;
    options.captureBody = [&](ChannelCapture& cap) {
        std::unique_lock<std::mutex> lock(m);
        ++running;
        cv.notify_all();
        // Bounded, so a regression fails the checks below instead of hanging.
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
        EXPECT_TRUE(cap.stop.load());
        --running;
    };
    AudioMixer mixer(options);
    mixer.startThreads();
    mixer.setChannels(Json::parse(R"([{"id":"a","kind":"input"},{"id":"b","kind":"output"},{"id":"c","kind":"app"}])"));
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return running == 3; }));
    }
    auto a = mixer.findChannel("a");
    mixer.setChannels(Json::array());
    {
        // Back from the drop while every capture thread still runs.
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(running, 3);
        EXPECT_TRUE(a->capture->stop.load());
        release = true;
    }
    cv.notify_all();
    mixer.stopThreads();
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(running, 0);
}

// Pushed sound (decoded from files, other programs' streams) holding NaN or
// infinities is mended before the filters: their memories stay clean, and
// the sound after it plays normally.
TEST_F(MixerTest, PushedSoundThatIsNotFiniteLeavesFiltersClean) {
    channels(R"([{"id":"m","kind":"media","filters":[{"id":"h","type":"highpass"},
        {"id":"e","type":"eq3","params":{"low":6,"mid":-3,"high":6}},{"id":"c","type":"compressor"}]}])");
    std::vector<float> bad = sine(440, 0.5, 7200 + 480);
    bad[1000] = std::numeric_limits<float>::quiet_NaN();
    bad[1001] = std::numeric_limits<float>::infinity();
    bad[2000] = -std::numeric_limits<float>::infinity();
    bad[3000] = 1e38f;
    mixer.pushAudio("m", bad.data(), 7200 + 480, 0, false, 0);
    // Then steady sound, one block at a time so the ring stays at its target.
    std::vector<float> good = sine(440, 0.5, 480);
    for (int i = 0; i < 60; ++i) {
        mixer.pushAudio("m", good.data(), 480, 0, false, 0);
        runBlocks(1);
    }
    for (const Block& b : sink.blocks)
        for (float s : b.samples) ASSERT_TRUE(std::isfinite(s)) << b.start;
    EXPECT_GT(rmsLeft(sink.blocks.back().samples, 0, 480), 0.1);
}
