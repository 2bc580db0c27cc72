// The native encoder path through the real engine, with the tests' fake
// NVIDIA driver library standing in for a GPU (it encodes with libx264 and
// holds B-frames like NVENC): recordings and streams whose pictures the
// engine encodes and ffmpeg only copies, and the "debug.encodeFile" bench.
#include "output_e2e_util.h"
#include "support/ingest_server.h"
#include "support/media_fixtures.h"
#include "support/media_probe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>
#include <sys/stat.h>
#include <thread>

using namespace outputs_e2e;

namespace {

const std::string kFake = MIVORA_FAKE_NVENC_PATH;

class NativeEncodeE2E : public ::testing::Test {
protected:
    // An engine on the fake driver with a small canvas.
    bool startEngine(std::vector<std::string> env = {}, bool fakeDriver = true, bool testMode = true) {
        EngineProcess::Options o;
        env.push_back("MIVORA_STUDIO_DATA=" + dir.path());
        if (fakeDriver) {
            env.push_back("MIVORA_NVENC_LIBRARY=" + kFake);
            env.push_back("MIVORA_CUDA_LIBRARY=" + kFake);
        }
        o.env = env;
        o.testMode = testMode;
        if (engine.startReady(o).isNull()) return false;
        auto r = engine.request(Json::object().set("cmd", "canvas.set").set("w", 640).set("h", 360).set("fps", 30));
        if (!r || !r->get("ok").asBool(false)) return false;
        engine.send(colourScene("#3060c0"));
        return true;
    }

    // The next "stats" whose output of that name has encoded frames.
    std::optional<Json> statsOf(const std::string& name, int timeoutMs) {
        auto s = engine.waitFor(
            [&](const Json& j) {
                return j.get("ev").asString("") == "stats" &&
                       j.get("outputs").get(name).get("frames").asInt64(0) > 0;
            },
            timeoutMs);
        if (!s) return std::nullopt;
        return s->get("outputs").get(name);
    }

    TempDir dir;
    EngineProcess engine;
};

TEST_F(NativeEncodeE2E, RecordingIsEncodedInTheEngineAndCopiedByFfmpeg) {
    ASSERT_TRUE(startEngine());
    const std::string path = dir.file("native.mp4");
    engine.send(Json::object().set("cmd", "record.start").set("path", path).set("encoder", "h264_nvenc"));
    ASSERT_TRUE(waitState(engine, "record.state", "recording", 20000)) << engine.logText();
    auto stats = statsOf("record", 10000);
    ASSERT_TRUE(stats) << engine.logText();
    EXPECT_TRUE(stats->get("native").asBool(false));
    EXPECT_EQ(stats->get("encoder").asString(""), "h264_nvenc");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    engine.send(Json::object().set("cmd", "record.stop"));
    auto end = waitState(engine, "record.state", "stopped", 30000);
    ASSERT_TRUE(end) << engine.logText();

    const std::string log = engine.logText();
    EXPECT_NE(log.find("nvenc: native session 640x360@30 6000 kbps (p4 hq cbr, 2 B-frames)"), std::string::npos) << log;
    EXPECT_EQ(log.find("native NVENC unavailable"), std::string::npos) << log;
    const size_t command = log.find("ffmpeg record:");
    ASSERT_NE(command, std::string::npos);
    const std::string line = log.substr(command, log.find('\n', command) - command);
    EXPECT_NE(line.find("-f mpegts -i"), std::string::npos) << line;
    EXPECT_NE(line.find("-c:v copy"), std::string::npos) << line;
    EXPECT_EQ(line.find("rawvideo"), std::string::npos) << line;

    ProbedMedia m = probeMedia(path);
    ASSERT_TRUE(m.ok) << m.error;
    const ProbedStream* v = m.first("video");
    const ProbedStream* a = m.first("audio");
    ASSERT_TRUE(v && a);
    EXPECT_EQ(v->codec, "h264");
    EXPECT_EQ(v->width, 640);
    EXPECT_EQ(v->height, 360);
    EXPECT_GE(v->frames, 45);
    // Every picture handed to the output reached the file, and the sound
    // ends with the pictures.
    const int64_t handed = end->get("frames").asInt64(0) - end->get("skipped").asInt64(0);
    EXPECT_EQ(v->frames, handed);
    EXPECT_NEAR(a->duration, v->duration, 0.25);
}

// A session that fails while recording (the driver refuses the 31st
// picture, or its bitstream lock): the failure sticks, every later picture is
// counted as skipped, and the recording still stops cleanly with the pictures
// encoded before it.
TEST_F(NativeEncodeE2E, SessionFailureMidRecordingSticksAndTheStopStillEnds) {
    for (const char* failure : {"encode:20:30", "lock:20:30"}) {
        SCOPED_TRACE(failure);
        EngineProcess e;
        EngineProcess::Options o;
        o.env = {"MIVORA_STUDIO_DATA=" + dir.path(), "MIVORA_NVENC_LIBRARY=" + kFake, "MIVORA_CUDA_LIBRARY=" + kFake,
                 std::string("MIVORA_FAKE_NVENC_FAIL=") + failure};
        ASSERT_FALSE(e.startReady(o).isNull());
        ASSERT_TRUE(e.request(Json::object().set("cmd", "canvas.set").set("w", 320).set("h", 240)));
        e.send(colourScene("#c03060"));
        const std::string path = dir.file(std::string("failed-") + failure[0] + ".mkv");
        e.send(Json::object()
                   .set("cmd", "record.start")
                   .set("path", path)
                   .set("container", "mkv")
                   .set("encoder", "h264_nvenc"));
        ASSERT_TRUE(waitState(e, "record.state", "recording", 20000)) << e.logText();
        ASSERT_TRUE(e.waitForLog(std::string("nvenc: ") + (failure[0] == 'e' ? "encode" : "lock") + " failed 20", 10000))
            << e.logText();
        // Pictures keep coming and are counted as skipped.
        auto skipping = e.waitFor(
            [](const Json& j) {
                return j.get("ev").asString("") == "stats" &&
                       j.get("outputs").get("record").get("skipped").asInt64(0) > 10;
            },
            10000);
        EXPECT_TRUE(skipping) << e.logText();
        e.send(Json::object().set("cmd", "record.stop"));
        auto end = waitState(e, "record.state", "stopped", 30000);
        ASSERT_TRUE(end) << e.logText();
        EXPECT_GT(end->get("skipped").asInt64(0), 10);
        ProbedMedia m = probeMedia(path);
        ASSERT_TRUE(m.ok) << m.error;
        ASSERT_TRUE(m.first("video"));
        EXPECT_GE(m.first("video")->frames, 20);
        EXPECT_LE(m.first("video")->frames, 30);
    }
}

TEST_F(NativeEncodeE2E, StreamReachesTheIngestOnTheNativePath) {
    IngestServer ingest(IngestServer::Kind::Rtmp, dir.file("in.flv"), "live/nativekey1");
    ASSERT_TRUE(ingest.ok());
    ASSERT_TRUE(startEngine());
    engine.send(Json::object().set("cmd", "stream.start").set("url", ingest.url()).set("encoder", "h264_nvenc"));
    ASSERT_TRUE(waitState(engine, "stream.state", "live", 20000)) << engine.logText();
    auto stats = statsOf("stream", 10000);
    ASSERT_TRUE(stats);
    EXPECT_TRUE(stats->get("native").asBool(false));
    EXPECT_EQ(stats->get("kbps").asInt(0), 3500);
    EXPECT_EQ(stats->get("targetKbps").asInt(0), 3500);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    engine.send(Json::object().set("cmd", "stream.stop"));
    ASSERT_TRUE(waitState(engine, "stream.state", "stopped", 30000)) << engine.logText();
    EXPECT_EQ(ingest.waitEnd(15000), 0);
    EXPECT_NE(engine.logText().find("nvenc: native session 640x360@30 3500 kbps"), std::string::npos);
    ProbedMedia m = probeMedia(dir.file("in.flv"));
    ASSERT_TRUE(m.ok) << m.error;
    ASSERT_TRUE(m.first("video") && m.first("audio"));
    EXPECT_EQ(m.first("video")->codec, "h264");
    EXPECT_EQ(m.first("video")->width, 640);
    EXPECT_GE(m.first("video")->frames, 30);
}

// The uplink stalls (the engine's ffmpeg is held, so the stream stops
// draining, like a throttled ingest): the rate halves down to its floor;
// once it drains again the rate climbs back. The fake driver pads each
// picture with filler data to the constant rate, as NVENC does for streams.
TEST_F(NativeEncodeE2E, StalledUplinkLowersTheBitrateToTheFloorAndRecoveryRaisesIt) {
    IngestServer ingest(IngestServer::Kind::Rtmp, dir.file("adapt.flv"), "live/adaptkey1");
    ASSERT_TRUE(ingest.ok());
    ASSERT_TRUE(startEngine({"MIVORA_STREAM_QUEUE_SECS=1"}));
    engine.send(Json::object()
                    .set("cmd", "stream.start")
                    .set("url", ingest.url())
                    .set("encoder", "h264_nvenc")
                    .set("kbps", 3500));
    ASSERT_TRUE(waitState(engine, "stream.state", "live", 20000)) << engine.logText();

    auto nextKbps = [&](int timeoutMs) -> int {
        auto s = engine.waitFor(
            [](const Json& j) { return j.get("ev").asString("") == "stats" && j.get("outputs").has("stream"); },
            timeoutMs);
        return s ? s->get("outputs").get("stream").get("kbps").asInt(-1) : -1;
    };
    const int floor = 875;  // a quarter of the target
    int kbps = 3500;
    std::vector<int> lowered;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    auto lastStall = std::chrono::steady_clock::now() - std::chrono::seconds(10);
    while (kbps > floor && std::chrono::steady_clock::now() < deadline) {
        if (std::chrono::steady_clock::now() - lastStall > std::chrono::milliseconds(1800)) {
            engine.send(Json::object().set("cmd", "debug.stall").set("thread", "encoder").set("ms", 2000));
            lastStall = std::chrono::steady_clock::now();
        }
        int now = nextKbps(3000);
        ASSERT_GE(now, floor) << engine.logText();
        if (now < kbps) lowered.push_back(now);
        kbps = now;
    }
    ASSERT_EQ(kbps, floor) << engine.logText();
    // Each check halves (pictures lost, or 2.5 s waiting) or takes 70 % (over
    // a second waiting), never below the floor. The encoder applies a new
    // rate between pictures, so while it is stalled several checks may land
    // as one change: every change in the log must be such a chain of steps.
    EXPECT_FALSE(lowered.empty());
    const auto reachable = [floor](int from, int to) {
        std::vector<int> level{from};
        for (int depth = 0; depth < 6 && !level.empty(); ++depth) {
            std::vector<int> next;
            for (int v : level) {
                for (int w : {std::max(floor, v / 2), std::max(floor, v * 7 / 10)}) {
                    if (w == to) return true;
                    if (w < v) next.push_back(w);
                }
            }
            level = std::move(next);
        }
        return false;
    };
    int before = 3500;
    const std::string log = engine.logText();
    const std::string mark = "stream: bitrate -> ";
    for (size_t at = log.find(mark); at != std::string::npos && before > floor; at = log.find(mark, at + 1)) {
        const int k = std::atoi(log.c_str() + at + mark.size());
        EXPECT_TRUE(reachable(before, k)) << before << " -> " << k;
        before = k;
    }
    EXPECT_EQ(before, floor);
    EXPECT_NE(engine.logText().find("stream: bitrate -> 875 kbps (uplink congested)"), std::string::npos);

    // Drained again: four healthy checks, then the first raise.
    int raised = -1;
    for (int i = 0; i < 30 && raised <= floor; ++i) raised = nextKbps(3000);
    EXPECT_EQ(raised, floor + 350) << engine.logText();
    engine.send(Json::object().set("cmd", "stream.stop"));
    EXPECT_TRUE(waitState(engine, "stream.state", "stopped", 30000));
}

// Raw NV12 pictures of 320x240 whose luma steps up, plus a partial picture.
std::string rawPictures(int count, size_t extra) {
    const size_t size = 320 * 240 * 3 / 2;
    std::string bytes;
    for (int i = 0; i < count; ++i) {
        std::string p(size, static_cast<char>(128));
        std::fill(p.begin(), p.begin() + 320 * 240, static_cast<char>(30 + 10 * i));
        bytes += p;
    }
    bytes.append(extra, static_cast<char>(16));
    return bytes;
}

TEST_F(NativeEncodeE2E, EncodeFileEncodesTheWholePicturesOfTheInput) {
    ASSERT_TRUE(startEngine());
    const std::string in = dir.file("in.nv12"), out = dir.file("out.ts");
    ASSERT_TRUE(writeFileBytes(in, rawPictures(14, 1000)));
    auto r = engine.request(Json::object()
                                .set("cmd", "debug.encodeFile")
                                .set("w", 320)
                                .set("h", 240)
                                .set("fps", 30)
                                .set("kbps", 2000)
                                .set("in", in)
                                .set("out", out),
                            60000);
    ASSERT_TRUE(r) << engine.logText();
    EXPECT_TRUE(r->get("ok").asBool(false)) << r->dump();
    EXPECT_EQ(r->get("error").asString("?"), "");
    EXPECT_EQ(r->get("frames").asInt(0), 14);
    EXPECT_GT(r->get("ms").asNumber(-1), 0);
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(r->get("bytes").asInt64(0), st.st_size);
    EXPECT_EQ(st.st_size % 188, 0);
    ProbedMedia m = probeMedia(out);
    ASSERT_TRUE(m.ok) << m.error;
    ASSERT_TRUE(m.first("video"));
    EXPECT_EQ(m.first("video")->frames, 14);
    EXPECT_EQ(m.first("video")->width, 320);
}

TEST_F(NativeEncodeE2E, EncodeFileRefusals) {
    const std::string in = dir.file("in.nv12");
    ASSERT_TRUE(writeFileBytes(in, rawPictures(2, 0)));
    struct Case {
        const char* what;
        bool fakeDriver, testMode;
        std::string inPath;
        std::string error;
    };
    const Case cases[] = {
        {"outside test mode", true, false, in, ""},
        {"no NVIDIA driver", false, true, in, "libnvidia-encode.so.1 not found (no NVIDIA driver)"},
        {"relative input", true, true, "in.nv12", ""},
        {"missing input", true, true, dir.file("none.nv12"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineProcess e;
        EngineProcess::Options o;
        o.env = {"MIVORA_STUDIO_DATA=" + dir.path()};
        if (c.fakeDriver) o.env.insert(o.env.end(), {"MIVORA_NVENC_LIBRARY=" + kFake, "MIVORA_CUDA_LIBRARY=" + kFake});
        o.testMode = c.testMode;
        ASSERT_FALSE(e.startReady(o).isNull());
        const std::string out = dir.file(std::string("out-") + std::to_string(&c - cases) + ".ts");
        auto r = e.request(Json::object()
                               .set("cmd", "debug.encodeFile")
                               .set("w", 320)
                               .set("h", 240)
                               .set("in", c.inPath)
                               .set("out", out));
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->get("ok").asBool(true));
        EXPECT_EQ(r->get("error").asString("?"), c.error);
        EXPECT_FALSE(r->has("frames"));
        // Nothing is written where nothing was encoded.
        struct stat st {};
        EXPECT_NE(stat(out.c_str(), &st), 0);
    }
}

}  // namespace
