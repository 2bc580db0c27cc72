// The alerts runtime on a fake clock: frames are rendered at due times the
// test picks, with fake decoders (tests/support/fake_alert_player.h) whose
// pictures, end and failure the test decides.
#include "compositor/compositor.h"
#include "support/fake_alert_player.h"
#include "support/fake_services.h"
#include "support/gpu_context.h"

#include <gtest/gtest.h>

namespace {

// Drives the alerts runtime through a real compositor while the test supplies both clocks: frame
// due times in ticks and a wall clock in milliseconds. Commands go straight to alerts(), and
// playback moves on when a frame is rendered, so a test queues alerts first and then steps through
// frame times. Fake decoders are shaped by a script callback that must be set before the play or
// prime call it should affect. Results are read from the collected events, the recorded audio
// calls, the decoder scripts, the source's state and, in one test, the canvas pixels.
constexpr int W = 320, H = 180;

// Converts milliseconds to ticks of 100 ns, the unit of frame due times, picture stamps and clip
// start times here: ms(100) is 1,000,000.
int64_t ms(double v) { return static_cast<int64_t>(v * 10000.0); }

// Each test gets its own compositor, event list and decoder list, so script indexes such as
// scripts[0] count from the test's first decoder.
class AlertsRuntimeTest : public ::testing::Test {
protected:
    // The canvas size has to be set before createTargets, which builds the render targets. The
    // wall clock is replaced too, so latencies depend on wallMs and not on the time of the run.
    // "bg" is there as a source that exists but is not an alert widget.
    void SetUp() override {
        ASSERT_TRUE(ensureTestGpu());
        compositor.canvas().width = W;
        compositor.canvas().height = H;
        ASSERT_TRUE(compositor.createTargets());
        compositor.alerts().wallClockMs = [this] { return wallMs; };
        compositor.applyScene(Json::parse(R"({"sources":[
            {"id":"al","type":"mivora-alert","rect":{"x":0,"y":0,"w":320,"h":180},"config":{}},
            {"id":"bg","type":"color","rect":{"x":0,"y":0,"w":10,"h":10},"config":{}}]})"));
    }
    void TearDown() override { compositor.shutDown(); }

    // Sends one alert.play, to "al" unless the test names a source, and returns the last event it
    // caused, or an empty Json if there was none. It clears the events first, so anything a test
    // still needs from earlier frames must be read before the next play.
    Json play(Json cmd) {
        cmd.set("cmd", "alert.play");
        if (!cmd.has("source")) cmd.set("source", "al");
        events.clear();
        compositor.alerts().play(compositor.scene(), cmd);
        auto all = events.all();
        return all.empty() ? Json() : all.back();
    }
    // Renders one frame due at atMs. The frame number rises with each call, whatever time is
    // passed.
    void frameAt(double atMs) { compositor.renderFrame(ms(atMs), ++frame, true); }
    // Renders every 10 ms from `fromMs` to `toMs`.
    void runUntil(double fromMs, double toMs) {
        // The end time is included: 410 to 420 renders two frames.
        for (double t = fromMs; t <= toMs; t += 10) frameAt(t);
    }
    Source& alertSource() { return *compositor.scene().find("al"); }

    CollectingEvents events;
    RecordingAudio audio;
    FakeAlertPlayers players;
    // Declared after the three fakes because it is built from them; members are destroyed in
    // reverse order, so they also outlive it.
    Compositor compositor{events, audio, players.factory()};
    // Stands still while frames advance, so waiting in the queue adds nothing to a measured
    // latency.
    double wallMs = 1'000'000;
    uint32_t frame = 0;
};

TEST_F(AlertsRuntimeTest, TenQueueTheEleventhIsDroppedAndTheyPlayInOrderWithGaps) {
    players.prepare = [](FakeAlertScript& s) { s.oneFrame(); };
    for (int i = 1; i <= 10; ++i) {
        Json r = play(Json::object().set("eventId", i).set("video", "/a.mp4"));
        EXPECT_TRUE(r.get("ok").asBool(false)) << r.dump();
        // No frame has been rendered yet, so nothing has left the queue and the count includes the
        // alert just added.
        EXPECT_EQ(r.get("queued").asInt(0), i);
    }
    Json dropped = play(Json::object().set("eventId", 42).set("video", "/a.mp4").set("id", 7));
    EXPECT_EQ(dropped.get("ev").asString(), "alert.dropped");
    EXPECT_TRUE(dropped.get("eventId").isNumber());  // as sent
    EXPECT_EQ(dropped.get("eventId").asInt(0), 42);
    EXPECT_EQ(dropped.get("reason").asString(), "queue-full");
    EXPECT_EQ(dropped.get("source").asString(), "al");
    // The dropped command carried an id, yet the alert.dropped event is its answer and no separate
    // reply is sent.
    EXPECT_EQ(events.named("reply").size(), 0u);
    for (const Json& e : events.all()) EXPECT_FALSE(e.has("cmd")) << e.dump();

    events.clear();
    // One frame at 0 ends after 40 ms; the next starts 250 ms after that.
    std::vector<std::pair<std::string, double>> starts, ends;
    for (double t = 0; t <= 4000; t += 10) {
        // Remembering the count before the frame lets the loop below pair each new event with the
        // due time that produced it.
        size_t before = events.all().size();
        frameAt(t);
        auto all = events.all();
        for (size_t k = before; k < all.size(); ++k) {
            std::string ev = all[k].get("ev").asString();
            if (ev == "alert.started") starts.push_back({all[k].get("eventId").asString(), t});
            if (ev == "alert.ended") ends.push_back({all[k].get("eventId").asString(), t});
        }
    }
    ASSERT_EQ(starts.size(), 10u);
    ASSERT_EQ(ends.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(starts[i].first, std::to_string(i + 1));  // a number is kept as its text
        EXPECT_EQ(ends[i].first, std::to_string(i + 1));
        // At 40 ms the elapsed time is not yet over the limit, so on a 10 ms grid the end falls at
        // 50. With the gap, one alert takes 300 ms: the tenth starts at 2700 and ends at 2750,
        // well inside the 4000 ms loop.
        EXPECT_EQ(ends[i].second - starts[i].second, 50) << i;  // first frame with elapsed > 40 ms
        if (i > 0) {
            EXPECT_EQ(starts[i].second - ends[i - 1].second, 250) << i;
        }
    }
    // The fallback of -1 makes a missing field fail instead of passing as a count.
    for (const Json& e : events.named("alert.ended")) EXPECT_EQ(e.get("decoded").asInt(-1), 1);
}

TEST_F(AlertsRuntimeTest, AFailedVideoEndsWithItsErrorAndTheNextStartsWithoutAGap) {
    // Counts decoders as they are made: the first, for "bad", fails and later ones play.
    int made = 0;
    players.prepare = [&](FakeAlertScript& s) {
        if (made++ == 0)
            s.fail("تعذر فتح ملف الأليرت 0xFFFFFFFE");
        else
            s.oneFrame();
    };
    play(Json::object().set("eventId", "bad").set("video", "/missing.mp4"));
    play(Json::object().set("eventId", "good").set("video", "/a.mp4"));
    events.clear();
    frameAt(0);
    auto ended = events.named("alert.ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].get("eventId").asString(), "bad");
    EXPECT_EQ(ended[0].get("error").asString(), "تعذر فتح ملف الأليرت 0xFFFFFFFE");
    EXPECT_FALSE(ended[0].has("decoded"));
    // A video that fails to open is reported as ended without ever having been started.
    EXPECT_TRUE(events.named("alert.started").empty());
    frameAt(10);  // the next frame, not 250 ms later
    auto started = events.named("alert.started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].get("eventId").asString(), "good");
}

TEST_F(AlertsRuntimeTest, StartReportsLatenciesAndSchedulesTheSoundOnTheSourceChannel) {
    auto clip = std::make_shared<PcmClip>();
    clip->samples.assign(9600, 0.5f);
    players.prepare = [&](FakeAlertScript& s) {
        s.oneFrame();
        s.sound = clip;
        s.firstFrameMs = 12.5;
    };
    play(Json::object().set("eventId", "a").set("video", "/a.mp4").set("recvEpoch", wallMs - 30).set("at",
                                                                                                      wallMs - 200).set("label", "L").set("test", true));
    play(Json::object().set("eventId", "b").set("video", "/a.mp4").set("recvEpoch", wallMs - 10));
    events.clear();
    frameAt(100);
    auto started = events.named("alert.started");
    ASSERT_EQ(started.size(), 1u);
    // Refers into the started vector, so its checks must come before that vector is reassigned
    // further down.
    const Json& s = started[0];
    EXPECT_EQ(s.get("engineLatencyMs").asNumber(0), 30);
    EXPECT_EQ(s.get("serverToScreenMs").asNumber(0), 200);
    EXPECT_EQ(s.get("openMs").asNumber(0), 12.5);
    // The fallback is the opposite of the expected value, so an absent field fails the check.
    EXPECT_FALSE(s.get("primed").asBool(true));
    EXPECT_TRUE(s.get("test").asBool(false));
    EXPECT_EQ(s.get("label").asString(), "L");
    auto clips = audio.playedClips();
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].owner, "al");
    EXPECT_EQ(clips[0].channel, "alerts");
    // The sound is scheduled for the due time of the frame that started the alert.
    EXPECT_EQ(clips[0].startQpc, ms(100));
    EXPECT_EQ(clips[0].gain, 1.0f);

    // "a" starts at 100 and ends at 150, so "b" starts at 400, inside this range.
    runUntil(110, 600);
    started = events.named("alert.started");
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[1].get("serverToScreenMs").asNumber(0), -1);  // no "at"
    Json st = compositor.alerts().stats();
    EXPECT_EQ(st.get("played").asInt(0), 2);
    // The mean of the two engine latencies, 30 and 10.
    EXPECT_EQ(st.get("avgLatencyMs").asNumber(0), 20);
}

// The last stamp is 100 ms, so the end needs a frame later than 140; the stated duration of 5000
// ms does not hold it back.
TEST_F(AlertsRuntimeTest, ALastPictureEndsFortyMillisecondsAfterItsStampWhateverItsDuration) {
    players.prepare = [](FakeAlertScript& s) {
        s.addFrame(0);
        s.addFrame(ms(100));
        s.done = true;
        s.durationMs = 5000;
    };
    play(Json::object().set("eventId", "a").set("video", "/a.mp4"));
    frameAt(0);
    frameAt(100);
    frameAt(140);
    EXPECT_TRUE(events.named("alert.ended").empty());
    frameAt(141);
    auto ended = events.named("alert.ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].get("decoded").asInt(0), 2);
}

TEST_F(AlertsRuntimeTest, ClearDuringPlaybackStopsThePictureAndTheClipsWithoutAnEvent) {
    players.prepare = [](FakeAlertScript& s) {
        s.addFrame(0);
        s.addFrame(ms(1000));
        s.done = true;
    };
    play(Json::object().set("eventId", "a").set("video", "/a.mp4"));
    play(Json::object().set("eventId", "b").set("video", "/a.mp4"));
    frameAt(0);
    ASSERT_TRUE(alertSource().hasPicture);
    events.clear();
    compositor.alerts().clear(compositor.scene(), Json::parse(R"({"cmd":"alert.clear","source":"al"})"));
    EXPECT_FALSE(alertSource().hasPicture);
    EXPECT_TRUE(players.scripts[0]->destroyed);
    auto stopped = audio.stoppedOwners();
    ASSERT_FALSE(stopped.empty());
    EXPECT_EQ(stopped.back(), "al");
    // Runs past the second picture at 1000 ms and past any gap, so a surviving player or a queued
    // "b" would have shown up as an event.
    runUntil(10, 2000);
    EXPECT_TRUE(events.all().empty());  // the queue went too; nothing ends or starts
    // A source that is not there: nothing at all.
    compositor.alerts().clear(compositor.scene(), Json::parse(R"({"cmd":"alert.clear","source":"nope"})"));
    EXPECT_EQ(audio.stoppedOwners().size(), stopped.size());
    EXPECT_TRUE(events.all().empty());
}

TEST_F(AlertsRuntimeTest, PlayIsRefusedForSourcesThatAreNotAlertWidgets) {
    // A source of another type and an absent one are refused with the same error.
    for (const char* id : {"bg", "nope"}) {
        Json r = play(Json::object().set("source", id).set("video", "/a.mp4"));
        EXPECT_FALSE(r.get("ok").asBool(true)) << id;
        EXPECT_EQ(r.get("error").asString(), "المصدر غير موجود في المشهد النشط");
    }
}

TEST_F(AlertsRuntimeTest, PrimedPairStartsPrimedAndRefillsButACaseDifferentPairIsNot) {
    players.prepare = [](FakeAlertScript& s) { s.oneFrame(); };
    Json r = compositor.alerts().prime(
        Json::parse(R"({"list":[{"video":"/a.mp4","audio":"/a.wav"}]})"));
    EXPECT_EQ(r.get("primed").asInt(0), 1);
    ASSERT_EQ(players.scripts.size(), 1u);
    EXPECT_TRUE(players.scripts[0]->primed);

    play(Json::object().set("eventId", "p").set("video", "/a.mp4").set("audio", "/a.wav"));
    frameAt(0);
    auto started = events.named("alert.started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(started[0].get("primed").asBool(false));
    EXPECT_TRUE(players.scripts[0]->released);  // it decodes ahead now
    // A fresh one primed in its place.
    ASSERT_EQ(players.scripts.size(), 2u);
    EXPECT_TRUE(players.scripts[1]->primed);
    EXPECT_EQ(players.scripts[1]->video, "/a.mp4");
    EXPECT_EQ(compositor.alerts().stats().get("primed").asInt(0), 1);

    // "p" ends at 50 and its gap is over at 300, so "c" can start on the first frame after it is
    // queued.
    runUntil(10, 400);
    play(Json::object().set("eventId", "c").set("video", "/A.mp4").set("audio", "/a.wav"));
    runUntil(410, 420);
    started = events.named("alert.started");
    // One event, not two, because play cleared the one for "p".
    ASSERT_EQ(started.size(), 1u);
    EXPECT_FALSE(started[0].get("primed").asBool(true));
    EXPECT_FALSE(players.scripts.back()->primed);
    EXPECT_EQ(players.scripts.back()->video, "/A.mp4");
}

TEST_F(AlertsRuntimeTest, PrimeListsKeepSharedPlayersSkipBadEntriesAndStopAtEight) {
    Json r = compositor.alerts().prime(Json::parse(R"({"list":[{"video":"/a.mp4"},{"video":"/b.mp4"}]})"));
    EXPECT_EQ(r.get("primed").asInt(0), 2);
    ASSERT_EQ(players.scripts.size(), 2u);
    // "/b.mp4" is shared: its player stays; "/a.mp4" is dropped.
    Json list = Json::array();
    list.push(Json::object().set("video", "/b.mp4"));
    // The empty path and the bare number are skipped without using up any of the eight places.
    list.push(Json::object().set("video", ""));
    list.push(5);
    list.push(Json::object().set("video", "/b.mp4"));  // a repeat
    for (int i = 0; i < 9; ++i) list.push(Json::object().set("video", "/n" + std::to_string(i) + ".mp4"));
    r = compositor.alerts().prime(Json::object().set("list", list));
    EXPECT_EQ(r.get("primed").asInt(0), 8);
    EXPECT_TRUE(players.scripts[0]->destroyed);
    EXPECT_FALSE(players.scripts[1]->destroyed);
    EXPECT_EQ(players.scripts.size(), 2u + 7u);  // b kept, n0..n6 new, n7 and n8 ignored
    // A missing list and one that is not an array both count as empty, which drops every primed
    // player.
    for (const char* text : {R"({})", R"({"list":"x"})"}) {
        r = compositor.alerts().prime(Json::parse(text));
        EXPECT_EQ(r.get("primed").asInt(-1), 0) << text;
    }
    EXPECT_TRUE(players.scripts[1]->destroyed);
}

// With no picture to take a stamp from, the 40 ms run from the start at 0, so 40 is too early and
// 41 ends it.
TEST_F(AlertsRuntimeTest, AVideoWithoutPicturesStartsWhenDoneAndEndsFortyMillisecondsLater) {
    players.prepare = [](FakeAlertScript& s) { s.done = true; };
    play(Json::object().set("eventId", "empty").set("video", "/a.mp4"));
    frameAt(0);
    ASSERT_EQ(events.named("alert.started").size(), 1u);
    frameAt(40);
    EXPECT_TRUE(events.named("alert.ended").empty());
    frameAt(41);
    auto ended = events.named("alert.ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].get("decoded").asInt(-1), 0);
}

// The upper half holds colour and the lower half holds the mask, read from its green channel; the
// fourth byte is 255 throughout and decides nothing.
TEST_F(AlertsRuntimeTest, StackedAlphaPictureIsFittedAsItsTopHalf) {
    // A 64 x 128 stacked picture counts as 64 x 64: fitted into 320 x 180
    // it is a centred 180 x 180 square.
    players.prepare = [](FakeAlertScript& s) {
        VideoFrame f;
        f.width = 64;
        f.height = 128;
        f.pixels.resize(64 * 128 * 4);
        for (int y = 0; y < 128; ++y)
            for (int x = 0; x < 64; ++x) {
                uint8_t* p = f.pixels.data() + (y * 64 + x) * 4;
                if (y < 64) {
                    // Decoded pictures are blue first, so red is byte 2; the canvas read back
                    // below is red first.
                    p[0] = 0, p[1] = 0, p[2] = 255, p[3] = 255;  // red colour
                } else {
                    // The mask: opaque on the left half, transparent on the right.
                    p[0] = 0, p[1] = x < 32 ? 255 : 0, p[2] = 0, p[3] = 255;
                }
            }
        s.frames.push_back(std::move(f));
        // The picture is pushed into the script directly, so the decoded count is set by hand.
        s.decoded = 1;
        s.done = true;
    };
    // Replaces the fixture's scene so that a blue background fills the canvas and is listed before
    // the alert, which is drawn over it.
    compositor.applyScene(Json::parse(R"({"sources":[
        {"id":"bg","type":"color","rect":{"x":0,"y":0,"w":320,"h":180},"config":{"color":"#0000ff"}},
        {"id":"al","type":"mivora-alert","rect":{"x":0,"y":0,"w":320,"h":180},"config":{}}]})"));
    play(Json::object().set("eventId", "a").set("video", "/a.mp4").set("alpha", true));
    frameAt(0);
    std::vector<uint8_t> px(static_cast<size_t>(W) * H * 4);
    ASSERT_TRUE(readTexturePixels(compositor.targets().canvas, px.data()));
    auto at = [&](int x, int y) { return px.data() + (static_cast<size_t>(y) * W + x) * 4; };
    // The square spans x 70 to 250 and the mask changes at its middle, x 160. Canvas x 100 maps to
    // picture column 10, opaque; x 220 maps to column 53, transparent.
    EXPECT_EQ(at(100, 90)[0], 255);  // red where the mask is opaque
    EXPECT_EQ(at(100, 90)[2], 0);
    EXPECT_EQ(at(220, 90)[0], 0);    // the background where it is transparent
    EXPECT_EQ(at(220, 90)[2], 255);
    EXPECT_EQ(at(60, 90)[2], 255);   // blue background beside it (x < 70)
    EXPECT_EQ(at(260, 90)[2], 255);  // and on the other side (x >= 250)
    EXPECT_EQ(at(75, 5)[0], 255);    // the square's corner
}

}  // namespace
