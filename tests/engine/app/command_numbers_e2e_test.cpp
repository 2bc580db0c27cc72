// Every number of every command the engine routes, sent as NaN, as the
// infinities (bare, as the parser takes them, and as the texts "nan",
// "inf", "-inf") and as 1e300 / -1e300: the engine stays up, keeps its
// sizes and rates in range, and its program sound stays finite. The sound
// comes from a tone on a private PulseAudio server, through a channel with
// every built-in filter, while a recording runs.
#include "support/engine_process.h"
#include "support/media_probe.h"
#include "support/pulse_server.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const kValues[] = {"nan", "-nan", "inf", "-inf", "\"nan\"", "\"inf\"", "\"-inf\"", "1e300", "-1e300"};

std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// The channel's filter chain with settings that let the tone through; the
// parameter named by `bad` ("type.key") gets `value` (its text) first, so
// the engine reads that one.
std::string chain(const std::string& bad = "", const std::string& value = "") {
    struct Slot {
        const char* type;
        const char* params;
    } slots[] = {
        {"gain", R"("db":0)"},          {"gate", R"("open":-70,"close":-80)"},
        {"compressor", R"("ratio":4)"}, {"expander", R"("ratio":1)"},
        {"limiter", R"("threshold":0)"}, {"eq3", R"("low":0)"},
        {"highpass", R"("cutoff":20)"}, {"noise", R"("mix":0)"},
    };
    std::string out = "[";
    for (const Slot& s : slots) {
        std::string params = s.params;
        const std::string prefix = std::string(s.type) + ".";
        if (bad.compare(0, prefix.size(), prefix) == 0)
            params = "\"" + bad.substr(prefix.size()) + "\":" + value + "," + params;
        out += std::string(out.size() > 1 ? "," : "") + R"({"id":")" + s.type + R"(","type":")" + s.type +
               R"(","params":{)" + params + "}}";
    }
    return out + "]";
}

const char* const kMic = R"("id":"mic","kind":"input","device":"mivora_tone")";

class CommandNumbersE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pulse.ok()) << pulse.error();
        EngineProcess::Options o;
        o.env = {pulse.env(), "MIVORA_STUDIO_DATA=" + dir.path()};
        ASSERT_FALSE(engine.startReady(o).isNull());
        engine.sendRaw(R"({"cmd":"scene.set","sources":[{"id":"bg","type":"color","rect":{"x":0,"y":0,"w":1280,"h":720},"config":{"color":"#2060c0"}},{"id":"t","type":"text","rect":{"x":10,"y":10,"w":300,"h":100},"config":{"text":"نص"}}]})"
                       "\n");
        engine.sendRaw(std::string(R"({"cmd":"audio.channels","channels":[{)") + kMic + R"(,"filters":)" + chain() +
                       "}]}\n");
    }

    // Sends a line with an id and waits for its reply (any render command
    // with a reply also tells that every command before it has run).
    std::optional<Json> ask(const std::string& json, int timeoutMs = 10000) {
        const int id = ++nextId;
        engine.sendRaw("{\"id\":" + std::to_string(id) + "," + json.substr(1) + "\n");
        return engine.waitFor(
            [&](const Json& j) { return j.get("ev").asString() == "reply" && j.get("id").asInt(0) == id; },
            timeoutMs);
    }
    bool barrier() { return ask(R"({"cmd":"debug.stall","ms":0})").has_value(); }
    bool alive() { return ask(R"({"cmd":"hello"})").has_value(); }

    // The next "levels" event whose tone channel reads at least `floor` on
    // both sides (a NaN is written as 0, so it never passes).
    bool toneHeard(double floor, int timeoutMs) {
        return engine
            .waitFor(
                [&](const Json& j) {
                    const Json& mic = j.get("ch").get("mic");
                    return j.get("ev").asString() == "levels" && mic.items().size() == 2 &&
                           mic.items()[0].asNumber(0) >= floor && mic.items()[1].asNumber(0) >= floor;
                },
                timeoutMs)
            .has_value();
    }

    PulseServer pulse;
    TempDir dir;
    EngineProcess engine;
    int nextId = 5000;
};

}  // namespace

TEST_F(CommandNumbersE2E, EveryNumberOfEveryCommandStaysFiniteAndInRange) {
    // The tone through the whole chain, as heard before anything bad.
    double baseline = 0;
    ASSERT_TRUE(engine.waitFor(
        [&](const Json& j) {
            const Json& mic = j.get("ch").get("mic");
            if (j.get("ev").asString() != "levels" || mic.items().size() != 2) return false;
            baseline = mic.items()[0].asNumber(0);
            return baseline > 0.02;
        },
        15000))
        << engine.logText();

    // A small canvas at 60 frames a second: commands wait less for a frame.
    ASSERT_TRUE(ask(R"({"cmd":"canvas.set","w":640,"h":360,"fps":60})"));

    // The sound side runs under a recording, whose bitrate is the one that
    // overflowed when doubled.
    const std::string take = dir.file("take.mkv");
    engine.sendRaw(R"({"cmd":"record.start","container":"mkv","kbps":-2147483648,"path":")" + take + "\"}\n");
    ASSERT_TRUE(engine.waitFor(
        [](const Json& j) { return j.get("ev").asString() == "record.state" && j.get("state").asString() == "recording"; },
        20000))
        << engine.logText();

    // Audio: each field in both channel commands, then the field set right
    // again; the tone must come back (a NaN kept in a filter's memory or a
    // delay line never would).
    std::vector<std::string> fields = {"volume", "balance", "syncMs", "monitor"};
    for (const char* p : {"gain.db", "gate.open", "gate.close", "gate.attack", "gate.release", "gate.hold",
                          "compressor.ratio", "compressor.threshold", "compressor.attack", "compressor.release",
                          "compressor.output", "expander.ratio", "expander.threshold", "expander.attack",
                          "expander.release", "expander.output", "limiter.threshold", "limiter.release", "eq3.low",
                          "eq3.mid", "eq3.high", "highpass.cutoff", "noise.mix"})
        fields.push_back(p);
    const std::string restore = std::string(R"({"cmd":"audio.channel","id":"mic","volume":1,"balance":0,)") +
                                R"("syncMs":0,"monitor":0,"filters":)" + chain() + "}";
    for (const std::string& field : fields) {
        SCOPED_TRACE(field);
        const bool filter = field.find('.') != std::string::npos;
        for (const char* v : kValues) {
            const std::string setting = filter ? "\"filters\":" + chain(field, v) : "\"" + field + "\":" + v;
            engine.sendRaw(std::string(R"({"cmd":"audio.channel","id":"mic",)") + setting + "}\n");
            engine.sendRaw(std::string(R"({"cmd":"audio.channels","channels":[{)") + kMic + "," + setting + "}]}\n");
            // Both have run once the barrier answers; the mixer (5 ms wakes)
            // then gets a few blocks with the value before the next one.
            ASSERT_TRUE(barrier()) << engine.logText();
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
        engine.sendRaw(restore + "\n");
        ASSERT_TRUE(barrier()) << engine.logText();
        EXPECT_TRUE(toneHeard(baseline * 0.3, 5000)) << engine.logText();
    }

    // Pictures: every number of the scene, of a source's rectangle, of the
    // filters and of a text source, and a transition's length.
    const char* sceneRows[] = {
        R"({"cmd":"scene.set","sources":[{"id":"bg","type":"color","rect":{"x":@,"y":@,"w":@,"h":@},"opacity":@,"crop":{"l":@,"t":@,"r":@,"b":@},"config":{"color":"#2060c0"}}]})",
        R"({"cmd":"scene.set","sources":[{"id":"bg","type":"color","filters":[{"type":"sharpen","params":{"amount":@}},{"type":"crop","params":{"l":@,"t":@,"r":@,"b":@}},{"type":"color","params":{"gamma":@,"contrast":@,"brightness":@,"saturation":@,"hue":@,"opacity":@}},{"type":"chroma","params":{"similarity":@,"smoothness":@,"spill":@}},{"type":"colorkey","params":{"similarity":@,"smoothness":@,"spill":@}},{"type":"luma","params":{"max":@,"min":@,"smooth":@}}],"config":{"color":"#2060c0"}}]})",
        R"({"cmd":"scene.set","sources":[{"id":"t","type":"text","rect":{"x":0,"y":0,"w":200,"h":80},"config":{"text":"نص","size":@,"opacity":@,"outlineSize":@,"outline":true,"bgOpacity":@,"background":true,"wrapWidth":@}}]})",
        R"({"cmd":"scene.set","transition":{"type":"fade","durationMs":@},"sources":[{"id":"bg","type":"color","rect":{"x":0,"y":0,"w":1280,"h":720},"config":{"color":"#102030"}}]})",
        R"({"cmd":"source.rect","id":"bg","rect":{"x":@,"y":@,"w":@,"h":@}})",
        R"({"cmd":"snapshot","w":@,"h":@,"path":"@PATH"})",
        R"({"cmd":"debug.stall","thread":"none","ms":@})",
        R"({"cmd":"debug.encodeFile","w":@,"h":@,"fps":@,"kbps":@,"in":"","out":""})",
    };
    for (const char* row : sceneRows) {
        for (const char* v : kValues) {
            SCOPED_TRACE(std::string(row) + " with " + v);
            const std::string cmd = replaceAll(replaceAll(row, "@PATH", dir.file("shot.png")), "@", v);
            if (cmd.find("source.rect") != std::string::npos)
                engine.sendRaw(cmd + "\n");  // no reply
            else
                ASSERT_TRUE(ask(cmd)) << engine.logText();
        }
        ASSERT_TRUE(alive()) << engine.logText();
    }
    auto shot = ask(R"({"cmd":"snapshot","path":")" + dir.file("after.png") + "\"}");
    ASSERT_TRUE(shot);
    EXPECT_TRUE(shot->get("ok").asBool(false));

    // The recording ends as it should, with a finite, sounding tone.
    engine.sendRaw("{\"cmd\":\"record.stop\"}\n");
    // Every state the recording went through, from the whole history: an
    // error while the bad values ran counts too.
    std::optional<Json> end;
    for (int i = 0; i < 300 && !end; ++i) {
        for (const Json& j : engine.history()) {
            if (j.get("ev").asString() != "record.state") continue;
            const std::string state = j.get("state").asString();
            if (state == "stopped" || state == "error") {
                end = j;
                break;
            }
        }
        if (!end) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(end) << engine.logText();
    ASSERT_EQ(end->get("state").asString(), "stopped") << end->dump();
    EXPECT_EQ(end->get("exitCode").asInt(-1), 0) << end->dump();
    ASSERT_TRUE(engine.waitFor(
        [](const Json& j) { return j.get("ev").asString() == "record.state" && j.get("state").asString() == "stopped"; },
        30000));
    std::vector<float> sound = decodeMono(take, 600);
    ASSERT_GT(sound.size(), 48000u);
    size_t loud = 0;
    for (float s : sound) {
        ASSERT_TRUE(std::isfinite(s));
        loud += std::fabs(s) > 0.01f;
    }
    EXPECT_GT(loud, sound.size() / 4);
    EXPECT_GT(tonePower(sound, 440), 100 * tonePower(sound, 1234));

    // Sizes and rates: every answer of "canvas.set" is inside its ranges.
    for (const char* v : kValues) {
        SCOPED_TRACE(v);
        const std::string n = v;
        auto reply = ask(R"({"cmd":"canvas.set","w":)" + n + R"(,"h":)" + n + R"(,"fps":)" + n + R"(,"outW":)" + n +
                         R"(,"outH":)" + n + "}");
        ASSERT_TRUE(reply) << engine.logText();
        ASSERT_TRUE(reply->get("ok").asBool(false)) << reply->dump();
        const int w = reply->get("w").asInt(0), h = reply->get("h").asInt(0);
        EXPECT_TRUE(w >= 320 && w <= 3840 && w % 2 == 0) << reply->dump();
        EXPECT_TRUE(h >= 240 && h <= 3840 && h % 2 == 0) << reply->dump();
        EXPECT_TRUE(reply->get("fps").asInt(0) >= 10 && reply->get("fps").asInt(0) <= 60) << reply->dump();
        EXPECT_TRUE(reply->get("outW").asInt(0) >= 160 && reply->get("outW").asInt(0) <= w) << reply->dump();
        EXPECT_TRUE(reply->get("outH").asInt(0) >= 120 && reply->get("outH").asInt(0) <= h) << reply->dump();
    }
    ASSERT_TRUE(ask(R"({"cmd":"canvas.set","w":640,"h":360,"fps":30})"));

    // Bitrates: each recording and stream start hands ffmpeg a bitrate in
    // range, and the recording runs.
    const std::regex bitrate(" -b:v (-?[0-9]+)k");
    for (const char* v : kValues) {
        SCOPED_TRACE(v);
        const size_t logBefore = engine.logText().size();
        engine.sendRaw(std::string(R"({"cmd":"record.start","container":"mkv","kbps":)") + v + R"(,"path":")" +
                       dir.file("k.mkv") + "\"}\n");
        ASSERT_TRUE(engine.waitFor(
            [](const Json& j) {
                return j.get("ev").asString() == "record.state" && j.get("state").asString() == "recording";
            },
            20000))
            << engine.logText();
        engine.sendRaw("{\"cmd\":\"record.stop\"}\n");
        ASSERT_TRUE(engine.waitFor(
            [](const Json& j) {
                return j.get("ev").asString() == "record.state" && j.get("state").asString() == "stopped";
            },
            20000))
            << engine.logText();
        const std::string log = engine.logText().substr(logBefore);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(log, m, bitrate)) << log;
        const long kbps = std::stol(m[1]);
        EXPECT_TRUE(kbps >= 100 && kbps <= 200000) << kbps;
    }
    // A stream's bitrate is read the same way; its destination is refused
    // before ffmpeg starts, but the engine goes on.
    for (const char* v : kValues) {
        engine.sendRaw(std::string(R"({"cmd":"stream.start","url":"nowhere","kbps":)") + v + "}\n");
        engine.sendRaw("{\"cmd\":\"stream.stop\"}\n");
    }
    EXPECT_TRUE(alive()) << engine.logText();
    EXPECT_EQ(engine.logText().find("terminate called"), std::string::npos);
}
