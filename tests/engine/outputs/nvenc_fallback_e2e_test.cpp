// The native encoder path of a recording under the real engine on a machine
// without an NVIDIA driver (this one), and with the tests' fake driver
// library standing in for one that refuses: the output says why it falls
// back, hands the encoder name to ffmpeg unchanged, and only "h264_nvenc"
// tries at all.
#include "output_e2e_util.h"
#include "support/media_probe.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <thread>

using namespace outputs_e2e;

namespace {

const std::string kFallback = "output record: native NVENC unavailable, encoding with ffmpeg: ";

struct Recorded {
    std::string log;
    Json end;  // the final "record.state"
};

// Records about a second with these extra settings and environment.
Recorded recordWith(const TempDir& dir, const std::string& path, const Json& extra, std::vector<std::string> env) {
    EngineProcess engine;
    EngineProcess::Options o;
    env.push_back("MIVORA_STUDIO_DATA=" + dir.path());
    o.env = env;
    Recorded run;
    if (engine.startReady(o).isNull()) return run;
    engine.send(colourScene("#20a040"));
    Json cmd = Json::object().set("cmd", "record.start").set("path", path).set("container", "mkv");
    for (const char* key : {"encoder", "nvenc"})
        if (extra.has(key)) cmd.set(key, extra.get(key));
    engine.send(cmd);
    // ffmpeg's own NVIDIA encoder cannot run here either, so a recording
    // may end before it ever records.
    auto first = engine.waitFor(
        [](const Json& j) {
            const std::string s = j.get("state").asString("");
            return j.get("ev").asString("") == "record.state" && (s == "recording" || s == "error");
        },
        20000);
    EXPECT_TRUE(first) << engine.logText();
    if (first && first->get("state").asString("") == "recording") {
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        engine.send(Json::object().set("cmd", "record.stop"));
        auto end = waitState(engine, "record.state", "stopped", 30000);
        EXPECT_TRUE(end) << engine.logText();
        if (end) run.end = *end;
    } else if (first) {
        run.end = *first;
    }
    run.log = engine.logText();
    return run;
}

TEST(NvencFallbackE2E, NativeTryIsLoggedOnlyForNvencAndSkippedOnRequest) {
    struct Case {
        const char* what;
        Json settings;
        std::vector<std::string> env;
        std::string reason;  // empty: no native try at all
    };
    const std::string fake = MIVORA_FAKE_NVENC_PATH;
    const Case cases[] = {
        {"no NVIDIA driver", Json::object().set("encoder", "h264_nvenc"), {},
         "libnvidia-encode.so.1 not found (no NVIDIA driver)"},
        {"driver too old (fake driver library)", Json::object().set("encoder", "h264_nvenc"),
         {"MIVORA_NVENC_LIBRARY=" + fake, "MIVORA_CUDA_LIBRARY=" + fake, "MIVORA_FAKE_NVENC_MAX_VERSION=160"},
         "driver supports NVENC API 10.0, needs 11.1 (update the NVIDIA driver)"},
        {"driver without an encoder on the GPU (fake driver library)", Json::object().set("encoder", "h264_nvenc"),
         {"MIVORA_NVENC_LIBRARY=" + fake, "MIVORA_CUDA_LIBRARY=" + fake, "MIVORA_FAKE_NVENC_FAIL=session:2:0"},
         "NVENC session failed (2): the engine's GPU may not be an NVIDIA GPU"},
        {"setting keeps ffmpeg", Json::object().set("encoder", "h264_nvenc").set("nvenc", "ffmpeg"), {}, ""},
        {"environment keeps ffmpeg", Json::object().set("encoder", "h264_nvenc"), {"MIVORA_NVENC=ffmpeg"}, ""},
    };
    void* driver = dlopen("libnvidia-encode.so.1", RTLD_NOW | RTLD_LOCAL);
    const bool driverPresent = driver != nullptr;
    if (driver) dlclose(driver);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first case is about a machine without the driver, like this one.
        if (&c == &cases[0] && driverPresent) continue;
        TempDir dir;
        Recorded run = recordWith(dir, dir.file("take.mkv"), c.settings, c.env);
        ASSERT_TRUE(run.end.isObject()) << run.log;
        const size_t ffmpegLine = run.log.find("ffmpeg record:");
        ASSERT_NE(ffmpegLine, std::string::npos) << run.log;
        // ffmpeg is asked for the encoder the user chose.
        EXPECT_NE(run.log.find("-c:v h264_nvenc", ffmpegLine), std::string::npos) << run.log;
        const size_t fallback = run.log.find(kFallback);
        if (c.reason.empty()) {
            EXPECT_EQ(fallback, std::string::npos) << run.log;
        } else {
            ASSERT_NE(fallback, std::string::npos) << run.log;
            EXPECT_EQ(run.log.compare(fallback + kFallback.size(), c.reason.size() + 1, c.reason + "\n"), 0) << run.log;
            EXPECT_LT(fallback, ffmpegLine);
        }
    }
}

TEST(NvencFallbackE2E, OtherEncodersNeverTryNativeAndRecordWithFfmpeg) {
    TempDir dir;
    const std::string path = dir.file("take.mkv");
    Recorded run = recordWith(dir, path, Json::object().set("encoder", "libx264"), {});
    ASSERT_TRUE(run.end.isObject()) << run.log;
    EXPECT_EQ(run.end.get("state").asString(""), "stopped") << run.log;
    EXPECT_EQ(run.log.find("native NVENC"), std::string::npos) << run.log;
    ProbedMedia m = probeMedia(path);
    ASSERT_TRUE(m.ok) << m.error;
    const ProbedStream* v = m.first("video");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->codec, "h264");
    EXPECT_GT(v->frames, 0);
}

}  // namespace
