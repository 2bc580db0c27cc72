// Recordings whose ffmpeg fails under the real engine: stopped, killed, out of
// disk space, or orphaned by a dying engine. Each must end with one clear
// report, free the recording slot and leave a playable file.
#include "output_e2e_util.h"
#include "support/ingest_server.h"
#include "support/media_probe.h"
#include "support/pulse_server.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

using namespace outputs_e2e;

namespace {

const char* const kUnresponsive = "توقف برنامج الترميز عن الاستجابة.";

// Gone, or a zombie nobody reaps (the engine that would have is dead).
bool processGone(pid_t pid) {
    if (kill(pid, 0) != 0) return true;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

bool waitGone(pid_t pid, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 50) {
        if (processGone(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return processGone(pid);
}

std::vector<std::string> fifosIn(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            struct stat st;
            if (lstat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) out.push_back(e->d_name);
        }
        closedir(d);
    }
    return out;
}

class EncoderFailureE2E : public ::testing::Test {
protected:
    // The engine with its private runtime folder and, for the tests of
    // unresponsive encoders, shortened patience.
    void start(std::vector<std::string> env = {}) {
        ASSERT_TRUE(pulse.ok()) << pulse.error();
        ASSERT_EQ(mkdir(runtime.file("run").c_str(), 0700), 0);
        EngineProcess::Options o;
        o.env = {pulse.env(), "MIVORA_STUDIO_DATA=" + dir.path(), "XDG_RUNTIME_DIR=" + runtime.file("run")};
        o.env.insert(o.env.end(), env.begin(), env.end());
        ASSERT_FALSE(engine.startReady(o).isNull());
        engine.send(colourScene("#2060c0"));
        Json ch = Json::array();
        ch.push(Json::object().set("id", "tone").set("kind", "input").set("device", PulseServer::kToneSource));
        engine.send(Json::object().set("cmd", "audio.channels").set("channels", ch));
    }

    void startRecording(const std::string& path, const std::string& container = "mp4") {
        engine.send(Json::object().set("cmd", "record.start").set("path", path).set("container", container));
        ASSERT_TRUE(waitState(engine, "record.state", "recording", 20000)) << engine.logText();
    }

    // Seconds of pictures ffmpeg's muxer has received, once at least `atLeast`.
    double waitMuxed(double atLeast) {
        auto stats = engine.waitFor(
            [&](const Json& j) {
                if (j.get("ev").asString("") != "stats") return false;
                return std::atof(j.get("outputs").get("record").get("ff_out_time_us").asString("0").c_str()) >=
                       atLeast * 1e6;
            },
            30000);
        EXPECT_TRUE(stats) << "the recording never reached " << atLeast << " s";
        return stats ? std::atof(stats->get("outputs").get("record").get("ff_out_time_us").asString("0").c_str()) / 1e6
                     : 0;
    }

    // A new recording starts: the slot was freed.
    void expectSlotFree() {
        engine.send(Json::object().set("cmd", "record.start").set("path", dir.file("next.mp4")));
        EXPECT_TRUE(waitState(engine, "record.state", "recording", 20000)) << engine.logText();
    }

    PulseServer pulse;
    TempDir dir, runtime;
    EngineProcess engine;
};

}  // namespace

TEST_F(EncoderFailureE2E, AnEncoderThatStopsTakingPicturesIsKilledAndReported) {
    // Long enough for ffmpeg's start, shorter than the 5 s freeze.
    start({"MIVORA_TEST_ENCODER_STALL_MS=2500"});
    const std::string path = dir.file("stall.mp4");
    startRecording(path);
    waitMuxed(2.5);
    // Frozen for longer than the writers wait: the recording ends as an
    // error while ffmpeg is still frozen, not when it wakes.
    auto stall = engine.request(Json::object().set("cmd", "debug.stall").set("thread", "encoder").set("ms", 5000));
    ASSERT_TRUE(stall && stall->get("ok").asBool(false));
    auto err = engine.waitFor(
        [](const Json& j) {
            return j.get("ev").asString("") == "record.state" && j.get("state").asString("") != "recording";
        },
        15000);
    ASSERT_TRUE(err) << engine.logText();
    EXPECT_EQ(err->get("state").asString(""), "error");
    EXPECT_EQ(err->get("message").asString(""), kUnresponsive);
    EXPECT_FALSE(err->get("userStop").asBool(true));
    EXPECT_NE(err->get("exitCode").asInt(0), 0);
    // ffmpeg never saw a picture cut in the middle.
    EXPECT_EQ(engine.logText().find("corrupt input packet"), std::string::npos) << engine.logText();
    ProbedMedia m = probeMedia(path);
    ASSERT_TRUE(m.ok) << m.error;
    ASSERT_TRUE(m.first("video") && m.first("audio"));
    EXPECT_GE(m.first("video")->duration, 1.5);
    expectSlotFree();
}

TEST_F(EncoderFailureE2E, AStreamWhoseEncoderStopsTakingPicturesDropsAndIsReconnected) {
    // Long enough for ffmpeg's start and its connection, shorter than the
    // 5 s freeze.
    start({"MIVORA_TEST_ENCODER_STALL_MS=3000"});
    IngestServer ingest(IngestServer::Kind::Rtmp, dir.file("ingest.flv"));
    ASSERT_TRUE(ingest.ok());
    engine.send(Json::object().set("cmd", "stream.start").set("url", ingest.url()));
    ASSERT_TRUE(waitState(engine, "stream.state", "live", 30000)) << engine.logText();
    auto stall = engine.request(Json::object().set("cmd", "debug.stall").set("thread", "encoder").set("ms", 5000));
    ASSERT_TRUE(stall && stall->get("ok").asBool(false));
    auto dropped = waitState(engine, "stream.state", "dropped", 15000);
    ASSERT_TRUE(dropped) << engine.logText();
    EXPECT_EQ(dropped->get("message").asString(""), kUnresponsive);
    EXPECT_FALSE(dropped->get("userStop").asBool(true));
    auto again = waitState(engine, "stream.state", "reconnecting", 5000);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get("attempt").asInt(0), 1);
    engine.send(Json::object().set("cmd", "stream.stop"));
    EXPECT_TRUE(waitState(engine, "stream.state", "stopped", 10000));
}

TEST_F(EncoderFailureE2E, AStopWhileTheEncoderIsStoppedEndsAndFreesTheSlot) {
    start({"MIVORA_TEST_ENCODER_STOP_MS=1500"});
    const std::string path = dir.file("stopped.mkv");
    startRecording(path, "mkv");
    waitMuxed(1.5);
    pid_t ff = ffmpegWritingTo(path);
    ASSERT_GT(ff, 0);
    ASSERT_EQ(kill(ff, SIGSTOP), 0);  // never continued
    engine.send(Json::object().set("cmd", "record.stop"));
    ASSERT_TRUE(waitState(engine, "record.state", "stopping", 5000));
    auto end = engine.waitFor(
        [](const Json& j) {
            const std::string s = j.get("state").asString("");
            return j.get("ev").asString("") == "record.state" && (s == "stopped" || s == "error");
        },
        15000);
    kill(ff, SIGKILL);
    ASSERT_TRUE(end) << "the stop never ended\n" << engine.logText();
    EXPECT_EQ(end->get("state").asString(""), "error");
    EXPECT_TRUE(end->get("userStop").asBool(false));
    EXPECT_EQ(end->get("message").asString(""), kUnresponsive);
    EXPECT_TRUE(waitGone(ff, 5000));
    ProbedMedia m = probeMedia(path);
    ASSERT_TRUE(m.ok) << m.error;
    EXPECT_TRUE(m.first("video") && m.first("audio"));
    expectSlotFree();
}

TEST_F(EncoderFailureE2E, AKilledEncoderLeavesAPlayableFileUpToItsLastSeconds) {
    start();
    struct Case {
        const char* container;
        double lostAtMost;  // seconds the muxer may hold back (MP4: a 2 s fragment)
    };
    for (const Case& c : {Case{"mp4", 2.5}, Case{"mkv", 0.5}}) {
        SCOPED_TRACE(c.container);
        const std::string path = dir.file(std::string("killed.") + c.container);
        startRecording(path, c.container);
        const double muxed = waitMuxed(4.5);
        pid_t ff = ffmpegWritingTo(path);
        ASSERT_GT(ff, 0);
        kill(ff, SIGKILL);
        auto err = waitState(engine, "record.state", "error", 20000);
        ASSERT_TRUE(err) << engine.logText();
        EXPECT_FALSE(err->get("userStop").asBool(true));
        EXPECT_EQ(err->get("message").asString(""), "أُنهي برنامج الترميز (ffmpeg) قسراً بإشارة من النظام (9).");
        ProbedMedia m = probeMedia(path);
        ASSERT_TRUE(m.ok) << m.error;
        const ProbedStream* v = m.first("video");
        const ProbedStream* a = m.first("audio");
        ASSERT_TRUE(v && a) << "the file lost its streams";
        EXPECT_GE(v->duration, muxed - c.lostAtMost) << "muxed " << muxed << " s before the kill";
        EXPECT_LT(std::fabs(v->duration - a->duration), 0.5) << "video " << v->duration << " s, audio " << a->duration;
    }
}

TEST_F(EncoderFailureE2E, AFullDiskLeavesAPlayableFile) {
    start();
    for (const char* container : {"mp4", "mkv"}) {
        SCOPED_TRACE(container);
        // A disk of 160 KiB: a few seconds of a colour scene and its tone.
        const std::string disk = dir.file(std::string("disk-") + container);
        ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
        if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=160k,mode=0700") != 0)
            GTEST_SKIP() << "cannot mount a small disk here: " << std::strerror(errno);
        const std::string path = disk + "/full." + container;
        startRecording(path, container);
        auto err = waitState(engine, "record.state", "error", 60000);
        std::string message = err ? err->get("message").asString("") : "";
        ProbedMedia m = probeMedia(path);
        umount2(disk.c_str(), MNT_DETACH);
        ASSERT_TRUE(err) << engine.logText();
        EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
        EXPECT_EQ(message.find("[error]"), std::string::npos) << message;
        ASSERT_TRUE(m.ok) << m.error;
        const ProbedStream* v = m.first("video");
        const ProbedStream* a = m.first("audio");
        ASSERT_TRUE(v && a) << "the file lost its streams";
        EXPECT_GE(v->duration, 1.5);
        EXPECT_LT(std::fabs(v->duration - a->duration), 0.5) << "video " << v->duration << " s, audio " << a->duration;
    }
}

TEST_F(EncoderFailureE2E, AnEncoderOrphanedBeforeItsInputsOpenEndsByItself) {
    start();
    const std::string path = dir.file("orphan.mp4");
    engine.send(Json::object().set("cmd", "record.start").set("path", path));
    ASSERT_TRUE(waitState(engine, "record.state", "starting", 10000));
    pid_t ff = ffmpegWritingTo(path);
    ASSERT_GT(ff, 0);
    // Killed before its writers could open the FIFOs: ffmpeg reaches its
    // open with nobody left to feed it.
    kill(engine.pid(), SIGKILL);
    engine.waitExit(10000);
    const bool gone = waitGone(ff, 25000);
    if (!gone) kill(ff, SIGKILL);
    EXPECT_TRUE(gone) << "ffmpeg waits for ever for a dead engine";
    std::vector<std::string> left;
    for (int i = 0; i < 40; ++i) {
        left = fifosIn(runtime.file("run/mivora"));
        if (left.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(left.empty()) << left.size() << " FIFOs left, the first " << left[0];
}

TEST_F(EncoderFailureE2E, FifosOfDeadEnginesAreRemovedAtStart) {
    const std::string folder = runtime.file("run/mivora");
    ASSERT_EQ(mkdir(runtime.file("run").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    waitpid(dead, nullptr, 0);
    const std::string stale = folder + "/mivora-" + std::to_string(dead) + "-record-1-v";
    const std::string live = folder + "/mivora-" + std::to_string(getpid()) + "-record-1-v";
    ASSERT_EQ(mkfifo(stale.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(live.c_str(), 0600), 0);
    EngineProcess::Options o;
    o.env = {"MIVORA_STUDIO_DATA=" + dir.path(), "XDG_RUNTIME_DIR=" + runtime.file("run")};
    ASSERT_FALSE(engine.startReady(o).isNull());
    EXPECT_NE(access(stale.c_str(), F_OK), 0) << "the FIFO of a dead engine is still there";
    EXPECT_EQ(access(live.c_str(), F_OK), 0) << "the FIFO of a running process was removed";
    // Standard error is read on a thread of its own: "ready" can come first.
    EXPECT_TRUE(engine.waitForLog("outputs: removed 1 stale encoder FIFOs", 10000)) << engine.logText();
    unlink(live.c_str());
}

TEST_F(EncoderFailureE2E, AFailedStartIsExplainedByFfmpegsErrorNotItsWarnings) {
    start();
    const std::string path = dir.file("no-such-folder/take.mp4");
    engine.send(Json::object().set("cmd", "record.start").set("path", path));
    auto err = waitState(engine, "record.state", "error", 20000);
    ASSERT_TRUE(err) << engine.logText();
    EXPECT_FALSE(err->get("userStop").asBool(true));
    EXPECT_EQ(err->get("message").asString(""), path + ": No such file or directory") << engine.logText();
}
