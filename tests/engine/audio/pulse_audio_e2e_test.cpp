// The audio engine against a private PulseAudio server: capture from a real
// source, device loss and return, the monitor output, the device lists.
#include "audio/audio_devices.h"
#include "audio/audio_mixer.h"
#include "libs/common/clock.h"
#include "libs/seams/page_services.h"
#include "support/engine_process.h"
#include "support/pulse_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace {

// Peak, and zero crossings per second of sound (exact zeros, which a sine
// almost never holds, are the padding of a late stream and are left out).
struct Heard {
    float peak = 0;
    double crossingsPerSecond = 0;
};

// Measures the left side only. A sine crosses zero twice a cycle, so a 440 Hz tone reads as about
// 880 crossings per second.
Heard listen(const std::vector<float>& s) {
    Heard h;
    size_t frames = s.size() / 2, sounding = 0;
    int crossings = 0;
    float last = 0;
    for (size_t i = 0; i < frames; ++i) {
        const float v = s[2 * i];
        h.peak = std::max(h.peak, std::fabs(v));
        // Skipped before last is updated, so the signs on both sides of a gap are still compared,
        // and the gap does not lengthen the time that the crossings are divided by.
        if (v == 0.0f) continue;
        ++sounding;
        // last is 0 only until the first sounding sample, which therefore never counts as a
        // crossing.
        if (last != 0.0f && (last < 0) != (v < 0)) ++crossings;
        last = v;
    }
    // Pure silence leaves the rate at 0 instead of dividing by zero.
    if (sounding) h.crossingsPerSecond = crossings * 48000.0 / double(sounding);
    return h;
}

// Polls a condition for up to timeoutMs (bounded, for real servers).
template <typename F>
bool eventually(F&& f, int timeoutMs) {
    // Clock ticks are 100 ns, so 10000 make a millisecond.
    int64_t deadline = monotonicTicks() + int64_t(timeoutMs) * 10000;
    while (monotonicTicks() < deadline) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One more try after the deadline catches a condition that came true during the last sleep. A
    // slow condition, such as one that records sound, can run past the timeout.
    return f();
}

class PulseAudioE2E : public ::testing::Test {
protected:
    // Points this process at the private server, which the tests with a mixer of their own rely
    // on. It has to happen before a mixer starts. Engines in a child process get the address
    // through their options instead.
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << server.error();
        setenv("PULSE_SERVER", ("unix:" + server.socketPath()).c_str(), 1);
    }
    // The test framework builds a new fixture for each test, so modules loaded in one test do not
    // carry over to the next.
    PulseServer server;
};

}  // namespace

TEST_F(PulseAudioE2E, MicrophoneChannelShowsTheTonePeakInLevels) {
    // The reference is recorded from the source itself, so the level checks hold whatever the
    // tone's loudness is. The tolerance is a fifth of the wanted value: a source peak of 0.2
    // accepts 0.08 to 0.12.
    const float expected = listen(server.record(PulseServer::kToneSource, 0.5)).peak;
    EngineProcess engine;
    EngineProcess::Options o;
    o.env = {server.env()};
    ASSERT_FALSE(engine.startReady(o).isNull());
    engine.send(Json::parse(R"({"cmd":"audio.channels","channels":[
        {"id":"mic","kind":"input","device":"mivora_tone","volume":0.5}]})"));
    // Level events can arrive before the capture delivers sound, so the wait passes over those
    // that are silent or lack the two sides.
    auto levels = engine.waitFor(
        [](const Json& j) {
            return j.get("ev").asString() == "levels" && j.get("ch").get("mic").items().size() == 2 &&
                   j.get("ch").get("mic").items()[0].asNumber(0) > 0.01;
        },
        15000);
    ASSERT_TRUE(levels) << engine.logText();
    const Json& ch = levels->get("ch");
    // Half volume: half the source's peak, on both sides; the master follows.
    EXPECT_NEAR(ch.get("mic").items()[0].asNumber(0), expected * 0.5, expected * 0.1);
    EXPECT_NEAR(ch.get("mic").items()[1].asNumber(0), expected * 0.5, expected * 0.1);
    EXPECT_NEAR(ch.get("_master").asNumber(0), expected * 0.5, expected * 0.1);
    EXPECT_NE(engine.logText().find("audio mic (input) started"), std::string::npos);
}

TEST_F(PulseAudioE2E, MonitorPlaysIntoTheChosenSink) {
    // Streams playing on the server (the test tone is one of them).
    auto playing = [&] {
        // The short list prints one line per stream, so counting line ends counts the streams.
        std::string out;
        server.pactl({"list", "short", "sink-inputs"}, &out);
        return std::count(out.begin(), out.end(), '\n');
    };
    const long before = playing();
    EngineProcess engine;
    EngineProcess::Options o;
    o.env = {server.env()};
    ASSERT_FALSE(engine.startReady(o).isNull());
    // A null sink discards what it plays but offers it again as a source named after it with
    // ".monitor" added, which is what the recordings below read.
    const int sink = server.loadModule("module-null-sink", "sink_name=mivora_phones rate=48000 channels=2");
    ASSERT_GE(sink, 0);
    engine.send(Json::parse(R"({"cmd":"audio.monitor","device":"mivora_phones"})"));
    engine.send(Json::parse(R"({"cmd":"audio.channels","channels":[
        {"id":"mic","kind":"input","device":"mivora_tone"}]})"));
    // Nothing monitored: no output stream is opened.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // That no stream appears can only be checked after a fixed wait; polling for it would succeed
    // at once.
    EXPECT_EQ(playing(), before);
    engine.send(Json::parse(R"({"cmd":"audio.channel","id":"mic","monitor":1})"));
    Heard heard;
    ASSERT_TRUE(eventually(
        [&] {
            heard = listen(server.record("mivora_phones.monitor", 0.5));
            return heard.peak > 0.05f;
        },
        15000))
        << engine.logText();
    // The recording that ended the wait may have begun before the sound did, so the pitch is
    // measured on a fresh, longer one.
    heard = listen(server.record("mivora_phones.monitor", 1.0));  // steady from here on
    EXPECT_GT(heard.peak, 0.05f);
    // The band of 840 to 920 is narrow enough to notice a wrong sample rate: 48000 Hz sound played
    // as 44100 Hz would give about 808.
    EXPECT_NEAR(heard.crossingsPerSecond, 880, 40);

    // A sink that does not exist is logged and retried until another choice.
    engine.send(Json::parse(R"({"cmd":"audio.monitor","device":"no_such_sink"})"));
    // Waiting for the log line makes sure the bad device was really tried before the next command
    // replaces it.
    ASSERT_TRUE(eventually([&] { return engine.logText().find("monitor device failed") != std::string::npos; }, 10000));
    engine.send(Json::parse(R"({"cmd":"audio.monitor","device":"mivora_phones"})"));
    ASSERT_TRUE(eventually([&] { return listen(server.record("mivora_phones.monitor", 0.3)).peak > 0.05f; }, 15000));
    // Exactly one stream more than at the start: the switches between devices left no old stream
    // open.
    EXPECT_EQ(playing(), before + 1);

    // The last monitored channel turns it off: the stream closes.
    engine.send(Json::parse(R"({"cmd":"audio.channel","id":"mic","monitor":0})"));
    EXPECT_TRUE(eventually([&] { return playing() == before; }, 10000));
}

// In process, to read the channel status the UI is shown.
TEST_F(PulseAudioE2E, AbsentSourceReportsMissingAndRecovers) {
    AudioMixer mixer(AudioMixer::Options{});
    mixer.startThreads();
    mixer.setChannels(Json::parse(R"([{"id":"late","kind":"input","device":"mivora_late"},
                                      {"id":"out","kind":"output","device":"nowhere"}])"));
    // Asks for a new status at each call. The lambda returns a copy, so the result outlives the
    // temporary object it was read from.
    auto status = [&](const char* id) { return mixer.statusJson().get("channels").get(id); };
    ASSERT_TRUE(eventually([&] { return status("late").get("state").asString() == "missing"; }, 10000));
    // The text depends on the kind of channel: this one says that the microphone is not connected,
    // the one below that the audio output device is not.
    EXPECT_EQ(status("late").get("message").asString(), "الميكروفون غير متصل");
    ASSERT_TRUE(eventually([&] { return status("out").get("state").asString() == "missing"; }, 10000));
    EXPECT_EQ(status("out").get("message").asString(), "جهاز إخراج الصوت غير متصل");

    // Loading the module acts as plugging the device in: the tone's monitor appears as a source
    // under the name the channel has been waiting for.
    const int module = server.loadModule("module-remap-source", "source_name=mivora_late master=mivora_tone_sink.monitor");
    ASSERT_GE(module, 0);
    ASSERT_TRUE(eventually([&] { return status("late").get("state").asString() == "ok"; }, 10000));
    EXPECT_EQ(status("late").get("message").asString(), "");
    // The state alone does not prove that sound flows, so the levels must show the tone as well.
    ASSERT_TRUE(eventually(
        [&] {
            Json late = mixer.takeLevels().get("late");
            return late.items().size() == 2 && late.items()[0].asNumber(0) > 0.05;
        },
        5000));

    // Pulled out while in use: lost, then missing, then back when it returns.
    server.unloadModule(module);
    // The state right after the loss may be brief, so this step accepts anything but "ok" and the
    // next waits for the settled "missing".
    ASSERT_TRUE(eventually([&] { return status("late").get("state").asString() != "ok"; }, 10000));
    ASSERT_TRUE(eventually([&] { return status("late").get("state").asString() == "missing"; }, 10000));
    ASSERT_GE(server.loadModule("module-remap-source", "source_name=mivora_late master=mivora_tone_sink.monitor"), 0);
    ASSERT_TRUE(eventually([&] { return status("late").get("state").asString() == "ok"; }, 10000));
    mixer.stopThreads();
}

// PulseAudio lists the monitor of each sink as a source, which would show up among the microphones
// unless it is filtered. The tone source must still be there, so an empty list does not pass.
TEST_F(PulseAudioE2E, DeviceListsLeaveMonitorsOut) {
    auto mics = listInputDevices();
    auto outs = listOutputDevices();
    bool tone = false;
    for (const auto& m : mics) {
        EXPECT_EQ(m.id.find(".monitor"), std::string::npos) << m.id;
        tone = tone || m.id == PulseServer::kToneSource;
    }
    EXPECT_TRUE(tone);
    bool defaultSink = false;
    for (const auto& s : outs) defaultSink = defaultSink || (s.id == PulseServer::kSink && s.isDefault);
    EXPECT_TRUE(defaultSink);
}

namespace {

// A 16-bit stereo WAV file of a sine.
void writeToneWav(const std::string& path, double hz, double seconds) {
    // A frame is two samples of 2 bytes: 30 seconds make 1440000 frames and 5760000 bytes.
    const uint32_t frames = uint32_t(seconds * 48000), bytes = frames * 4;
    std::string data;
    // Numbers are appended in the byte order of the machine, which fits the little-endian WAV
    // format on little-endian hosts.
    auto u32 = [&](uint32_t v) { data.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { data.append(reinterpret_cast<const char*>(&v), 2); };
    data += "RIFF";
    // The size leaves out the first 8 bytes of the file: 4 for "WAVE", 24 for the format chunk and
    // 8 for the data header make 36.
    u32(36 + bytes);
    data += "WAVEfmt ";
    // Format chunk: its length, PCM, two channels, the rate, bytes per second, bytes per frame,
    // bits per sample.
    u32(16), u16(1), u16(2), u32(48000), u32(48000 * 4), u16(4), u16(16);
    data += "data";
    u32(bytes);
    for (uint32_t i = 0; i < frames; ++i) {
        // The peak is 12000 of 32768, about 0.37, which leaves room above the 0.2 that the tests
        // wait for.
        int16_t v = int16_t(12000 * std::sin(2 * M_PI * hz * i / 48000.0));
        u16(uint16_t(v)), u16(uint16_t(v));
    }
    FILE* f = fopen(path.c_str(), "wb");
    // A fatal assertion needs a function that returns void, so this helper cannot return a value.
    ASSERT_TRUE(f);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

}  // namespace

TEST_F(PulseAudioE2E, ProgramChannelFollowsItsProgram) {
    TempDir dir;
    // Long enough to keep playing through the waits that follow the start of the player.
    writeToneWav(dir.file("tone.wav"), 440, 30);
    // A player under a name of its own, so programs of other tests running
    // meanwhile never match.
    const std::string name = "mivora-player-" + std::to_string(getpid());
    // The link gives the stock player a process name that includes this test's process id.
    ASSERT_EQ(symlink("/usr/bin/pacat", dir.file(name).c_str()), 0);
    AudioMixer mixer(AudioMixer::Options{});
    mixer.startThreads();
    std::string upper = name;
    for (char& c : upper) c = char(toupper(c));  // matched without regard to case
    mixer.setChannels(Json::array().push(Json::object().set("id", "app").set("kind", "app").set("exe", upper)));
    auto status = [&] { return mixer.statusJson().get("channels").get("app"); };
    // The channel is set up before its program exists, so this checks the waiting state first and
    // the automatic start after it.
    ASSERT_TRUE(eventually([&] { return status().get("state").asString() == "missing"; }, 10000));
    EXPECT_EQ(status().get("message").asString(), "التطبيق غير مفتوح. سيبدأ التقاط صوته تلقائيًا عند فتحه.");

    SpawnOptions so;
    auto player = ChildProcess::spawn({dir.file(name), "--server=unix:" + server.socketPath(), "--playback",
                                       "--file-format=wav", dir.file("tone.wav")},
                                      so);
    ASSERT_TRUE(player);
    ASSERT_TRUE(eventually([&] { return status().get("state").asString() == "ok"; }, 10000));
    // The program's own sound (the test tone plays into another sink).
    ASSERT_TRUE(eventually(
        [&] {
            Json app = mixer.takeLevels().get("app");
            // Both sides must be reported and the left one must be well above silence; the file
            // itself peaks at about 0.37.
            return app.items().size() == 2 && app.items()[0].asNumber(0) > 0.2;
        },
        10000));

    player->kill();
    // A program that was heard and then closed gets a text of its own, different from the one for
    // a program not opened yet, though both states are "missing".
    ASSERT_TRUE(eventually([&] { return status().get("message").asString() == "أُغلق التطبيق. سيعود التقاط صوته عند فتحه."; }, 10000));
    EXPECT_EQ(status().get("state").asString(), "missing");
    mixer.stopThreads();
}

TEST_F(PulseAudioE2E, SystemSoundLeavesTheEngineOwnSoundOut) {
    TempDir dir;
    writeToneWav(dir.file("tone.wav"), 440, 30);
    EngineProcess engine;
    EngineProcess::Options o;
    o.env = {server.env()};
    ASSERT_FALSE(engine.startReady(o).isNull());
    // The engine's own sound on the default sink: the tone, monitored there.
    engine.send(Json::parse(R"({"cmd":"audio.channels","channels":[
        {"id":"mic","kind":"input","device":"mivora_tone","monitor":1},
        {"id":"sys","kind":"output"}]})"));
    const std::string defaultMonitor = std::string(PulseServer::kSink) + ".monitor";
    // The engine must be audible on the default sink first; otherwise the quiet readings below
    // would prove nothing.
    ASSERT_TRUE(eventually([&] { return listen(server.record(defaultMonitor, 0.3)).peak > 0.05f; }, 15000))
        << engine.logText();
    auto sysPeak = [&](int timeoutMs) {
        auto levels = engine.waitFor(
            [](const Json& j) { return j.get("ev").asString() == "levels" && j.get("ch").get("sys").isArray(); },
            timeoutMs);
        return levels ? levels->get("ch").get("sys").items()[0].asNumber(-1) : -1.0;
    };
    // Several readings in a row, so that one quiet moment is not enough to pass.
    for (int i = 0; i < 10; ++i) EXPECT_LT(sysPeak(5000), 0.01);  // the monitor is not captured
    EXPECT_NE(engine.logText().find("audio sys (output, without Mivora Studio's own sound) started"),
              std::string::npos);

    // Another program on the same sink is.
    SpawnOptions so;
    // No device is named, so this plays into the default sink, where the engine's own sound is
    // playing too.
    auto player = ChildProcess::spawn({"paplay", "--server=unix:" + server.socketPath(), dir.file("tone.wav")}, so);
    ASSERT_TRUE(player);
    // Hearing this player shows that the capture works, so the quiet before came from leaving the
    // engine's sound out.
    ASSERT_TRUE(eventually([&] { return sysPeak(5000) > 0.2; }, 15000)) << engine.logText();
}

// Through the engine: the channel status in "stats" and the mixer stall.
TEST_F(PulseAudioE2E, EngineReportsAbsentSourceThenRecoversAndCountsLateBlocks) {
    EngineProcess engine;
    EngineProcess::Options o;
    o.env = {server.env()};
    ASSERT_FALSE(engine.startReady(o).isNull());
    engine.send(Json::parse(R"({"cmd":"audio.channels","channels":[{"id":"late","kind":"input","device":"mivora_late"}]})"));
    // Matches only "stats" events, where the channel states sit under "audio"; other events
    // passing by are ignored.
    auto channelState = [](const Json& j, const char* state) {
        return j.get("ev").asString() == "stats" &&
               j.get("audio").get("channels").get("late").get("state").asString() == state;
    };
    auto missing = engine.waitFor([&](const Json& j) { return channelState(j, "missing"); }, 15000);
    ASSERT_TRUE(missing) << engine.logText();
    EXPECT_EQ(missing->get("audio").get("channels").get("late").get("message").asString(), "الميكروفون غير متصل");

    ASSERT_GE(server.loadModule("module-remap-source", "source_name=mivora_late master=mivora_tone_sink.monitor"), 0);
    ASSERT_TRUE(engine.waitFor([&](const Json& j) { return channelState(j, "ok"); }, 15000)) << engine.logText();

    // Sent only after the channel is running, and as a request, so the reply confirms that the
    // engine accepted the stall.
    auto stall = engine.request(Json::parse(R"({"cmd":"debug.stall","thread":"audio","ms":500})"));
    ASSERT_TRUE(stall);
    EXPECT_TRUE(stall->get("ok").asBool(false));
    // About 50 blocks fall due during the stall; all but three of one wake are late.
    ASSERT_TRUE(engine.waitFor(
        [](const Json& j) {
            // With blocks of 10 ms, 500 ms hold 50, of which about 47 should be late; 35 leaves
            // room for timing differences.
            return j.get("ev").asString() == "stats" && j.get("audio").get("lateBlocks").asNumber(0) >= 35;
        },
        15000))
        << engine.logText();
}

// The channel finds its sound by the name of a sink derived from the profile, so no browser is
// needed: the test creates that sink and lets a plain player use it.
TEST_F(PulseAudioE2E, BrowserChannelHearsItsProfileSink) {
    TempDir dir;
    writeToneWav(dir.file("tone.wav"), 440, 30);
    AudioMixer mixer(AudioMixer::Options{});
    mixer.startThreads();
    mixer.setChannels(Json::parse(R"([{"id":"page","kind":"browser","exe":"profile 1"}])"));
    auto status = [&] { return mixer.statusJson().get("channels").get("page"); };
    ASSERT_TRUE(eventually([&] { return status().get("state").asString() == "missing"; }, 10000));
    EXPECT_EQ(status().get("message").asString(), "المتصفح يبدأ، وسيُلتقط صوت الصفحة تلقائيًا.");

    const std::string sink = browserSinkName("profile 1");
    // The name is a fixed prefix and the profile with its space turned into an underscore. The
    // literal pins the result, since both the sink and the channel depend on it.
    EXPECT_EQ(sink, "mivora_browser_profile_1");
    ASSERT_GE(server.loadModule("module-null-sink", "sink_name=" + sink + " rate=48000 channels=2"), 0);
    SpawnOptions so;
    // The sink is named outright, since the default one would not reach this channel.
    auto player = ChildProcess::spawn(
        {"paplay", "--server=unix:" + server.socketPath(), "--device=" + sink, dir.file("tone.wav")}, so);
    ASSERT_TRUE(player);
    ASSERT_TRUE(eventually(
        [&] {
            Json page = mixer.takeLevels().get("page");
            return page.items().size() == 2 && page.items()[0].asNumber(0) > 0.2;
        },
        15000));
    mixer.stopThreads();
}

// The sound server going away under running captures: the texts the UI
// shows are the Arabic ones with the failure's code, and the server's own
// English reason is in the log only.
TEST(SoundServerLoss, ChannelTextsStayArabicAndTheReasonGoesToTheLog) {
    // Held by pointer and not by the fixture, because the server has to be destroyed in the middle
    // of the test.
    auto server = std::make_unique<PulseServer>();
    ASSERT_TRUE(server->ok()) << server->error();
    EngineProcess engine;
    EngineProcess::Options o;
    o.env = {server->env()};
    ASSERT_FALSE(engine.startReady(o).isNull());
    // The second channel names a program that does not run, so one capture is live and one is
    // still waiting when the server goes.
    engine.send(Json::parse(R"({"cmd":"audio.channels","channels":[
        {"id":"mic","kind":"input","device":"mivora_tone"},{"id":"prog","kind":"app","exe":"no-such-program"}]})"));
    auto channel = [](const Json& stats, const char* id) { return stats.get("audio").get("channels").get(id); };
    ASSERT_TRUE(engine.waitFor(
        [&](const Json& j) { return j.get("ev").asString() == "stats" && channel(j, "mic").get("state").asString() == "ok"; },
        15000))
        << engine.logText();
    // Only after the microphone is "ok", so that it fails as a running capture and not as one that
    // never started.
    server.reset();

    // The device text ends with the code, while the program text has it in brackets before a
    // closing sentence; the checks below cut the code out of each.
    const std::string micText = "تعذر تشغيل جهاز الصوت ";
    const std::string appHead = "تعذر التقاط صوت التطبيق (", appTail = "). يحتاج ويندوز 10 إصدار 2004 أو أحدث.";
    // Comparing a shorter text is fine: it just does not match.
    auto startsWith = [](const std::string& s, const std::string& head) { return s.compare(0, head.size(), head) == 0; };
    // Both failures must show in the same event, so the checks that follow read one consistent
    // status.
    auto failed = engine.waitFor(
        [&](const Json& j) {
            return j.get("ev").asString() == "stats" &&
                   startsWith(channel(j, "mic").get("message").asString(), micText) &&
                   startsWith(channel(j, "prog").get("message").asString(), appHead);
        },
        15000);
    ASSERT_TRUE(failed) << engine.logText();
    auto isCode = [](const std::string& s) {
        // "0x" and eight digits with capital letters, as in 0x000000AB. Any words from the server
        // next to the code would break the length.
        return s.size() == 10 && s.compare(0, 2, "0x") == 0 &&
               std::all_of(s.begin() + 2, s.end(), [](char c) { return isdigit(c) || (c >= 'A' && c <= 'F'); });
    };
    const std::string mic = channel(*failed, "mic").get("message").asString();
    EXPECT_EQ(channel(*failed, "mic").get("state").asString(), "lost");
    EXPECT_TRUE(isCode(mic.substr(micText.size()))) << mic;
    const std::string app = channel(*failed, "prog").get("message").asString();
    // Checked first because the lengths are unsigned: a shorter text would make the subtraction
    // below wrap around.
    ASSERT_GT(app.size(), appHead.size() + appTail.size());
    EXPECT_TRUE(isCode(app.substr(appHead.size(), app.size() - appHead.size() - appTail.size()))) << app;
    EXPECT_EQ(app.substr(app.size() - appTail.size()), appTail);
    // The English detail is logged: the reason, then the same code.
    const std::string log = engine.logText(), code = "(" + mic.substr(micText.size()) + ")";
    bool logged = false;
    // Each failed start adds a line, perhaps with another code, so the search goes on until one
    // carries the code that was shown.
    for (size_t at = log.find("audio mic init failed "); at != std::string::npos && !logged;
         at = log.find("audio mic init failed ", at + 1)) {
        // Without a line end after it, the text runs to the end of the log, because substr cuts an
        // oversized length.
        const std::string line = log.substr(at, log.find('\n', at) - at);
        // The fixed start of the line is 22 characters, so line[22] is the first of the reason and
        // must be a letter, not the code itself. The length test comes first and keeps that index
        // and the comparison of the ending in range.
        logged = line.size() > 22 + code.size() + 2 && isalpha(static_cast<unsigned char>(line[22])) &&
                 line.compare(line.size() - code.size(), code.size(), code) == 0;
    }
    EXPECT_TRUE(logged) << log;
}
