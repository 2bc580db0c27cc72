// VST 3 plug-ins through the real engine: the test plug-ins (built as real
// bundles) in a channel fed by a private PulseAudio server's tone, their
// parameters, state, faults, editors under Xvfb, and the module scan.
#include "libs/common/clock.h"
#include "support/engine_process.h"
#include "support/pulse_server.h"
#include "support/x_client.h"
#include "support/xvfb_server.h"
#include "engine/vst/test_bundles.h"
#include "test_plugin_ids.h"
#include "vst/vst_interfaces.h"

#include <gtest/gtest.h>

#include <pluginterfaces/base/funknown.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

// Builds the command for one input channel "mic" with one filter "fx", the ids by which the tests'
// queries and waits find them again. The class id is taken as text so that a test can send a
// malformed one. An empty state leaves the key out of the parameters altogether.
Json channelsWithCid(const std::string& path, const std::string& cid, const std::string& state = "") {
    Json params = Json::object().set("path", path).set("cid", cid).set("name", "fx");
    if (!state.empty()) params.set("state", state);
    return Json::object().set("cmd", "audio.channels").set(
        "channels",
        Json::array().push(Json::object()
                               .set("id", "mic")
                               .set("kind", "input")
                               .set("device", PulseServer::kToneSource)
                               .set("volume", 0.4)  // room for twice the tone's level
                               .set("filters", Json::array().push(Json::object()
                                                                      .set("id", "fx")
                                                                      .set("type", "vst")
                                                                      .set("params", params)))));
}

Json channelsWith(const std::string& path, int kind, const std::string& state = "") {
    return channelsWithCid(path, cidOf(kind), state);
}

// The filter's figures in the next "stats" event that satisfies match.
std::optional<Json> waitFilter(EngineProcess& e, const std::function<bool(const Json&)>& match, int timeoutMs) {
    // Stats events without this filter fail isObject and are passed over, so match is handed a
    // real object each time. When no event fits within timeoutMs, the result is nullopt.
    auto ev = e.waitFor(
        [&](const Json& j) {
            if (j.get("ev").asString() != "stats") return false;
            const Json& f = j.get("audio").get("channels").get("mic").get("filters").get("fx");
            return f.isObject() && match(f);
        },
        timeoutMs);
    if (!ev) return std::nullopt;
    return ev->get("audio").get("channels").get("mic").get("filters").get("fx");
}

// The channel's left peak: the median of ten "levels" events, after five
// more that may straddle a change.
double micPeak(EngineProcess& e) {
    std::vector<double> peaks;
    // In the normal case fifteen events are read: five dropped, ten kept. An event without a
    // proper left and right pair uses up a turn as well, and forty turns are the limit, so the
    // loop ends even if usable levels stay rare.
    for (int i = 0; i < 40 && peaks.size() < 10; ++i) {
        auto ev = e.waitForEvent("levels", 3000);
        if (!ev) break;
        const Json& mic = ev->get("ch").get("mic");
        if (!mic.isArray() || mic.items().size() != 2 || i < 5) continue;
        peaks.push_back(mic.items()[0].asNumber(0));
    }
    // No level at all gives -1, which fails the tests' lower bounds such as 0.05.
    if (peaks.empty()) return -1;
    std::sort(peaks.begin(), peaks.end());
    // With ten sorted peaks this is index 5, the upper of the two middle ones. A single odd peak
    // therefore does not move the result.
    return peaks[peaks.size() / 2];
}

// The test plug-in's state: its gain parameter as one float, in base64.
std::string stateOf(float v) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned char b[4];
    // Copies the float's bytes in memory order. On a little-endian machine 0.25f is 00 00 80 3E,
    // which the lines below turn into "AACAPg==".
    std::memcpy(b, &v, 4);
    std::string s;
    s += abc[b[0] >> 2];
    s += abc[((b[0] & 3) << 4) | (b[1] >> 4)];
    s += abc[((b[1] & 15) << 2) | (b[2] >> 6)];
    s += abc[b[2] & 63];
    // Three bytes filled four digits exactly; the fourth byte stands alone. Its upper six bits
    // make the fifth digit and its lower two the top of the sixth, with four zero bits below,
    // hence the two padding signs.
    s += abc[b[3] >> 2];
    s += abc[(b[3] & 3) << 4];
    return s + "==";
}

// Undoes stateOf. Characters outside the alphabet, the padding among them, are skipped. A text
// that does not decode to exactly four bytes gives -1, which lies outside the parameter's range of
// 0 to 1 and so matches no expected gain.
float floatOfState(const std::string& state) {
    std::string bytes;
    // The test plug-in's state is its gain as one float.
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint32_t bits = 0;
    int count = 0;
    for (char c : state) {
        size_t v = alphabet.find(c);
        if (v == std::string::npos) continue;
        // Old bits may run out at the top of the 32 without harm: at most 12 are waiting after a
        // digit is added, and the byte taken below comes from those.
        bits = (bits << 6) | uint32_t(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(char((bits >> count) & 0xFF));
        }
    }
    float f = -1;
    // Six digits carry 36 bits: four bytes come out, and the last four bits, zero padding, stay
    // behind in count.
    if (bytes.size() == sizeof f) std::memcpy(&f, bytes.data(), sizeof f);
    return f;
}

// Gives each test a sound server and an engine that is not yet running. A test calls start()
// itself, because the engine's environment, such as a display or a home folder, may have to be
// prepared first.
class VstE2E : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a server
    // that did not come up.
    void SetUp() override { ASSERT_TRUE(server.ok()) << server.error(); }
    bool start(std::vector<std::string> env = {}) {
        EngineProcess::Options o;
        o.env = std::move(env);
        // The server's entry is added to whatever the test passes, so no test has to name it when
        // it calls start().
        o.env.push_back(server.env());
        return !engine.startReady(o).isNull();
    }
    // Declared before the engine, so it is destroyed after it.
    PulseServer server;
    EngineProcess engine;
};

}  // namespace

TEST_F(VstE2E, GainPluginProcessesTheChannelAndFollowsItsParameterAndState) {
    ASSERT_TRUE(start());
    engine.send(channelsWith(bundle("gain"), MIVORA_TP_GAIN));
    auto ready = waitFilter(engine, [](const Json& f) { return f.get("status").asString() == "ready"; }, 20000);
    ASSERT_TRUE(ready) << engine.logText();
    EXPECT_EQ(ready->get("name").asString(), "Test Gain");
    // 240 samples at 48000 a second: 240 * 1000 / 48000 = 5 ms.
    EXPECT_DOUBLE_EQ(ready->get("latencyMs").asNumber(0), MIVORA_TP_LATENCY * 1000.0 / 48000.0);
    EXPECT_NE(engine.logText().find("vst Test Gain: ready (processor + controller, 2 in / 2 out, latency 240 samples, 1 parameters)"),
              std::string::npos)
        << engine.logText();

    // The tone has reached the channel before the level is taken.
    ASSERT_TRUE(engine.waitFor(
        [](const Json& j) {
            const Json& mic = j.get("ch").get("mic");
            return j.get("ev").asString() == "levels" && mic.isArray() && mic.items().size() == 2 &&
                   mic.items()[0].asNumber(0) > 0.05;
        },
        15000));
    // Measured at the default parameter, before any edit. The later levels are checked as
    // multiples of this figure, so the test does not depend on the tone's absolute loudness.
    const double unity = micPeak(engine);
    ASSERT_GT(unity, 0.05) << engine.logText();
    ASSERT_LT(unity, 0.5);  // room for twice the level

    // The parameter list, then a value above the range: clamped to 1, a
    // gain of 2.
    auto params = engine.request(Json::parse(R"({"cmd":"vst.params","channel":"mic","filter":"fx"})"));
    ASSERT_TRUE(params);
    EXPECT_TRUE(params->get("ok").asBool(false)) << params->dump();
    ASSERT_EQ(params->get("params").items().size(), 1u) << params->dump();
    const Json& p = params->get("params").items()[0];
    EXPECT_EQ(p.get("id").asInt(-1), MIVORA_TP_GAIN_PARAM);
    EXPECT_EQ(p.get("title").asString(), "Gain");
    // The gain is twice the parameter's value, so the default of 0.5 lets the tone through
    // unchanged.
    EXPECT_DOUBLE_EQ(p.get("value").asNumber(-1), 0.5);
    EXPECT_FALSE(params->get("editor").asBool(true));

    // The 7 has to equal MIVORA_TP_GAIN_PARAM, since the raw JSON text can't take in the macro.
    auto set = engine.request(Json::parse(R"({"cmd":"vst.param","channel":"mic","filter":"fx","param":7,"value":1.5})"));
    ASSERT_TRUE(set);
    EXPECT_TRUE(set->get("ok").asBool(false)) << set->dump();
    // Asked again rather than read from the reply to the edit, so this is the value the plug-in
    // now reports.
    params = engine.request(Json::parse(R"({"cmd":"vst.params","channel":"mic","filter":"fx"})"));
    EXPECT_DOUBLE_EQ(params->get("params").items()[0].get("value").asNumber(-1), 1.0);
    EXPECT_NEAR(micPeak(engine), unity * 2, unity * 0.2);

    // A quarter: half the level; the edit is saved once the processor has it.
    engine.request(Json::parse(R"({"cmd":"vst.param","channel":"mic","filter":"fx","param":7,"value":0.25})"));
    // The edit to 1 may bring a state event of its own, so the wait decodes each state and goes by
    // the value 0.25.
    auto saved = engine.waitFor(
        [](const Json& j) {
            return j.get("ev").asString() == "vst.state" && std::fabs(floatOfState(j.get("state").asString()) - 0.25f) < 1e-6;
        },
        5000);
    ASSERT_TRUE(saved) << engine.logText();
    EXPECT_EQ(saved->get("channel").asString(), "mic");
    EXPECT_EQ(saved->get("filter").asString(), "fx");
    // Kept for the echo step below, which needs the exact text the engine sent out.
    const std::string quarter = saved->get("state").asString();
    EXPECT_NEAR(micPeak(engine), unity * 0.5, unity * 0.1);

    // Below the range: 0, silence.
    engine.request(Json::parse(R"({"cmd":"vst.param","channel":"mic","filter":"fx","param":7,"value":-3})"));
    // The level is held against two per cent of unity, which is far from the half it had just
    // before.
    EXPECT_LT(micPeak(engine), unity * 0.02);

    // The quarter's state again is the echo of the save before the last:
    // nothing is restored. Another state is, without a reload (no second
    // "ready" line).
    engine.send(channelsWith(bundle("gain"), MIVORA_TP_GAIN, quarter));
    // Had the quarter been restored, the level would be back at half of unity instead of near
    // silence.
    EXPECT_LT(micPeak(engine), unity * 0.02);
    // The engine has not saved this value before, so it can't pass for an echo. It gives a gain of
    // 2 * 0.375 = 0.75.
    engine.send(channelsWith(bundle("gain"), MIVORA_TP_GAIN, stateOf(0.375f)));
    EXPECT_NEAR(micPeak(engine), unity * 0.75, unity * 0.1);
    std::string log = engine.logText();
    // The inner search finds the first "ready (" and the outer one starts a character later, so
    // npos means the line stands there once.
    EXPECT_EQ(log.find("ready (", log.find("ready (") + 1), std::string::npos) << log;
}

TEST_F(VstE2E, StateGivenAtLoadIsApplied) {
    ASSERT_TRUE(start());
    // 0.25 as the plug-in's state: gain 0.5.
    const std::string state = stateOf(0.25f);
    engine.send(channelsWith(bundle("gain"), MIVORA_TP_GAIN, state));
    ASSERT_TRUE(waitFilter(engine, [](const Json& f) { return f.get("status").asString() == "ready"; }, 20000));
    // The first values read after "ready" must already show the given state and not the default of
    // 0.5.
    auto params = engine.request(Json::parse(R"({"cmd":"vst.params","channel":"mic","filter":"fx"})"));
    ASSERT_TRUE(params);
    EXPECT_DOUBLE_EQ(params->get("params").items()[0].get("value").asNumber(-1), 0.25) << params->dump();
}

TEST_F(VstE2E, FaultingPluginsAreSwitchedOffAndTheChannelSoundsOn) {
    struct Case {
        const char* name;
        int kind;
        const char* code;
    };
    // Each case starts an engine of its own, so the second begins without traces of the first
    // fault and each exit code can be checked. The fixture's engine stays unstarted here.
    for (const Case& c : {Case{"crash", MIVORA_TP_CRASH, "0xC0000005"}, Case{"throw", MIVORA_TP_THROW, "0xE06D7363"}}) {
        SCOPED_TRACE(c.name);
        EngineProcess e;
        EngineProcess::Options o;
        o.env = {server.env()};
        ASSERT_FALSE(e.startReady(o).isNull());
        e.send(channelsWith(bundle(c.name), c.kind));
        auto failed = waitFilter(e, [](const Json& f) { return f.get("status").asString() == "error"; }, 20000);
        ASSERT_TRUE(failed) << e.logText();
        EXPECT_EQ(failed->get("error").asString(), "توقفت الإضافة أثناء المعالجة فأُوقفت");
        EXPECT_TRUE(e.waitForLog(std::string("faulted in process (") + c.code + "), switched off", 10000)) << e.logText();
        // The sound passes through unprocessed, and the engine answers.
        EXPECT_GT(micPeak(e), 0.05);
        auto hello = e.request(Json::parse(R"({"cmd":"hello"})"));
        EXPECT_TRUE(hello);
        auto params = e.request(Json::parse(R"({"cmd":"vst.params","channel":"mic","filter":"fx"})"));
        ASSERT_TRUE(params);
        // The refusal carries the same text as the filter's stats, so both ways of asking tell the
        // user the same thing.
        EXPECT_FALSE(params->get("ok").asBool(true));
        EXPECT_EQ(params->get("error").asString(), "توقفت الإضافة أثناء المعالجة فأُوقفت");
        e.send(Json::parse(R"({"cmd":"quit"})"));
        // A plug-in that was switched off must not spoil the ending: the engine still has to exit
        // with 0.
        EXPECT_EQ(e.waitExit(30000), 0);
    }
}

TEST_F(VstE2E, LoadFailuresReportTheirText) {
    ASSERT_TRUE(start());
    struct Case {
        std::string path, cid, error;
    };
    // Each row fails for a reason of its own or by another route to the same text. "1234" is not
    // the 32 hex digits of a class id, while the editor's id is well formed but not in the gain
    // bundle. A relative path, a path with a line break after it and an absent one all end as
    // "module not found".
    const Case cases[] = {
        {bundle("instrument"), cidOf(MIVORA_TP_INSTRUMENT), "الإضافة لا تقبل صوتًا داخلًا (ليست مؤثرًا)"},
        {bundle("gain"), "1234", "معرّف الإضافة غير صالح"},
        {bundle("gain"), cidOf(MIVORA_TP_EDITOR), "الإضافة غير موجودة في الملف"},
        {"relative/x.vst3", cidOf(MIVORA_TP_GAIN), "تعذر تحميل الإضافة: module not found"},
        {bundle("gain") + "\n", cidOf(MIVORA_TP_GAIN), "تعذر تحميل الإضافة: module not found"},
        {bundle("loadcrash"), cidOf(MIVORA_TP_LOADCRASH), "توقفت الإضافة أثناء التحميل"},
        {"/nonexistent/x.vst3", cidOf(MIVORA_TP_GAIN), "تعذر تحميل الإضافة: module not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // All cases use the same channel and filter in one engine, so each command also has to
        // replace what the failed one before it left.
        engine.send(channelsWithCid(c.path, c.cid));
        auto f = waitFilter(engine, [&](const Json& f) { return f.get("error").asString() == c.error; }, 10000);
        EXPECT_TRUE(f) << engine.logText();
    }
    // The crash while loading is caught and logged with its code; the stats text alone does not
    // carry it.
    EXPECT_NE(engine.logText().find("faulted while loading (0xC0000005)"), std::string::npos);
    // The plug-in thread lives on: a mono-input effect loads, with one input
    // channel.
    engine.send(channelsWith(bundle("mono"), MIVORA_TP_MONO));
    ASSERT_TRUE(waitFilter(engine, [](const Json& f) { return f.get("status").asString() == "ready"; }, 10000));
    EXPECT_NE(engine.logText().find("1 in / 2 out"), std::string::npos);
    EXPECT_GT(micPeak(engine), 0.05);
}

TEST_F(VstE2E, HangingPluginAnswersDidNotAnswerAndTheEngineMixesOn) {
    ASSERT_TRUE(start());
    engine.send(channelsWith(bundle("hang"), MIVORA_TP_HANG));
    // The load hangs, so "loading" is as far as this filter gets and there is no "ready" to wait
    // for.
    auto loading = waitFilter(engine, [](const Json& f) { return f.get("status").asString() == "loading"; }, 10000);
    ASSERT_TRUE(loading);
    // The wait is long because the engine first has to give up on the plug-in. What is checked is
    // its own error reply, not a missing one.
    auto params = engine.request(Json::parse(R"({"cmd":"vst.params","channel":"mic","filter":"fx"})"), 15000);
    ASSERT_TRUE(params);
    EXPECT_FALSE(params->get("ok").asBool(true));
    EXPECT_EQ(params->get("error").asString(), "الإضافة لم تستجب");
    // Commands that need a ready plug-in say it is not.
    for (const char* cmd : {R"({"cmd":"vst.editor","channel":"mic","filter":"fx"})",
                            R"({"cmd":"vst.param","channel":"mic","filter":"fx","param":7,"value":1})"}) {
        auto r = engine.request(Json::parse(cmd));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->get("error").asString(), "الإضافة غير جاهزة");
    }
    // Loading never ends: the sound passes through.
    EXPECT_GT(micPeak(engine), 0.05);
    // The plug-in thread is still stuck in the load, so the engine has to leave it behind to end
    // with 0 in time.
    engine.send(Json::parse(R"({"cmd":"quit"})"));
    EXPECT_EQ(engine.waitExit(20000), 0);
}

TEST_F(VstE2E, AnExceptionFromAPluginCallIsAnsweredByTheWorker) {
    ASSERT_TRUE(start());
    engine.send(channelsWith(bundle("paramthrow"), MIVORA_TP_PARAMTHROW));
    // This plug-in loads without trouble; the exception comes when its parameters are asked for.
    ASSERT_TRUE(waitFilter(engine, [](const Json& f) { return f.get("status").asString() == "ready"; }, 20000));
    auto params = engine.request(Json::parse(R"({"cmd":"vst.params","channel":"mic","filter":"fx"})"));
    ASSERT_TRUE(params) << engine.logText();
    EXPECT_FALSE(params->get("ok").asBool(true));
    // The same text as for a plug-in that hangs: to the caller, an exception is also a call
    // without an answer.
    EXPECT_EQ(params->get("error").asString(), "الإضافة لم تستجب");
    EXPECT_TRUE(engine.request(Json::parse(R"({"cmd":"hello"})")));
    // The plug-in itself goes on processing.
    EXPECT_GT(micPeak(engine), 0.05);
}

TEST_F(VstE2E, UnknownVstCommandsAndMissingPlugins) {
    ASSERT_TRUE(start());
    // No channel has been set up in this test, so the commands further down name a channel and a
    // filter that do not exist.
    auto r = engine.request(Json::parse(R"({"cmd":"vst.nothing"})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get("error").asString(), "unknown command");
    r = engine.request(Json::parse(R"({"cmd":"vst.param","channel":"a","filter":"b","param":1,"value":0.5})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get("error").asString(), "لا توجد إضافة لهذا الفلتر");
    r = engine.request(Json::parse(R"({"cmd":"vst.editor","channel":"a","filter":"b"})"));
    EXPECT_EQ(r->get("error").asString(), "لا توجد إضافة لهذا الفلتر");
}

TEST_F(VstE2E, EditorOpensAnXWindowAndClosesWithState) {
    XvfbServer xvfb;
    ASSERT_TRUE(xvfb.ok());
    // The virtual display has to be up before this, because the engine learns of it through its
    // environment at the start.
    ASSERT_TRUE(start({xvfb.env()}));
    engine.send(channelsWith(bundle("editor"), MIVORA_TP_EDITOR));
    ASSERT_TRUE(waitFilter(engine, [](const Json& f) { return f.get("status").asString() == "ready"; }, 20000));
    auto params = engine.request(Json::parse(R"({"cmd":"vst.params","channel":"mic","filter":"fx"})"));
    EXPECT_TRUE(params->get("editor").asBool(false));
    // The processor's meter reaches the controller through the idle tick.
    double meter = 0;
    // Up to fifty tries with 50 ms between them, as the meter needs processed sound and then an
    // idle tick before the controller shows it. The loop ends with the first reading of at least
    // 0.05.
    for (int i = 0; i < 50 && meter < 0.05; ++i) {
        params = engine.request(Json::parse(R"({"cmd":"vst.params","channel":"mic","filter":"fx"})"));
        for (const Json& p : params->get("params").items())
            if (p.get("id").asInt(-1) == MIVORA_TP_METER_PARAM) {
                meter = p.get("value").asNumber(0);
                EXPECT_TRUE(p.get("readOnly").asBool(false));
            }
        if (meter < 0.05) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GT(meter, 0.05) << params->dump();

    auto open = engine.request(Json::parse(R"({"cmd":"vst.editor","channel":"mic","filter":"fx","open":true})"), 20000);
    ASSERT_TRUE(open);
    EXPECT_TRUE(open->get("ok").asBool(false)) << open->dump() << engine.logText();
    // The event comes before the reply.
    std::optional<Json> opened;
    // The history is searched because the event has already gone by when the reply is in. If
    // several were there, the last would be kept.
    for (const Json& j : engine.history())
        if (j.get("ev").asString() == "vst.editor") opened = j;
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->get("open").asBool(false));
    // X window ids have at most 32 bits, so carrying one as a JSON number of type double loses
    // nothing.
    const auto window = static_cast<unsigned long>(opened->get("hwnd").asNumber(0));
    XClient x(xvfb.display());
    ASSERT_TRUE(x.ok());
    EXPECT_TRUE(x.exists(window));
    EXPECT_EQ(x.title(window), "Test Editor — Mivora Studio");
    // The view's own window inside it; the view asked its frame for a
    // larger size, and the window followed.
    EXPECT_TRUE(x.waitGeometry(
        window,
        [](const XClient::Geometry& g) {
            return g.box.w == MIVORA_TP_EDITOR_RESIZED_W && g.box.h == MIVORA_TP_EDITOR_RESIZED_H;
        },
        5000));
    // Fatal, because the painting check below needs the view's window to be there.
    ASSERT_EQ(x.children(window).size(), 1u);
    // The view repaints when its display descriptor, watched by the host's
    // run loop, brings an Expose.
    auto painted = [&] {
        XClient::Image img = x.capture(window);
        // A capture that is too small counts as not painted yet, and the centre pixel is not
        // looked at.
        if (img.w < 10 || img.h < 10) return false;
        const uint8_t* px = img.at(img.w / 2, img.h / 2);
        return px[0] == 0x99 && px[1] == 0xCC && px[2] == 0x33;
    };
    bool seen = false;
    // The assignment in the condition is intended: it stores the result for the check below and
    // ends the loop once the colour is there. A hundred tries at 20 ms allow about two seconds.
    for (int i = 0; i < 100 && !(seen = painted()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(seen);

    // Open again: raised, no second event.
    open = engine.request(Json::parse(R"({"cmd":"vst.editor","channel":"mic","filter":"fx","open":true})"), 20000);
    EXPECT_TRUE(open->get("ok").asBool(false));

    // The close box: state saved, then the closed event.
    x.sendClose(window);
    auto state = engine.waitFor([](const Json& j) { return j.get("ev").asString() == "vst.state"; }, 5000);
    ASSERT_TRUE(state) << engine.logText();
    auto closed = engine.waitFor([](const Json& j) { return j.get("ev").asString() == "vst.editor"; }, 5000);
    ASSERT_TRUE(closed);
    EXPECT_FALSE(closed->get("open").asBool(true));
    // The closed event leaves the window id out, so a receiver can't go on using one that is about
    // to vanish.
    EXPECT_FALSE(closed->has("hwnd"));
    // The event may arrive before the X server has dropped the window, so its end is polled for up
    // to about a second.
    for (int i = 0; i < 50 && x.exists(window); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(x.exists(window));
    int editorEvents = 0;
    for (const Json& j : engine.history())
        if (j.get("ev").asString() == "vst.editor") ++editorEvents;
    // One for opening and one for closing; a third would mean that opening again had sent an event
    // as well.
    EXPECT_EQ(editorEvents, 2);

    // Closing with no window: ok, no event.
    auto close = engine.request(Json::parse(R"({"cmd":"vst.editor","channel":"mic","filter":"fx","open":false})"));
    EXPECT_TRUE(close->get("ok").asBool(false));
}

TEST_F(VstE2E, EditorWithoutADisplayCannotOpenItsWindow) {
    // The empty value keeps the engine off any desktop the tests themselves run under.
    ASSERT_TRUE(start({"DISPLAY="}));
    engine.send(channelsWith(bundle("editor"), MIVORA_TP_EDITOR));
    ASSERT_TRUE(waitFilter(engine, [](const Json& f) { return f.get("status").asString() == "ready"; }, 20000));
    // Without an "open" key the command counts as a wish to open.
    auto open = engine.request(Json::parse(R"({"cmd":"vst.editor","channel":"mic","filter":"fx"})"), 20000);
    ASSERT_TRUE(open);
    EXPECT_FALSE(open->get("ok").asBool(true));
    EXPECT_EQ(open->get("error").asString(), "تعذر فتح النافذة");
    // A plug-in without an editor says so.
    engine.send(channelsWith(bundle("gain"), MIVORA_TP_GAIN));
    // The name is checked too: the editor plug-in was "ready" as well, and one of its stats events
    // would satisfy the status alone.
    ASSERT_TRUE(waitFilter(engine, [](const Json& f) { return f.get("name").asString() == "Test Gain" && f.get("status").asString() == "ready"; }, 20000));
    open = engine.request(Json::parse(R"({"cmd":"vst.editor","channel":"mic","filter":"fx"})"), 20000);
    EXPECT_EQ(open->get("error").asString(), "الإضافة بلا واجهة");
}

TEST_F(VstE2E, ScanListsEffectsReportsCrashesAndUsesItsCache) {
    TempDir dir;
    namespace fs = std::filesystem;
    fs::create_directories(dir.path() + "/plugins");
    // Copies, so that changing a file's time further down leaves the built bundles alone.
    for (const char* name : {"gain", "instrument", "scancrash"})
        fs::copy(bundle(name), dir.path() + "/plugins/mivora-test-" + std::string(name) + ".vst3",
                 fs::copy_options::recursive);
    // With the home folder moved, the user's own ~/.vst3 stays out of the scan.
    ASSERT_TRUE(start({"HOME=" + dir.path()}));
    // The same folder twice, once with a trailing slash: each module must still be scanned and
    // listed once, under a path without a doubled slash.
    Json scan = Json::object().set("cmd", "vst.scan").set("standard", false).set(
        "folders", Json::array().push(dir.path() + "/plugins").push(dir.path() + "/plugins/"));
    auto r = engine.request(scan, 30000);
    ASSERT_TRUE(r);
    // Three modules but one entry: the instrument is neither an effect nor an error, and the
    // crashing module goes to the errors.
    ASSERT_EQ(r->get("plugins").items().size(), 1u) << r->dump();
    const Json& p = r->get("plugins").items()[0];
    EXPECT_EQ(p.get("cid").asString(), cidOf(MIVORA_TP_GAIN));
    EXPECT_EQ(p.get("name").asString(), "Test Gain");
    EXPECT_EQ(p.get("vendor").asString(), "Mivora Test");
    EXPECT_EQ(p.get("sub").asString(), "Fx|Dynamics");
    EXPECT_EQ(p.get("path").asString(), dir.path() + "/plugins/mivora-test-gain.vst3");
    ASSERT_EQ(r->get("errors").items().size(), 1u) << r->dump();
    EXPECT_EQ(r->get("errors").items()[0].get("path").asString(), dir.path() + "/plugins/mivora-test-scancrash.vst3");
    EXPECT_EQ(r->get("errors").items()[0].get("error").asString(), "توقفت الإضافة أثناء الفحص");

    auto scans = [&] {
        std::string log = engine.logText();
        int n = 0;
        for (size_t at = log.find("vst scan: scanning"); at != std::string::npos; at = log.find("vst scan: scanning", at + 1)) ++n;
        return n;
    };
    // One log line for each module scanned, and three modules are in the folder.
    EXPECT_EQ(scans(), 3);
    // Cached: the same answer without a child.
    auto again = engine.request(scan, 30000);
    EXPECT_EQ(again->get("plugins").dump(), r->get("plugins").dump());
    // The crash is remembered too; otherwise the faulty module would be started again at each
    // scan.
    EXPECT_EQ(again->get("errors").dump(), r->get("errors").dump());
    EXPECT_EQ(scans(), 3);
    // A touched file inside one bundle: that bundle alone is scanned again.
    const std::string so = dir.path() + "/plugins/mivora-test-instrument.vst3/Contents/x86_64-linux/mivora-test-instrument.so";
    // The time of a file deep inside the bundle is moved, not that of the bundle folder, because a
    // bundle's stamp follows the newest file in it. Five seconds make the change clear even with
    // coarse file times.
    fs::last_write_time(so, fs::last_write_time(so) + std::chrono::seconds(5));
    engine.request(scan, 30000);
    EXPECT_EQ(scans(), 4);
    // "rescan" scans all; "standard" false without folders finds nothing.
    Json rescan = scan;
    rescan.set("rescan", true);
    engine.request(rescan, 30000);
    // The four so far and all three modules again, although no file has changed since.
    EXPECT_EQ(scans(), 7);
    auto none = engine.request(Json::parse(R"({"cmd":"vst.scan","standard":false})"), 30000);
    EXPECT_EQ(none->get("plugins").dump(), "[]");
    EXPECT_EQ(none->get("errors").dump(), "[]");
    // The standard folders include ~/.vst3.
    fs::create_directories(dir.path() + "/.vst3");
    fs::copy(bundle("gain"), dir.path() + "/.vst3/mivora-test-gain.vst3", fs::copy_options::recursive);
    // Leaving "standard" out counts as true, so the copy under the home folder is found without
    // naming any folder.
    auto standard = engine.request(Json::parse(R"({"cmd":"vst.scan"})"), 30000);
    ASSERT_GE(standard->get("plugins").items().size(), 1u) << standard->dump();
    EXPECT_EQ(standard->get("plugins").items()[0].get("path").asString(), dir.path() + "/.vst3/mivora-test-gain.vst3");
}
