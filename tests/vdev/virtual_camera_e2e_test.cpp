// The virtual camera end to end: the real engine composing a scene, the
// real mivora-vcam reading its shared block and writing YUV4MPEG2 to a
// pipe; pictures are checked at known points (colours, the size the reader
// asked for, letterbox bars, the standby picture while the engine does not
// write).
#include "support/camera_reader.h"
#include "support/engine_process.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

using namespace vdev_e2e;

namespace {

const char* kNotRegistered =
    "مكوّن الكاميرا الافتراضية غير مسجّل في ويندوز. سجّله مرة واحدة من زر «تسجيل الكاميرا» (يطلب ويندوز موافقة "
    "المسؤول).";

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A live picture of the split scene in a w x h camera picture, with the
// canvas's 16:9 letterboxed into it when the aspect differs.
bool isSplitScene(const std::vector<uint8_t>& f, int w, int h, int barRows) {
    const int mid = h / 2;
    if (!near(sampleI420(f, w, h, w / 4, mid), kRed)) return false;
    if (!near(sampleI420(f, w, h, 3 * w / 4, mid), kBlue)) return false;
    if (barRows > 0) {
        // Bars above and below; the content starts right after them.
        if (!near(sampleI420(f, w, h, w / 4, barRows / 2), kBar, 1)) return false;
        if (!near(sampleI420(f, w, h, 3 * w / 4, h - 1 - barRows / 2), kBar, 1)) return false;
        if (!near(sampleI420(f, w, h, w / 4, barRows + 2), kRed)) return false;
    } else if (!near(sampleI420(f, w, h, w / 4, 1), kRed)) {
        return false;
    }
    return true;
}

bool isStandby(const std::vector<uint8_t>& f, int w, int h) {
    return near(sampleI420(f, w, h, w / 2, h / 2), kStandby, 0) && near(sampleI420(f, w, h, 2, 2), kStandby, 0);
}

}  // namespace

TEST(VirtualCameraE2E, LocalTestModeLetterboxesTheCanvasAndShowsStandbyWhenTheEngineStops) {
    const std::string tag = processTag();
    const std::vector<std::string> env{"MIVORA_VCAM_LOCAL=1", "MIVORA_VCAM_TAG=" + tag, "MIVORA_VAUDIO_TAG=" + tag};
    EngineProcess engine;
    EngineProcess::Options o;
    o.env = env;
    ASSERT_FALSE(engine.startReady(o).isNull());
    engine.send(splitScene());

    // The reader first: no engine writes yet, so the standby picture.
    CameraReader reader;
    ASSERT_TRUE(reader.start({"--y4m", "--size", "640x480", "--fps", "30"}, env));
    ASSERT_TRUE(reader.readHeader(10000)) << reader.log();
    EXPECT_EQ(reader.width, 640);
    EXPECT_EQ(reader.height, 480);
    EXPECT_TRUE(reader.waitFrame([&](const auto& f) { return isStandby(f, 640, 480); }, 5000)) << reader.log();

    auto status = engine.request(Json::object().set("cmd", "vcam.status"));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->get("localTest").asBool(false));
    EXPECT_FALSE(status->get("on").asBool(true));
    EXPECT_TRUE(status->get("dllPresent").asBool(false));
    EXPECT_TRUE(status->get("audioDllPresent").asBool(false));

    // Test mode: on at once, no registration needed.
    std::vector<std::string> seen;
    engine.send(Json::object().set("cmd", "vcam.start"));
    auto on = waitVcamState(engine, "on", 10000, &seen);
    ASSERT_TRUE(on) << engine.logText();
    EXPECT_EQ(seen, std::vector<std::string>{"on"});
    EXPECT_TRUE(on->get("status").get("on").asBool(false));
    EXPECT_FALSE(on->has("message"));

    // 1280 x 720 into 640 x 480: 640 x 360 with 60 rows of bars each side.
    EXPECT_TRUE(reader.waitFrame([&](const auto& f) { return isSplitScene(f, 640, 480, 60); }, 15000))
        << engine.logText() << reader.log();
    ASSERT_TRUE(engine.waitForLog("vcam: client reading 640x480", 5000));

    // The reader's request and counters reach the engine's statistics.
    auto stats = engine.waitFor(
        [](const Json& j) {
            return j.get("ev").asString() == "stats" && j.get("vcam").get("readerFrames").asInt(0) > 0;
        },
        5000);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->get("vcam").get("reqW").asInt(0), 640);
    EXPECT_EQ(stats->get("vcam").get("reqH").asInt(0), 480);
    EXPECT_EQ(stats->get("vcam").get("reqFps").asInt(0), 30);
    EXPECT_TRUE(stats->get("vcam").get("reading").asBool(false));
    EXPECT_GT(stats->get("vcam").get("written").asInt(0), 0);

    // Stopping lets go of the block at once: standby again.
    engine.send(Json::object().set("cmd", "vcam.stop"));
    ASSERT_TRUE(waitVcamState(engine, "off", 5000));
    EXPECT_TRUE(reader.waitFrame([&](const auto& f) { return isStandby(f, 640, 480); }, 5000)) << reader.log();
    EXPECT_EQ(reader.stop(), 0);
}

TEST(VirtualCameraE2E, NormalModeNeedsTheRegistrationAndTheModule) {
    TempDir home;
    const std::string tag = processTag();
    const std::string modprobe = home.file("modprobe.sh");
    {
        std::ofstream(modprobe) << "#!/bin/sh\nexit $(cat " << home.file("code") << ")\n";
        chmod(modprobe.c_str(), 0700);
        std::ofstream(home.file("code")) << "1\n";
    }
    const std::vector<std::string> env{"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.file("config"),
                                       "MIVORA_VCAM_TAG=" + tag, "MIVORA_VAUDIO_TAG=" + tag,
                                       "MIVORA_VCAM_MODPROBE=" + modprobe};
    EngineProcess engine;
    EngineProcess::Options o;
    o.env = env;
    ASSERT_FALSE(engine.startReady(o).isNull());
    engine.send(splitScene());

    engine.send(Json::object().set("cmd", "vcam.start"));
    auto refused = waitVcamState(engine, "error", 10000);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->get("message").asString(), kNotRegistered);
    EXPECT_FALSE(refused->get("status").get("registered").asBool(true));
    EXPECT_FALSE(refused->get("status").get("localTest").asBool(true));

    std::vector<std::string> seen;
    engine.send(Json::object().set("cmd", "vcam.register"));
    auto registered = waitVcamState(engine, "registered", 10000, &seen);
    ASSERT_TRUE(registered) << engine.logText();
    EXPECT_EQ(seen, (std::vector<std::string>{"registering", "registered"}));
    for (const char* key : {"registered", "registeredHere", "audioRegistered", "audioRegisteredHere"})
        EXPECT_TRUE(registered->get("status").get(key).asBool(false)) << key;
    const std::string unit = home.file("config/systemd/user/mivora-vcam.service");
    struct stat st {};
    ASSERT_EQ(stat(unit.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(readFile(unit).find(std::string("ExecStart=\"") + MIVORA_VCAM_PATH + "\" --v4l2 auto"),
              std::string::npos);

    // The module cannot be loaded (the stand-in for pkexec modprobe fails).
    seen.clear();
    engine.send(Json::object().set("cmd", "vcam.start"));
    auto failed = waitVcamState(engine, "error", 10000, &seen);
    ASSERT_TRUE(failed);
    EXPECT_EQ(seen, (std::vector<std::string>{"starting", "error"}));
    EXPECT_EQ(failed->get("message").asString(),
              "تعذر تشغيل الكاميرا الافتراضية (0x00000001). أعد المحاولة، وإن تكرر فأعد تسجيل المكوّن.");

    std::ofstream(home.file("code")) << "0\n";
    seen.clear();
    engine.send(Json::object().set("cmd", "vcam.start"));
    ASSERT_TRUE(waitVcamState(engine, "on", 10000, &seen));
    EXPECT_EQ(seen, (std::vector<std::string>{"starting", "on"}));

    // A reader of the normal names at the default mode (1280 x 720 at 30):
    // the canvas's own size, no bars.
    CameraReader reader;
    ASSERT_TRUE(reader.start({"--y4m"}, {"MIVORA_VCAM_TAG=" + tag}));
    ASSERT_TRUE(reader.readHeader(10000)) << reader.log();
    EXPECT_EQ(reader.width, 1280);
    EXPECT_EQ(reader.height, 720);
    EXPECT_TRUE(reader.waitFrame([&](const auto& f) { return isSplitScene(f, 1280, 720, 0); }, 15000))
        << engine.logText() << reader.log();

    // Stopped and started again: on at once, the camera still exists.
    engine.send(Json::object().set("cmd", "vcam.stop"));
    ASSERT_TRUE(waitVcamState(engine, "off", 5000));
    seen.clear();
    engine.send(Json::object().set("cmd", "vcam.start"));
    ASSERT_TRUE(waitVcamState(engine, "on", 5000, &seen));
    EXPECT_EQ(seen, std::vector<std::string>{"on"});
    EXPECT_EQ(reader.stop(), 0);

    seen.clear();
    engine.send(Json::object().set("cmd", "vcam.unregister"));
    auto unregistered = waitVcamState(engine, "unregistered", 10000, &seen);
    ASSERT_TRUE(unregistered);
    EXPECT_EQ(seen, (std::vector<std::string>{"unregistering", "unregistered"}));
    EXPECT_FALSE(unregistered->get("status").get("registered").asBool(true));
    EXPECT_FALSE(unregistered->get("status").get("on").asBool(true));
    EXPECT_NE(stat(unit.c_str(), &st), 0);

    engine.send(Json::object().set("cmd", "vcam.remove"));
    ASSERT_TRUE(waitVcamState(engine, "removed", 5000));
}
