// Recordings made by the real engine: a colour scene with a 440 Hz tone from
// a private PulseAudio server, checked with ffprobe and on the decoded sound.
#include "output_e2e_util.h"
#include "support/media_probe.h"
#include "support/pulse_server.h"

#include <cmath>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace outputs_e2e;

namespace {

// Runs a new engine for each test, with its own data directory and sound server. The engine is
// declared last, so it is destroyed first, while the directory and the PulseAudio server it uses
// still exist.
class RecordingE2E : public ::testing::Test {
protected:
    // The sound server must be up before the engine starts, because its address is handed over in
    // the environment. The scene and the tone channel are sent before a test records, so both
    // picture and sound have a known source.
    void SetUp() override {
        ASSERT_TRUE(pulse.ok()) << pulse.error();
        EngineProcess::Options o;
        o.env = {pulse.env(), "MIVORA_STUDIO_DATA=" + dir.path()};
        ASSERT_FALSE(engine.startReady(o).isNull());
        engine.send(colourScene("#2060c0"));
        Json ch = Json::array();
        ch.push(Json::object().set("id", "tone").set("kind", "input").set("device", PulseServer::kToneSource));
        engine.send(Json::object().set("cmd", "audio.channels").set("channels", ch));
    }

    // Records for about `seconds`, then stops; the final event.
    Json record(const std::string& path, const std::string& container, double seconds) {
        using Clock = std::chrono::steady_clock;
        // Four moments are taken around the recording. The engine starts and stops it at times the
        // test cannot see exactly, so the length is bounded from both sides instead of being
        // compared with `seconds`.
        const Clock::time_point asked = Clock::now();
        engine.send(Json::object().set("cmd", "record.start").set("path", path).set("container", container));
        auto rec = waitState(engine, "record.state", "recording", 20000);
        EXPECT_TRUE(rec) << engine.logText();
        // An EXPECT does not leave the function, so a failed start returns an empty Json here, and
        // the caller's isObject check ends the test.
        if (!rec) return Json();
        const Clock::time_point recording = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
        const Clock::time_point stopAsked = Clock::now();
        engine.send(Json::object().set("cmd", "record.stop"));
        auto end = waitState(engine, "record.state", "stopped", 30000);
        EXPECT_TRUE(end) << engine.logText();
        // The recording's slots lie within these two spans of wall time.
        shortestSpan = std::chrono::duration<double>(stopAsked - recording).count();
        // Runs from before the start command until after the final event, so it includes start-up
        // and shutdown and is an upper bound.
        longestSpan = std::chrono::duration<double>(Clock::now() - asked).count();
        return end ? *end : Json();
    }

    // Set by record() in seconds and overwritten by each successful call; read them before
    // recording again.
    double shortestSpan = 0, longestSpan = 0;

    PulseServer pulse;
    TempDir dir;
    EngineProcess engine;
};

}  // namespace

TEST_F(RecordingE2E, ColourSceneWithToneIsRecordedInStep) {
    // Both containers go through the same engine, which also shows that a second recording can
    // follow a finished one.
    for (const char* container : {"mp4", "mkv"}) {
        SCOPED_TRACE(container);
        const std::string path = dir.file(std::string("take.") + container);
        Json end = record(path, container, 2.5);
        ASSERT_TRUE(end.isObject());
        // The defaults given to asInt and asBool are the failing values, so a field missing from
        // the event fails the check instead of passing unnoticed.
        EXPECT_EQ(end.get("exitCode").asInt(-1), 0);
        EXPECT_TRUE(end.get("userStop").asBool(false));
        EXPECT_GT(end.get("bytes").asInt64(0), 0);
        EXPECT_FALSE(end.has("message"));

        ProbedMedia m = probeMedia(path);
        ASSERT_TRUE(m.ok) << m.error;
        const ProbedStream* v = m.first("video");
        const ProbedStream* a = m.first("audio");
        ASSERT_TRUE(v && a);
        EXPECT_EQ(v->codec, "h264");
        EXPECT_EQ(v->width, 1280);
        EXPECT_EQ(v->height, 720);
        EXPECT_EQ(v->frameRate, "30/1");
        EXPECT_EQ(v->colorRange, "tv");
        EXPECT_EQ(v->colorSpace, "bt709");
        EXPECT_EQ(a->codec, "aac");
        EXPECT_EQ(a->sampleRate, 48000);
        EXPECT_EQ(a->channels, 2);
        // Every frame slot of the recording time is a picture, and the
        // sound lasts as long as the pictures.
        int64_t frames = end.get("frames").asInt64(0);
        // "frames" counts slots, including those whose picture was dropped, so the file should
        // hold that count less "skipped": 75 slots with 2 skipped means 73 pictures.
        EXPECT_EQ(v->frames, frames - end.get("skipped").asInt64(0));
        // For a shortest span of 2.5 s the floor is 2.5 * 30 * 0.8 = 60 slots. The ceiling allows
        // two slots beyond the longest span for rounding at the ends.
        EXPECT_GE(frames, shortestSpan * 30 * 0.8);
        EXPECT_LE(frames, longestSpan * 30 + 2);
        EXPECT_LT(std::fabs(v->duration - a->duration), 0.1) << "video " << v->duration << " s, audio " << a->duration << " s";

        auto sound = decodeMono(path, 2.0);
        // This must stop the test on failure: the next line steps 9600 samples into the vector,
        // which is valid only if it is at least that long.
        ASSERT_GT(sound.size(), 48000u);
        std::vector<float> tail(sound.begin() + 9600, sound.end());  // past the capture's start
        // Neither comparison frequency is a multiple of 440 Hz, so overtones of the tone do not
        // raise them. Noise or a wrong sample rate would spoil the ratio of 100.
        double tone = tonePower(tail, 440), other = std::max(tonePower(tail, 1000), tonePower(tail, 220));
        EXPECT_GT(tone, 100 * other) << "440 Hz does not dominate the recorded sound";

    }
}

TEST_F(RecordingE2E, RefusalsAndBadPathsAreReported) {
    const std::string path = dir.file("one.mp4");
    engine.send(Json::object().set("cmd", "record.start").set("path", path));
    ASSERT_TRUE(waitState(engine, "record.state", "recording", 20000)) << engine.logText();
    // Uses request() because the refusal is read from the command's own reply, not from a
    // "record.state" event. The first recording must already be running, hence the wait above.
    auto refused = engine.request(Json::object().set("cmd", "record.start").set("path", dir.file("two.mp4")));
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->get("ok").asBool(true));
    EXPECT_EQ(refused->get("error").asString(""), "التسجيل يعمل بالفعل");
    engine.send(Json::object().set("cmd", "record.stop"));
    ASSERT_TRUE(waitState(engine, "record.state", "stopped", 30000));

    // A path that is not a whole file path never reaches ffmpeg.
    for (const char* bad : {"relative.mp4", "pipe:1", ""}) {
        engine.send(Json::object().set("cmd", "record.start").set("path", bad));
        auto err = waitState(engine, "record.state", "error", 10000);
        ASSERT_TRUE(err) << bad;
        EXPECT_EQ(err->get("message").asString(""), "مسار ملف التسجيل غير صالح. اختر ملفاً بمسار كامل.");
    }
    // The first and last occurrence coincide only if the text appears no more than once, so an
    // ffmpeg started for a bad path would make them differ.
    EXPECT_EQ(engine.logText().find("ffmpeg record: "), engine.logText().rfind("ffmpeg record: "))
        << "only the first, valid recording may start ffmpeg";
}

TEST_F(RecordingE2E, AKilledEncoderIsReportedAndTheMkvStaysPlayable) {
    const std::string path = dir.file("cut.mkv");
    engine.send(Json::object().set("cmd", "record.start").set("path", path).set("container", "mkv"));
    ASSERT_TRUE(waitState(engine, "record.state", "recording", 20000)) << engine.logText();
    // Killed once a few clusters are on disk, however slow this machine is.
    for (int i = 0; i < 300; ++i) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && st.st_size > 16384) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Looked up just before the kill, and checked to be positive because kill() with 0 or a
    // negative number would signal whole process groups, the test's own among them.
    pid_t ff = ffmpegChildOf(engine.pid());
    ASSERT_GT(ff, 0);
    // SIGKILL cannot be handled, so ffmpeg gets no chance to finish the file. What can be played
    // afterwards is what Matroska had already written in complete pieces.
    kill(ff, SIGKILL);
    auto err = waitState(engine, "record.state", "error", 20000);
    ASSERT_TRUE(err) << engine.logText();
    // Here the default is true, so an event without the field fails too: the end must be reported
    // expressly as not asked for by the user.
    EXPECT_FALSE(err->get("userStop").asBool(true));
    EXPECT_FALSE(err->get("message").asString("").empty());
    EXPECT_GT(err->get("bytes").asInt64(0), 0);
    ProbedMedia m = probeMedia(path);
    ASSERT_TRUE(m.ok) << m.error;
    ASSERT_TRUE(m.first("video"));
    EXPECT_GT(m.first("video")->frames, 0) << "nothing of the recording before the crash can be played";
    // The recording is over: a new one may start.
    engine.send(Json::object().set("cmd", "record.start").set("path", dir.file("after.mp4")));
    EXPECT_TRUE(waitState(engine, "record.state", "recording", 20000));
}

TEST_F(RecordingE2E, AFrozenEncoderDropsPicturesTogetherWithTheirSound) {
    const std::string path = dir.file("stall.mp4");
    engine.send(Json::object().set("cmd", "record.start").set("path", path));
    ASSERT_TRUE(waitState(engine, "record.state", "recording", 20000)) << engine.logText();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The stall of 3.5 s is longer than the 2 s the picture queue holds, so about 1.5 s of
    // pictures, some 45 at 30 per second, have no room.
    auto stall = engine.request(Json::object().set("cmd", "debug.stall").set("thread", "encoder").set("ms", 3500));
    ASSERT_TRUE(stall);
    ASSERT_TRUE(stall->get("ok").asBool(false));
    // Outlasts the stall by a second, so the encoder is taking pictures again before the numbers
    // are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    // "stats" shows the dropped pictures and, for each, 1600 frames of sound.
    // That sound is dropped as the mixer delivers the blocks it was taken
    // from, which a loaded machine can delay: wait for a "stats" that shows
    // both, for a bounded time.
    ASSERT_TRUE(engine.request(Json::object().set("cmd", "hello")));  // older lines are passed over
    auto stats = engine.waitFor(
        [](const Json& j) {
            if (j.get("ev").asString("") != "stats") return false;
            const Json& r = j.get("outputs").get("record");
            const int64_t skipped = r.get("skipped").asInt64(0);
            // One picture at 30 per second lasts 48000 / 30 = 1600 sound frames. With 45 pictures
            // skipped, at least 72000 frames of sound must be gone. Waiting for both in the same
            // event avoids comparing counters from different moments.
            return skipped > 0 && r.get("audioDroppedSamples").asInt64(0) >= skipped * 1600;
        },
        15000);
    ASSERT_TRUE(stats) << "a 3.5 s stall must overflow the 2 s picture queue and drop the pictures' sound with them";
    const Json& rec = stats->get("outputs").get("record");
    EXPECT_EQ(rec.get("encoder").asString(""), "libx264");
    EXPECT_FALSE(rec.get("native").asBool(true));
    engine.send(Json::object().set("cmd", "record.stop"));
    auto end = waitState(engine, "record.state", "stopped", 30000);
    ASSERT_TRUE(end);
    EXPECT_GT(end->get("skipped").asInt64(0), 0);
    ProbedMedia m = probeMedia(path);
    ASSERT_TRUE(m.ok && m.first("video") && m.first("audio")) << m.error;
    // The real proof of the shared drop: had 1.5 s of pictures gone without their sound, the two
    // tracks would differ by far more than 0.1 s.
    EXPECT_LT(std::fabs(m.first("video")->duration - m.first("audio")->duration), 0.1);
}

TEST_F(RecordingE2E, AnMp4SurvivesTheEngineDying) {
    // The encoder's inputs end with the engine, and nothing kills it: it
    // finishes the file, index included.
    const std::string path = dir.file("orphan.mp4");
    engine.send(Json::object().set("cmd", "record.start").set("path", path));
    ASSERT_TRUE(waitState(engine, "record.state", "recording", 20000)) << engine.logText();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The child has to be found while the engine lives. Once the engine is dead, ffmpeg is handed
    // to another parent and can no longer be found through the engine's pid.
    pid_t ff = ffmpegChildOf(engine.pid());
    ASSERT_GT(ff, 0);
    kill(engine.pid(), SIGKILL);
    engine.waitExit(10000);
    // Signal 0 delivers nothing and only reports whether the process exists. The loop gives ffmpeg
    // up to 400 * 50 ms = 20 s to write out the file, which must not be probed earlier.
    for (int i = 0; i < 400 && kill(ff, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(kill(ff, 0), 0) << "ffmpeg outlived the engine";
    ProbedMedia m = probeMedia(path);
    ASSERT_TRUE(m.ok) << m.error;
    ASSERT_TRUE(m.first("video") && m.first("audio"));
    // Half a second at 30 pictures per second, well under the two seconds recorded, since the last
    // pictures may have been lost with the engine.
    EXPECT_GT(m.first("video")->frames, 15);
}
