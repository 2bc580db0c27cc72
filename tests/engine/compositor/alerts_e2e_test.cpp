// Alerts and stingers through the real engine, with real H.264 files that
// ffmpeg makes at test time: the picture on top, its opacity mask stacked
// below it.
#include "support/engine_process.h"
#include "support/media_fixtures.h"
#include "support/png_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <sys/stat.h>

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time can't distort the measured gaps.
double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A stacked-alpha H.264 video of `seconds`: a 64 x 64 `color` picture on
// top of its mask (opaque left half, transparent right half).
bool makeStackedAlert(const std::string& path, double seconds, const char* color = "red") {
    const std::string d = std::to_string(seconds);
    // Two generated inputs are stacked into one 64 x 128 frame. The mask starts black and a white
    // box covers x 0 to 31, so white stands for opaque. No input file is needed, as the filter
    // graph makes both pictures itself.
    return makeMedia({"-filter_complex",
                      std::string("color=c=") + color + ":s=64x64:r=30:d=" + d +
                          "[a];color=c=black:s=64x64:r=30:d=" + d +
                          ",drawbox=x=0:y=0:w=32:h=64:color=white:t=fill[b];[a][b]vstack,format=yuv420p",
                      "-c:v", "libx264", "-preset", "ultrafast"},
                     path);
}

// An opaque H.264 video of one colour.
bool makePlainVideo(const std::string& path, double seconds, const char* color, const char* size = "64x64") {
    return makeMedia({"-f", "lavfi", "-i",
                      std::string("color=c=") + color + ":s=" + size + ":r=30:d=" + std::to_string(seconds),
                      "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast"},
                     path);
}

// A 48 kHz 16-bit stereo tone.
bool makeTone(const std::string& path, double seconds) {
    // The generated sine is mono; "-ac 2" turns it into stereo.
    return makeMedia({"-f", "lavfi", "-i", "sine=f=440:r=48000:d=" + std::to_string(seconds), "-ac", "2",
                      "-c:a", "pcm_s16le"},
                     path);
}

// The default id "al" is the one playCmd addresses, so a scene made with another id wouldn't
// receive its alerts.
Json alertSource(const char* id = "al", const char* type = "mivora-alert") {
    return Json::object()
        .set("id", id)
        .set("type", type)
        .set("rect", Json::parse(R"({"x":0,"y":0,"w":1280,"h":720})"))
        .set("config", Json::object());
}

Json colorSource(const char* id, const char* color) {
    return Json::object()
        .set("id", id)
        .set("type", "color")
        .set("rect", Json::parse(R"({"x":0,"y":0,"w":1280,"h":720})"))
        .set("config", Json::object().set("color", color));
}

// Takes the sources by value so that they can be moved into the list. A null transition leaves the
// key out of the command altogether.
Json sceneOf(std::vector<Json> sources, Json transition = Json()) {
    Json list = Json::array();
    for (Json& s : sources) list.push(std::move(s));
    Json cmd = Json::object().set("cmd", "scene.set").set("sources", std::move(list));
    if (!transition.isNull()) cmd.set("transition", std::move(transition));
    return cmd;
}

// Without a sound, "audio" is still sent, as an empty string. The event id goes out as text here;
// the queue test sends a numeric one by hand.
Json playCmd(const std::string& eventId, const std::string& video, const std::string& audio = "") {
    return Json::object()
        .set("cmd", "alert.play")
        .set("source", "al")
        .set("eventId", eventId)
        .set("video", video)
        .set("audio", audio);
}

// Waits for the engine's reply before reading the file, so the PNG is complete. It also serves as
// a sync point: commands sent earlier have been handled by then. A failure is recorded but doesn't
// stop the caller, since the function has to return an image.
PngImage snapshot(EngineProcess& engine, const std::string& path) {
    auto r = engine.request(Json::object().set("cmd", "snapshot").set("path", path), 10000);
    PngImage img;
    EXPECT_TRUE(r && r->get("ok").asBool(false));
    EXPECT_TRUE(readPng(path, &img));
    return img;
}

void expectColor(const PngImage& img, int x, int y, int r, int g, int b, const char* where) {
    // Checked before the pixel is touched. A failed ASSERT leaves only this helper, so the calling
    // test goes on.
    ASSERT_GT(img.w, x);
    const uint8_t* p = img.at(x, y);
    // The tolerance of 12 absorbs the rounding of the YUV conversion and the lossy H.264 coding.
    EXPECT_NEAR(p[0], r, 12) << where;
    EXPECT_NEAR(p[1], g, 12) << where;
    EXPECT_NEAR(p[2], b, 12) << where;
}

// The peak of a channel in the next "levels" that carries it.
double nextPeak(EngineProcess& engine, const char* channel) {
    // Messages that don't match are passed over while waiting; they can still be found in
    // history().
    auto lv = engine.waitFor(
        [&](const Json& j) { return j.get("ev").asString() == "levels" && j.get("ch").get(channel).isArray(); },
        3000);
    // -1 means no reading came. It must differ from 0, because the tests below take exactly 0 as
    // silence and a timeout mustn't pass for it.
    if (!lv) return -1;
    return lv->get("ch").get(channel).items()[0].asNumber(-1);
}

class AlertsE2E : public ::testing::Test {
protected:
    // gtest skips the test body when an ASSERT fails here, so no test talks to an engine that
    // didn't start. Each test gets its own engine and folder.
    void SetUp() override { ASSERT_TRUE(engine.startReady().isObject()); }
    EngineProcess engine;
    TempDir dir;
};

TEST_F(AlertsE2E, TenWaitTheEleventhIsDroppedAndTheyPlayInOrderWithGaps) {
    const std::string longVideo = dir.file("long.mp4"), shortVideo = dir.file("short.mp4");
    ASSERT_TRUE(makePlainVideo(longVideo, 2, "red"));
    ASSERT_TRUE(makePlainVideo(shortVideo, 0.1, "green"));
    ASSERT_TRUE(engine.request(sceneOf({alertSource()})));
    // The first one plays while the next ten queue behind it.
    ASSERT_TRUE(engine.request(playCmd("first", longVideo)));
    // Waiting for the start makes sure "first" has left the queue. Otherwise it could still be
    // counted and the queue lengths below would be off by one.
    ASSERT_TRUE(engine.waitForEvent("alert.started", 10000));
    for (int i = 1; i <= 10; ++i) {
        auto r = engine.request(playCmd(std::to_string(i), shortVideo));
        ASSERT_TRUE(r);
        // The reply tells how many wait, this one included: 1 for the first of them and 10 for the
        // last, which fills the queue.
        EXPECT_EQ(r->get("queued").asInt(0), i);
    }
    // Sent without waiting, since no reply is expected. The id "x" is there so that a reply could
    // be recognised in the history at the end.
    engine.send(Json::parse(R"({"cmd":"alert.play","source":"al","id":"x","eventId":11,"video":"/v.mp4"})"));
    auto dropped = engine.waitForEvent("alert.dropped", 5000);
    ASSERT_TRUE(dropped);
    // The id was sent as a number and has to come back as one, not as text.
    EXPECT_EQ(dropped->get("eventId").kind(), Json::Kind::Number);
    EXPECT_EQ(dropped->get("reason").asString(), "queue-full");

    // Order, and never a start less than the gap after the end before it.
    std::vector<std::string> order;
    Clock::time_point t0 = Clock::now();
    double lastEnd = -1;
    // Eleven ends are awaited: "first" and the ten queued. The dropped one must not appear among
    // them.
    while (order.size() < 11) {
        auto ev = engine.waitFor(
            [](const Json& j) {
                std::string e = j.get("ev").asString();
                return e == "alert.started" || e == "alert.ended";
            },
            10000);
        ASSERT_TRUE(ev) << engine.logText();
        const double t = msSince(t0);
        if (ev->get("ev").asString() == "alert.ended") {
            EXPECT_FALSE(ev->has("error")) << ev->dump();
            order.push_back(ev->get("eventId").asString());
            lastEnd = t;
        } else if (lastEnd >= 0) {
            // An example: if the end is read at 2000 ms, the next start must be read at 2200 ms or
            // later. The very first start has no end before it and isn't checked.
            EXPECT_GE(t - lastEnd, 200) << ev->dump();  // 250 ms, less what the reading may lose
        }
    }
    std::vector<std::string> want = {"first", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"};
    EXPECT_EQ(order, want);
    // Searches everything received so far, so this has to come after the whole queue has played.
    for (const Json& j : engine.history())
        EXPECT_FALSE(j.get("cmd").asString() == "alert.play" && j.get("id").asString() == "x") << "no reply";
}

TEST_F(AlertsE2E, AVideoThatCannotBeOpenedEndsWithItsErrorAndTheNextPlays) {
    const std::string video = dir.file("ok.mp4");
    ASSERT_TRUE(makePlainVideo(video, 0.2, "green"));
    ASSERT_TRUE(engine.request(sceneOf({alertSource()})));
    // The command itself is answered even though the file doesn't exist; the failure is reported
    // by the alert.ended event.
    ASSERT_TRUE(engine.request(playCmd("bad", dir.file("missing.mp4"))));
    ASSERT_TRUE(engine.request(playCmd("good", video)));
    auto ended = engine.waitForEvent("alert.ended", 10000);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->get("eventId").asString(), "bad");
    const std::string error = ended->get("error").asString();
    // Finding the text at position 0 makes this a prefix test, which leaves the error code after
    // "0x" open.
    EXPECT_EQ(error.rfind("تعذر فتح ملف الأليرت 0x", 0), 0u) << error;
    auto started = engine.waitForEvent("alert.started", 10000);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->get("eventId").asString(), "good");
    ended = engine.waitForEvent("alert.ended", 10000);
    ASSERT_TRUE(ended);
    // 0.2 s at 30 frames a second is 6 frames; one may be missing.
    EXPECT_GE(ended->get("decoded").asInt(0), 5);
    // An alert that failed to open must not have announced a start, at any time.
    for (const Json& j : engine.history())
        if (j.get("ev").asString() == "alert.started") {
            EXPECT_NE(j.get("eventId").asString(), "bad");
        }
}

TEST_F(AlertsE2E, APrimedPairStartsPrimedAndRefillsButACaseDifferentPairDoesNot) {
    const std::string video = dir.file("p.mp4"), sound = dir.file("p.wav");
    ASSERT_TRUE(makePlainVideo(video, 0.2, "green"));
    ASSERT_TRUE(makeTone(sound, 0.3));
    ASSERT_TRUE(engine.request(sceneOf({alertSource()})));
    // The pair of video and sound is primed together, and the reply counts one entry for it.
    auto r = engine.request(Json::object().set("cmd", "alert.prime").set(
        "list", Json::array().push(Json::object().set("video", video).set("audio", sound))));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get("primed").asInt(0), 1);
    // Case matters: the other spelling is another file, so it is opened
    // afresh (and fails here, as no such file exists).
    std::string other = dir.file("P.mp4");
    // The order matters: the primed pair plays and ends first, so the failing spelling runs while
    // the refill is due and must not use it up.
    for (const std::string& v : {video, other}) {
        ASSERT_TRUE(engine.request(playCmd(v == video ? "same" : "case", v, sound)));
        // Stops at a start or at an end with an error. A normal end is ignored, so it can't be
        // taken for the result of this command.
        auto ev = engine.waitFor(
            [](const Json& j) {
                std::string e = j.get("ev").asString();
                return e == "alert.started" || (e == "alert.ended" && j.has("error"));
            },
            10000);
        ASSERT_TRUE(ev);
        if (v == video) {
            EXPECT_EQ(ev->get("ev").asString(), "alert.started");
            EXPECT_TRUE(ev->get("primed").asBool(false));
            ASSERT_TRUE(engine.waitForEvent("alert.ended", 10000));
        } else {
            EXPECT_EQ(ev->get("ev").asString(), "alert.ended");  // not primed: opened and failed
        }
    }
    auto stats = engine.waitForEvent("stats", 3000);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->get("alerts").get("primed").asInt(0), 1);  // refilled
    // Two alerts were sent but only one counts as played: the one that failed to open doesn't.
    EXPECT_EQ(stats->get("alerts").get("played").asInt(0), 1);
    // The refill is primed again: the same pair starts primed once more.
    ASSERT_TRUE(engine.request(playCmd("again", video, sound)));
    auto again = engine.waitForEvent("alert.started", 10000);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->get("primed").asBool(false));
}

TEST_F(AlertsE2E, ClearMidPlayStopsThePictureAndSilencesItsSound) {
    const std::string video = dir.file("long.mp4"), sound = dir.file("tone.wav");
    // Five seconds for both files leaves time to clear the alert well before it would end by
    // itself; otherwise the silence would prove nothing.
    ASSERT_TRUE(makePlainVideo(video, 5, "green"));
    ASSERT_TRUE(makeTone(sound, 5));
    // Sets up the "alerts" channel first, as the level readings below look for the sound there.
    engine.send(Json::parse(R"({"cmd":"audio.channels","channels":[{"id":"alerts","kind":"clips"}]})"));
    ASSERT_TRUE(engine.request(sceneOf({alertSource()})));
    ASSERT_TRUE(engine.request(playCmd("a", video, sound)));
    ASSERT_TRUE(engine.waitForEvent("alert.started", 10000));
    double peak = 0;
    // The first readings may date from before the sound, so up to 20 are tried and the loop stops
    // at the first one loud enough.
    for (int i = 0; i < 20 && peak < 0.03; ++i) peak = nextPeak(engine, "alerts");
    EXPECT_GT(peak, 0.03) << "the alert's sound plays";
    // The colour name "green" is (0, 128, 0) in ffmpeg, not full green.
    expectColor(snapshot(engine, dir.file("playing.png")), 640, 360, 0, 128, 0, "playing");

    engine.send(Json::parse(R"({"cmd":"alert.clear","source":"al"})"));
    // The snapshot is requested after the clear, so it has to show the bare background already,
    // without any wait.
    expectColor(snapshot(engine, dir.file("cleared.png")), 640, 360, 0, 0, 0, "cleared");
    // Levels already measured may still be in flight: a silent one follows.
    bool silent = false;
    for (int i = 0; i < 10 && !silent; ++i) silent = nextPeak(engine, "alerts") == 0;
    EXPECT_TRUE(silent);
    // A cleared alert is silent in its events too: alert.ended is for those that finish or fail.
    for (const Json& j : engine.history()) EXPECT_NE(j.get("ev").asString(), "alert.ended");
}

TEST_F(AlertsE2E, StackedAlphaShowsThePictureThroughItsMask) {
    const std::string video = dir.file("stacked.mp4");
    ASSERT_TRUE(makeStackedAlert(video, 3));
    ASSERT_TRUE(engine.request(sceneOf({colorSource("bg", "#0000ff"), alertSource()})));
    Json play = playCmd("a", video);
    // Without this flag the file would be an ordinary 64 x 128 video with the mask visible below
    // the picture.
    play.set("alpha", true);
    ASSERT_TRUE(engine.request(play));
    ASSERT_TRUE(engine.waitForEvent("alert.started", 10000));
    // 64 x 64 fitted into 1280 x 720: a 720 x 720 square from x = 280; the
    // left half opaque red, the right half shows the blue behind it.
    PngImage img = snapshot(engine, dir.file("alpha.png"));
    // x = 400 lies in the left half of the square (280 to 640) and x = 880 in the right half (640
    // to 1000). The two points after them lie outside it, so they'd catch a picture stretched to
    // the full width.
    expectColor(img, 400, 360, 255, 0, 0, "opaque half");
    expectColor(img, 880, 360, 0, 0, 255, "transparent half");
    expectColor(img, 100, 360, 0, 0, 255, "beside the picture");
    expectColor(img, 1180, 360, 0, 0, 255, "on the other side");
}

TEST_F(AlertsE2E, AStalledOpenNeitherFreezesRenderingNorItsClear) {
    // Opening a FIFO nobody writes blocks: the decoder is stuck in its open.
    const std::string fifo = dir.file("stall.mp4");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(engine.request(sceneOf({alertSource()})));
    // The reply must come although the open never finishes, so the request can't wait for the
    // decoder.
    ASSERT_TRUE(engine.request(playCmd("stuck", fifo)));
    engine.send(Json::parse(R"({"cmd":"alert.clear","source":"al"})"));
    // The render thread goes on: commands behind the clear are answered.
    for (int i = 0; i < 3; ++i) snapshot(engine, dir.file("after.png"));
    auto stats = engine.waitForEvent("stats", 3000);
    ASSERT_TRUE(stats);
    // A low bound on purpose: it tells a running render loop from a stalled one without depending
    // on the machine's speed.
    EXPECT_GT(stats->get("fps").asInt(0), 10);
}

// Uses the same engine and folder setup; the separate type only groups these tests under their own
// name.
class StingerE2E : public AlertsE2E {};

TEST_F(StingerE2E, NotReadyInOneAndAHalfSecondsIsACutWithoutAnEvent) {
    const std::string fifo = dir.file("stall.mp4");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(engine.request(sceneOf({colorSource("a", "#ff0000")})));
    // Taken before the request, so the measured time includes all of the waiting and can't come
    // out too short.
    Clock::time_point t0 = Clock::now();
    ASSERT_TRUE(engine.request(sceneOf({colorSource("b", "#0000ff")},
                                       Json::object().set("type", "stinger").set(
                                           "stinger", Json::object().set("video", fifo)))));
    // Has to be taken within the 1.5 seconds of waiting, which is why it directly follows the
    // request.
    expectColor(snapshot(engine, dir.file("loading.png")), 640, 360, 255, 0, 0, "still the old scene");
    // The cut comes with a log line, never an event.
    for (int i = 0; i < 100 && engine.logText().find("stinger not ready") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(engine.logText().find("stinger not ready"), std::string::npos);
    // 100 ms below the limit, as slack for the timing. An immediate cut would fail here.
    EXPECT_GE(msSince(t0), 1400);
    expectColor(snapshot(engine, dir.file("cut.png")), 640, 360, 0, 0, 255, "the new scene");
    for (const Json& j : engine.history()) EXPECT_NE(j.get("ev").asString(), "transition.ended");
}

TEST_F(StingerE2E, SwitchesAtItsPointAndEndsAfterItsLastPictureWithItsSound) {
    const std::string video = dir.file("stinger.mp4"), sound = dir.file("s.wav");
    ASSERT_TRUE(makePlainVideo(video, 1.5, "green"));
    // Far longer than the 1.5-second video, so silence at the end can only come from the stinger
    // stopping its sound.
    ASSERT_TRUE(makeTone(sound, 10));
    engine.send(Json::parse(R"({"cmd":"audio.channels","channels":[{"id":"fx","kind":"clips"}]})"));
    ASSERT_TRUE(engine.request(sceneOf({colorSource("a", "#ff0000")})));
    Clock::time_point t0 = Clock::now();
    // A point of 0 switches the scenes at once, so blue is expected beside the video while it
    // still plays.
    Json stinger = Json::object().set("video", video).set("audio", sound).set("pointMs", 0).set("channel", "fx");
    ASSERT_TRUE(engine.request(
        sceneOf({colorSource("b", "#0000ff")}, Json::object().set("type", "stinger").set("stinger", stinger))));
    // Behind the stinger's square the new scene shows from its first frame.
    double peak = 0;
    for (int i = 0; i < 20 && peak < 0.03; ++i) peak = nextPeak(engine, "fx");
    EXPECT_GT(peak, 0.03) << "the stinger's sound plays on its channel";
    PngImage during = snapshot(engine, dir.file("during.png"));
    ASSERT_TRUE(engine.history().size() > 0);
    bool endedBefore = false;
    // Looked up after the snapshot: if no end has arrived by then, the picture was taken while the
    // stinger was showing. On a slow machine it may be over already, and the colour checks are
    // then skipped instead of failing.
    for (const Json& j : engine.history()) endedBefore = endedBefore || j.get("ev").asString() == "transition.ended";
    if (!endedBefore) {
        expectColor(during, 640, 360, 0, 128, 0, "the stinger");
        // The square video covers x 280 to 1000, so x = 100 shows the scene itself.
        expectColor(during, 100, 360, 0, 0, 255, "the new scene beside it");
    }
    // Reading the levels may have passed over the end already.
    if (!endedBefore) {
        for (const Json& j : engine.history())
            endedBefore = endedBefore || j.get("ev").asString() == "transition.ended";
    }
    // An end that was already passed over won't come again, so waiting is only right when the
    // history has none.
    ASSERT_TRUE(endedBefore || engine.waitForEvent("transition.ended", 10000)) << engine.logText();
    EXPECT_GE(msSince(t0), 1300);  // not before its last picture (1.5 s)
    // With the stinger gone, the centre it covered shows the new scene too.
    expectColor(snapshot(engine, dir.file("after.png")), 640, 360, 0, 0, 255, "after");
    // Its sound ends with it, though the file is longer.
    bool silent = false;
    // Readings measured before the end may still arrive, so up to 10 are allowed before one is
    // exactly 0.
    for (int i = 0; i < 10 && !silent; ++i) silent = nextPeak(engine, "fx") == 0;
    EXPECT_TRUE(silent);
}

}  // namespace
