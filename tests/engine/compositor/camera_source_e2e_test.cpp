// "camera" sources of the real engine, fed by generated libavdevice "lavfi"
// pictures (the test harness's stand-in for a V4L2 camera): the picture on
// the canvas, a camera that stops ("error" with the lost text), and a
// device that cannot be opened.
#include "support/engine_process.h"
#include "support/png_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

Json cameraScene(const std::string& id, const std::string& device) {
    Json list = Json::array();
    list.push(Json::object()
                  .set("id", id)
                  .set("type", "camera")
                  .set("rect", Json::object().set("x", 0).set("y", 0).set("w", 320).set("h", 240))
                  .set("config", Json::object().set("device", device)));
    return Json::object().set("cmd", "scene.set").set("sources", std::move(list));
}

std::optional<Json> awaitStatus(EngineProcess& engine, const std::string& id, const std::string& state) {
    return engine.waitFor(
        [&](const Json& j) {
            return j.get("ev").asString() == "source.status" && j.get("id").asString() == id &&
                   j.get("state").asString() == state;
        },
        10000);
}

TEST(CameraSourceE2E, ShowsTheCameraAndReportsItsLoss) {
    EngineProcess engine;
    EngineProcess::Options o;
    o.env = {"DISPLAY=", "PULSE_SERVER=unix:/nonexistent/pulse"};
    ASSERT_TRUE(engine.startReady(o).isObject());
    ASSERT_TRUE(engine.request(cameraScene("cam", "lavfi:color=c=0x00FF00:size=320x240:rate=10:duration=1.5,realtime")));
    ASSERT_TRUE(awaitStatus(engine, "cam", "ok")) << engine.logText();
    TempDir dir;
    auto r = engine.request(Json::object().set("cmd", "snapshot").set("path", dir.file("c.png")));
    ASSERT_TRUE(r && r->get("ok").asBool(false));
    PngImage img;
    ASSERT_TRUE(readPng(dir.file("c.png"), &img));
    const uint8_t* p = img.at(160, 120);
    EXPECT_LT(p[0], 10);
    EXPECT_GT(p[1], 245);
    EXPECT_LT(p[2], 10);
    // The generated camera stops after 1.5 s: lost, and not reopened.
    auto lost = awaitStatus(engine, "cam", "error");
    ASSERT_TRUE(lost) << engine.logText();
    EXPECT_EQ(lost->get("message").asString(), "انقطعت الكاميرا. أعد توصيلها ثم اختر المصدر من جديد.");
}

// A camera whose reader is stuck in a read (here: the next picture is ten
// seconds away) is dropped without waiting for it: the render thread
// answers the next commands at once.
TEST(CameraSourceE2E, DroppingACameraNeverWaitsForItsRead) {
    EngineProcess engine;
    EngineProcess::Options o;
    o.env = {"DISPLAY=", "PULSE_SERVER=unix:/nonexistent/pulse"};
    ASSERT_TRUE(engine.startReady(o).isObject());
    ASSERT_TRUE(engine.request(cameraScene("cam", "lavfi:color=c=blue:size=64x48:rate=0.1,realtime")));
    ASSERT_TRUE(awaitStatus(engine, "cam", "ok")) << engine.logText();
    Json empty = Json::object().set("cmd", "scene.set").set("sources", Json::array());
    ASSERT_TRUE(engine.request(empty, 3000)) << "scene.set waited for the camera's read";
    TempDir dir;
    EXPECT_TRUE(engine.request(Json::object().set("cmd", "snapshot").set("path", dir.file("c.png")), 3000));
}

TEST(CameraSourceE2E, ADeviceThatCannotOpenIsAnError) {
    EngineProcess engine;
    EngineProcess::Options o;
    o.env = {"DISPLAY=", "PULSE_SERVER=unix:/nonexistent/pulse"};
    ASSERT_TRUE(engine.startReady(o).isObject());
    ASSERT_TRUE(engine.request(cameraScene("cam", "/dev/video-none-here")));
    auto failed = awaitStatus(engine, "cam", "error");
    ASSERT_TRUE(failed) << engine.logText();
    EXPECT_EQ(failed->get("message").asString().rfind("تعذر فتح الكاميرا 0x", 0), 0u) << failed->get("message").asString();
    ASSERT_TRUE(engine.request(cameraScene("none", "")));
    auto empty = awaitStatus(engine, "none", "error");
    ASSERT_TRUE(empty);
}

}  // namespace
