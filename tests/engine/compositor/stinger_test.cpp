// The stinger transition on a fake clock with a fake decoder: the record is
// made by "scene.set", its times are moved to 0, and frames are rendered at
// due times the test picks.
#include "compositor/compositor.h"
#include "support/fake_alert_player.h"
#include "support/fake_services.h"
#include "support/gpu_context.h"

#include <gtest/gtest.h>

namespace {

// Each test makes a red-to-blue stinger transition, feeds decoded frames into the fake player's
// script, then steps the clock with renderAt() and reads back the canvas, the events and the audio
// calls. The script is the test's handle on the decoder: until it holds a frame the transition
// stays in its loading phase. The stinger's own timeline starts at the frame that first finds it
// ready, not when the scene was applied. Times given to renderAt() must go forward, because one
// compositor is used throughout a test.
constexpr int W = 320, H = 180;

// Converts milliseconds to 100-nanosecond ticks, so ms(1500) is 15,000,000.
int64_t ms(double v) { return static_cast<int64_t>(v * 10000.0); }

struct Pixel {
    int r, g, b;
};

class StingerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, but TearDown() still runs.
        ASSERT_TRUE(ensureTestGpu());
        // The size must be set before createTargets(), and at() reads back into a buffer of
        // exactly W * H * 4 bytes.
        compositor.canvas().width = W;
        compositor.canvas().height = H;
        ASSERT_TRUE(compositor.createTargets());
    }
    void TearDown() override { compositor.shutDown(); }

    static Json colorScene(const char* id, const char* color) {
        Json src = Json::object()
                       .set("id", id)
                       .set("type", "color")
                       .set("rect", Json::object().set("x", 0).set("y", 0).set("w", W).set("h", H))
                       .set("config", Json::object().set("color", color));
        return Json::object().set("cmd", "scene.set").set("sources", Json::array().push(src));
    }
    // Red scene, then blue behind the stinger; the transition starts at 0.
    FakeAlertScript& redToBlue(const char* stinger) {
        compositor.applyScene(colorScene("a", "#ff0000"));
        Json cmd = colorScene("b", "#0000ff");
        cmd.set("transition", Json::object().set("type", "stinger").set("stinger", Json::parse(stinger)));
        compositor.applyScene(cmd);
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        EXPECT_TRUE(scene.transition && scene.transition->stinger);
        scene.transition->startTicks = 0;
        // Set together with startTicks so that the deadline is 1.5 s after the start on the fake
        // clock.
        scene.transition->stinger->readyDeadline = ms(1500);
        // Drops what applying the two scenes reported, so tests count only events from rendering.
        events.clear();
        return *players.scripts.back();
    }
    // Renders at `t` ms; whether the transition still runs.
    bool renderAt(double t) {
        // The frame number goes up before use, so the first frame is 1 and no number repeats
        // within a test.
        compositor.renderFrame(ms(t), ++frame, true);
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        return scene.transition != nullptr;
    }
    Pixel at(int x, int y) {
        std::vector<uint8_t> px(static_cast<size_t>(W) * H * 4);
        EXPECT_TRUE(readTexturePixels(compositor.targets().canvas, px.data()));
        // Rows are tightly packed at 4 bytes a pixel: (160, 90) is at (90 * 320 + 160) * 4 =
        // 115840.
        const uint8_t* p = px.data() + (static_cast<size_t>(y) * W + x) * 4;
        return {p[0], p[1], p[2]};
    }
    void expectPixel(Pixel got, Pixel want, const std::string& where) {
        EXPECT_NEAR(got.r, want.r, 2) << where;
        EXPECT_NEAR(got.g, want.g, 2) << where;
        EXPECT_NEAR(got.b, want.b, 2) << where;
    }

    CollectingEvents events;
    RecordingAudio audio;
    FakeAlertPlayers players;
    // Declared after the fakes it is built from, so it is destroyed before them.
    Compositor compositor{events, audio, players.factory()};
    Scene& scene = compositor.scene();
    uint32_t frame = 0;
};

constexpr Pixel kRed{255, 0, 0}, kBlue{0, 0, 255}, kGreen{0, 255, 0};
// In memory, low byte first, this is 00 FF 00 FF: opaque green in B G R A order.
constexpr uint32_t kGreenBgra = 0xFF00FF00u;

TEST_F(StingerTest, NotReadyWithinOneAndAHalfSecondsIsACutWithoutAnEvent) {
    FakeAlertScript& s = redToBlue(R"({"video":"/s.mp4","audio":"/s.wav"})");
    EXPECT_EQ(s.video, "/s.mp4");
    EXPECT_EQ(s.audio, "/s.wav");
    EXPECT_FALSE(s.primed);
    ASSERT_TRUE(renderAt(0));
    expectPixel(at(160, 90), kRed, "loading");
    // The deadline itself still counts as loading; only a later frame cuts.
    ASSERT_TRUE(renderAt(1500));
    expectPixel(at(160, 90), kRed, "at the deadline");
    EXPECT_FALSE(renderAt(1510));
    expectPixel(at(160, 90), kBlue, "cut");
    EXPECT_TRUE(events.named("transition.ended").empty());
    // The script outlives its player, which is why it can still be read here.
    EXPECT_TRUE(s.destroyed);
    EXPECT_TRUE(audio.playedClips().empty());
}

TEST_F(StingerTest, AFailedPlayerIsACutAtOnce) {
    FakeAlertScript& s = redToBlue(R"({"video":"/missing.mp4"})");
    s.fail("تعذر فتح ملف الأليرت 0xFFFFFFFE");
    // The failure ends the wait at 10 ms, long before the 1500 ms deadline.
    EXPECT_FALSE(renderAt(10));
    expectPixel(at(160, 90), kBlue, "cut");
    EXPECT_TRUE(events.named("transition.ended").empty());
}

TEST_F(StingerTest, SwitchesAtItsPointPlaysItsSoundAndEndsAfterItsLastPicture) {
    FakeAlertScript& s = redToBlue(R"({"video":"/s.mp4","audio":"/s.wav","pointMs":300,"channel":"fx"})");
    s.sound = std::make_shared<PcmClip>();
    ASSERT_TRUE(renderAt(0));  // nothing decoded yet: loading
    ASSERT_TRUE(audio.playedClips().empty());
    // 4 x 4 green pictures at 0 and 500 ms, fitted into a centred 180 x 180.
    s.addFrame(0, 4, 4, kGreenBgra);
    s.addFrame(ms(500), 4, 4, kGreenBgra);
    // With decoding finished, the end follows from the last picture rather than from a duration.
    s.done = true;
    // The start moves to 100 ms, so the switch point falls at 100 + 300 = 400 and the last picture
    // at 100 + 500 = 600.
    ASSERT_TRUE(renderAt(100));  // ready: the stinger starts here
    auto clips = audio.playedClips();
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].owner, "__transition");
    EXPECT_EQ(clips[0].channel, "fx");
    EXPECT_EQ(clips[0].startQpc, ms(100));
    // The picture covers x from 70 to 250, so x = 160 samples the stinger and x = 20 the scene
    // behind it.
    expectPixel(at(160, 90), kGreen, "stinger picture");
    expectPixel(at(20, 90), kRed, "old scene beside it");
    ASSERT_TRUE(renderAt(399));
    expectPixel(at(20, 90), kRed, "before the point");
    ASSERT_TRUE(renderAt(400));
    expectPixel(at(20, 90), kBlue, "at the point");
    // 600 + 40 = 640 is still inside the last picture's time; 641 is past it.
    ASSERT_TRUE(renderAt(640));  // last picture at 500 ms shown for 40 ms
    EXPECT_TRUE(events.named("transition.ended").empty());
    EXPECT_FALSE(renderAt(641));
    // A stinger that played reports its end once, unlike the cuts above.
    EXPECT_EQ(events.named("transition.ended").size(), 1u);
    auto stopped = audio.stoppedOwners();
    ASSERT_FALSE(stopped.empty());
    EXPECT_EQ(stopped.back(), "__transition");
}

TEST_F(StingerTest, PointZeroShowsTheNewSceneFromTheFirstFrame) {
    // A negative point lies before the start, so it acts like zero and the first frame is already
    // past it.
    FakeAlertScript& s = redToBlue(R"({"video":"/s.mp4","pointMs":-50})");
    s.addFrame(0, 4, 4, kGreenBgra);
    ASSERT_TRUE(renderAt(0));
    expectPixel(at(20, 90), kBlue, "first frame");
}

TEST_F(StingerTest, AStalledDecoderEndsThreeSecondsAfterTheDuration) {
    FakeAlertScript& s = redToBlue(R"({"video":"/s.mp4"})");
    s.addFrame(0, 4, 4, kGreenBgra);
    s.durationMs = 200;  // never done
    ASSERT_TRUE(renderAt(0));
    // 200 ms of duration plus 3000 ms of grace gives 3200, which still runs.
    ASSERT_TRUE(renderAt(3200));
    EXPECT_FALSE(renderAt(3210));
    EXPECT_EQ(events.named("transition.ended").size(), 1u);
}

TEST_F(StingerTest, StackedAlphaLetsTheSceneShowThroughItsMask) {
    // The late point keeps the red scene behind the stinger for the whole test.
    FakeAlertScript& s = redToBlue(R"({"video":"/s.mp4","alpha":true,"pointMs":10000})");
    // 64 x 128: green colour on top; the mask opaque on the left half.
    VideoFrame f;
    f.width = 64;
    f.height = 128;
    // resize() zero-fills, so only green and alpha need writing below.
    f.pixels.resize(64 * 128 * 4);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 64; ++x) {
            uint8_t* p = f.pixels.data() + (y * 64 + x) * 4;
            p[3] = 255;
            if (y < 64)
                p[1] = 255;
            else
                p[1] = x < 32 ? 255 : 0;
        }
    s.frames.push_back(std::move(f));
    ASSERT_TRUE(renderAt(0));
    expectPixel(at(100, 90), kGreen, "opaque half");
    expectPixel(at(220, 90), kRed, "transparent half");
    expectPixel(at(20, 90), kRed, "beside it");
}

}  // namespace
