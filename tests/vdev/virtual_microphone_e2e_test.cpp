// The virtual microphone end to end: the real engine mixing a 440 Hz tone
// from a private PulseAudio server, the real mivora-vaudio reading the
// microphone's shared block into its source "Mivora Studio Microphone" on
// that server, and parec recording from that source.
#include "libs/common/clock.h"
#include "support/camera_reader.h"
#include "support/engine_process.h"
#include "support/media_probe.h"
#include "support/pulse_server.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
#include <thread>

using namespace vdev_e2e;

namespace {

struct Heard {
    float peak = 0;
    double crossingsPerSecond = 0;
};

// Left channel: peak and zero crossings per second.
Heard listen(const std::vector<float>& s) {
    Heard h;
    const size_t frames = s.size() / 2;
    int crossings = 0;
    for (size_t i = 0; i < frames; ++i) {
        h.peak = std::max(h.peak, std::fabs(s[2 * i]));
        if (i > 0 && (s[2 * i - 2] < 0) != (s[2 * i] < 0)) ++crossings;
    }
    if (frames) h.crossingsPerSecond = crossings * 48000.0 / double(frames);
    return h;
}

template <typename F>
bool eventually(F&& f, int timeoutMs) {
    const int64_t deadline = monotonicTicks() + int64_t(timeoutMs) * 10000;
    while (monotonicTicks() < deadline) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return f();
}

const char* kMicrophone = "mivora_studio_microphone";

// What the program wrote to its standard error so far.
std::string errorText(ChildProcess& child) {
    std::string text;
    char buf[4096];
    pollfd p{child.stderrFd(), POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
        const ssize_t r = read(child.stderrFd(), buf, sizeof buf);
        if (r <= 0) break;
        text.append(buf, static_cast<size_t>(r));
    }
    return text;
}

}  // namespace

TEST(VirtualMicrophoneE2E, TheMixedToneReachesTheMicrophoneSourceWhileTheCameraIsOn) {
    PulseServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    const std::string tag = processTag();
    const std::vector<std::string> env{server.env(), "MIVORA_VCAM_LOCAL=1", "MIVORA_VCAM_TAG=" + tag,
                                       "MIVORA_VAUDIO_TAG=" + tag};
    EngineProcess engine;
    EngineProcess::Options o;
    o.env = env;
    ASSERT_FALSE(engine.startReady(o).isNull());
    engine.send(splitScene());
    Json ch = Json::array();
    ch.push(Json::object().set("id", "tone").set("kind", "input").set("device", PulseServer::kToneSource));
    engine.send(Json::object().set("cmd", "audio.channels").set("channels", ch));

    SpawnOptions so;
    so.env = env;
    so.err = Stdio::Pipe;
    auto microphone = ChildProcess::spawn({MIVORA_VAUDIO_PATH}, so);
    ASSERT_TRUE(microphone);
    std::string sources;
    ASSERT_TRUE(eventually(
        [&] {
            // The feed's own monitor appears first; the source is the remap.
            return server.pactl({"list", "sources"}, &sources) &&
                   sources.find(std::string("Name: ") + kMicrophone + "\n") != std::string::npos;
        },
        10000))
        << errorText(*microphone);
    EXPECT_NE(sources.find("Description: Mivora Studio Microphone"), std::string::npos);

    // Camera off: the microphone plays silence at the real-time rate.
    const std::vector<float> before = server.record(kMicrophone, 0.4);
    EXPECT_GT(before.size(), 2u * 48000 * 3 / 10);
    EXPECT_LT(listen(before).peak, 1e-4f);

    // The camera on (and read, so the delay follows its pictures).
    engine.send(Json::object().set("cmd", "vcam.start"));
    ASSERT_TRUE(waitVcamState(engine, "on", 10000));
    CameraReader camera;
    ASSERT_TRUE(camera.start({"--raw", "--size", "640x360"}, env, true));

    const float expected = listen(server.record(PulseServer::kToneSource, 0.5)).peak;
    ASSERT_GT(expected, 0.05f);
    Heard heard;
    ASSERT_TRUE(eventually([&] { return (heard = listen(server.record(kMicrophone, 0.3))).peak > 0.05f; }, 15000))
        << engine.logText();
    heard = listen(server.record(kMicrophone, 1.0));
    EXPECT_NEAR(heard.peak, expected, expected * 0.12);
    EXPECT_NEAR(heard.crossingsPerSecond, 880, 880 * 0.05);

    auto stats = engine.waitFor(
        [](const Json& j) {
            const Json& v = j.get("vaudio");
            return j.get("ev").asString() == "stats" && v.get("reading").asBool(false) &&
                   v.get("readerBlocks").asInt(0) > 100;
        },
        5000);
    ASSERT_TRUE(stats);
    const Json& va = stats->get("vaudio");
    EXPECT_TRUE(va.get("active").asBool(false));
    EXPECT_TRUE(va.get("enabled").asBool(false));
    EXPECT_GT(va.get("blocks").asInt(0), 0);
    const int delay = va.get("delayMs").asInt(-1);
    EXPECT_GE(delay, 0);
    EXPECT_LE(delay, 1000);

    // An offset moves the published delay with the next picture.
    engine.send(Json::parse(R"({"cmd":"vaudio.set","offsetMs":300})"));
    auto moved = engine.waitFor(
        [&](const Json& j) {
            return j.get("ev").asString() == "stats" && j.get("vaudio").get("delayMs").asInt(0) >= delay + 250;
        },
        5000);
    EXPECT_TRUE(moved);
    engine.send(Json::parse(R"({"cmd":"vaudio.set","offsetMs":0})"));

    // Switched off: silence; on again: the tone.
    engine.send(Json::parse(R"({"cmd":"vaudio.set","enabled":false})"));
    EXPECT_TRUE(eventually([&] { return listen(server.record(kMicrophone, 0.3)).peak < 1e-4f; }, 5000));
    engine.send(Json::parse(R"({"cmd":"vaudio.set","enabled":true})"));
    EXPECT_TRUE(eventually([&] { return listen(server.record(kMicrophone, 0.3)).peak > 0.05f; }, 5000));

    // The camera off turns the microphone off at once.
    engine.send(Json::object().set("cmd", "vcam.stop"));
    ASSERT_TRUE(waitVcamState(engine, "off", 5000));
    EXPECT_TRUE(eventually([&] { return listen(server.record(kMicrophone, 0.3)).peak < 1e-4f; }, 5000));
    camera.stop();

    // The program's modules go with it.
    microphone->sendSignal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(microphone->wait(5000, &code));
    EXPECT_EQ(code, 0);
    server.pactl({"list", "short", "sources"}, &sources);
    EXPECT_EQ(sources.find(kMicrophone), std::string::npos);
}
