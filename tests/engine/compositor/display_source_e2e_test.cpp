// "display" sources of the real engine on a private X server with two RandR
// monitors: each source shows its own monitor's rectangle of the screen
// (windows of solid colours drawn there by the test), the primary monitor
// without a name, the status for a monitor that is not connected,
// and the pointer drawn in only when asked.
#include "support/engine_process.h"
#include "support/png_reader.h"
#include "support/x_client.h"
#include "support/xvfb_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

// Two monitors side by side, of different sizes, on a 2560x1024 screen.
struct TwoMonitors {
    XvfbServer server{"2560x1024x24"};
    XClient x{server.ok() ? server.display() : ":0"};

    TwoMonitors() {
        if (server.ok() && x.ok()) x.setMonitors({{0, 0, 1280, 720}, {1280, 0, 1280, 1024}});
    }
    bool ok() const { return server.ok() && x.ok(); }

    EngineProcess::Options options() const {
        EngineProcess::Options o;
        o.env = {server.env(), "PULSE_SERVER=unix:/nonexistent/pulse"};
        return o;
    }
};

Json rectOf(double x, double y, double w, double h) {
    return Json::object().set("x", x).set("y", y).set("w", w).set("h", h);
}

Json displaySource(const std::string& id, Json config, Json rect) {
    return Json::object().set("id", id).set("type", "display").set("rect", std::move(rect)).set("config", std::move(config));
}

Json sceneOf(std::vector<Json> sources) {
    Json list = Json::array();
    for (Json& s : sources) list.push(std::move(s));
    return Json::object().set("cmd", "scene.set").set("sources", std::move(list));
}

std::vector<Json> statusesOf(EngineProcess& engine, const std::string& id, size_t from = 0);

// Waits (bounded) until each id has reported the state it is waited for;
// reports that came before the reply of the command count too (those from
// history index `from` on).
bool awaitStates(EngineProcess& engine, const std::vector<std::pair<std::string, std::string>>& wanted,
                 size_t from = 0) {
    for (int i = 0; i < 1000; ++i) {
        bool all = true;
        for (const auto& [id, state] : wanted) {
            bool seen = false;
            for (const Json& r : statusesOf(engine, id, from)) seen = seen || r.get("state").asString() == state;
            all = all && seen;
        }
        if (all) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::vector<Json> statusesOf(EngineProcess& engine, const std::string& id, size_t from) {
    std::vector<Json> out;
    auto lines = engine.history();
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].get("ev").asString() == "source.status" && lines[i].get("id").asString() == id)
            out.push_back(lines[i]);
    return out;
}

bool near(const uint8_t* p, int r, int g, int b, int tolerance = 3) {
    return std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance && std::abs(p[2] - b) <= tolerance;
}

::testing::AssertionResult pixelIs(const PngImage& img, int x, int y, int r, int g, int b) {
    const uint8_t* p = img.at(x, y);
    if (near(p, r, g, b) && p[3] == 255) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "at " << x << "," << y << ": " << int(p[0]) << "," << int(p[1]) << ","
                                         << int(p[2]) << "," << int(p[3]) << " wanted " << r << "," << g << "," << b;
}

PngImage snapshot(EngineProcess& engine, const TempDir& dir, const std::string& name) {
    PngImage img;
    auto r = engine.request(Json::object().set("cmd", "snapshot").set("path", dir.file(name)));
    EXPECT_TRUE(r && r->get("ok").asBool(false)) << engine.logText();
    EXPECT_TRUE(readPng(dir.file(name), &img));
    return img;
}

TEST(DisplaySourceE2E, EachSourceShowsItsMonitor) {
    TwoMonitors screen;
    ASSERT_TRUE(screen.ok()) << "Xvfb did not start";
    // Red fills the first monitor; the second is blue with a green square
    // at 100,100 (200 wide), which shows where its origin lands.
    screen.x.makeWindow(0, 0, 1280, 720, 0xFF0000, true);
    screen.x.makeWindow(1280, 0, 1280, 1024, 0x0000FF, true);
    screen.x.makeWindow(1280 + 100, 100, 200, 200, 0x00FF00, true);

    EngineProcess engine;
    ASSERT_TRUE(engine.startReady(screen.options()).isObject());
    const Json noCursor = Json::object().set("cursor", false);
    auto reply = engine.request(sceneOf({
        displaySource("m2", Json::object().set("display", "M2").set("cursor", false), rectOf(640, 0, 640, 512)),
        displaySource("m1", Json::object().set("display", "M1").set("cursor", false), rectOf(0, 0, 640, 360)),
        // No name: the primary monitor, which X leaves unset; the leftmost
        // one stands in for it.
        displaySource("primary", noCursor, rectOf(0, 400, 320, 180)),
        displaySource("gone", Json::object().set("display", "M9"), rectOf(400, 400, 100, 100)),
    }));
    ASSERT_TRUE(reply && reply->get("ok").asBool(false)) << engine.logText();
    ASSERT_TRUE(awaitStates(engine, {{"m1", "ok"}, {"m2", "ok"}, {"primary", "ok"}, {"gone", "missing"}}))
        << engine.logText();

    // Started captures wait for their first picture ("waiting", unless it
    // arrived before the first tick reported), then say "ok".
    for (const char* id : {"m1", "m2", "primary"}) {
        SCOPED_TRACE(id);
        auto reports = statusesOf(engine, id);
        ASSERT_GE(reports.size(), 1u);
        ASSERT_LE(reports.size(), 2u);
        if (reports.size() == 2) {
            EXPECT_EQ(reports[0].get("state").asString(), "waiting");
        }
        EXPECT_EQ(reports.back().get("state").asString(), "ok");
        EXPECT_EQ(reports.back().get("message").asString(), "");
    }
    // A named monitor that is not connected does not fall back to another.
    auto gone = statusesOf(engine, "gone");
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].get("message").asString(), "الشاشة المختارة غير متصلة. اختر شاشة أخرى من خصائص المصدر.");

    TempDir dir;
    PngImage img = snapshot(engine, dir, "canvas.png");
    ASSERT_EQ(img.w, 1280);
    struct Probe {
        const char* what;
        int x, y, r, g, b;
    } probes[] = {
        {"first monitor", 320, 180, 255, 0, 0},
        {"first monitor's corner", 636, 356, 255, 0, 0},
        {"second monitor at half size", 640 + 20, 20, 0, 0, 255},
        {"second monitor's square", 640 + 100, 100, 0, 255, 0},
        {"second monitor past the square", 640 + 160, 100, 0, 0, 255},
        {"second monitor's bottom", 640 + 600, 500, 0, 0, 255},
        {"primary", 160, 490, 255, 0, 0},
        {"nothing drawn for the missing one", 450, 450, 0, 0, 0},
    };
    for (const Probe& p : probes) EXPECT_TRUE(pixelIs(img, p.x, p.y, p.r, p.g, p.b)) << p.what;

    // The captures follow the screen: the square moves.
    screen.x.makeWindow(1280 + 1000, 800, 200, 200, 0xFFFF00, true);
    bool seen = false;
    for (int attempt = 0; attempt < 100 && !seen; ++attempt) {
        PngImage again = snapshot(engine, dir, "again.png");
        seen = again.w == 1280 && near(again.at(640 + 550, 450), 255, 255, 0);
    }
    EXPECT_TRUE(seen) << "the new window never showed";
}

// A monitor whose rectangle cannot be read (it reaches past the screen) ends
// its capture with an X error: that source says why and tries again, the
// engine and the other source go on.
TEST(DisplaySourceE2E, AnUnreadableMonitorFailsThatSourceOnly) {
    XvfbServer server{"1280x720x24"};
    XClient x{server.ok() ? server.display() : ":0"};
    ASSERT_TRUE(server.ok() && x.ok()) << "Xvfb did not start";
    x.setMonitors({{0, 0, 640, 720}, {640, 0, 1280, 720}});
    x.makeWindow(0, 0, 640, 720, 0x00FF00, true);
    EngineProcess engine;
    EngineProcess::Options o;
    o.env = {server.env(), "PULSE_SERVER=unix:/nonexistent/pulse"};
    ASSERT_TRUE(engine.startReady(o).isObject());
    auto reply = engine.request(sceneOf({
        displaySource("past", Json::object().set("display", "M2"), rectOf(0, 0, 640, 360)),
        displaySource("fine", Json::object().set("display", "M1").set("cursor", false), rectOf(640, 0, 320, 360)),
    }));
    ASSERT_TRUE(reply && reply->get("ok").asBool(false));
    ASSERT_TRUE(awaitStates(engine, {{"past", "error"}, {"fine", "ok"}})) << engine.logText();
    auto reports = statusesOf(engine, "past");
    EXPECT_EQ(reports.back().get("message").asString().rfind("تعذر التقاط الشاشة: ", 0), 0u)
        << reports.back().get("message").asString();
    // Tried again 3 s later, failing the same way; the engine still answers
    // and the other source still shows its monitor.
    auto retried = [&] {
        bool failed = false;
        for (const Json& r : statusesOf(engine, "past")) {
            if (r.get("state").asString() == "error") failed = true;
            if (failed && r.get("state").asString() == "waiting") return true;
        }
        return false;
    };
    for (int i = 0; i < 500 && !retried(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(retried()) << engine.logText();
    TempDir dir;
    PngImage img = snapshot(engine, dir, "canvas.png");
    ASSERT_EQ(img.w, 1280);
    EXPECT_TRUE(pixelIs(img, 800, 180, 0, 255, 0));
}

// The pointer, moved onto the second monitor, is in the picture only with
// "cursor" on (the default).
TEST(DisplaySourceE2E, ThePointerIsDrawnWhenAsked) {
    TwoMonitors screen;
    ASSERT_TRUE(screen.ok()) << "Xvfb did not start";
    screen.x.makeWindow(1280, 0, 1280, 1024, 0x0000FF, true);
    screen.x.movePointer(1280 + 400, 300);
    screen.x.sync();

    EngineProcess engine;
    ASSERT_TRUE(engine.startReady(screen.options()).isObject());
    TempDir dir;
    // 1:1, the monitor's origin at the canvas's.
    // A source of its own each time: a new one reports its first picture.
    auto pointerPixels = [&](Json config, const std::string& name) {
        EXPECT_TRUE(engine.request(sceneOf({displaySource(name, std::move(config), rectOf(0, 0, 1280, 1024))})));
        EXPECT_TRUE(awaitStates(engine, {{name, "ok"}})) << engine.logText();
        PngImage img = snapshot(engine, dir, name);
        int differing = 0;
        for (int y = 300 - 20; y < 300 + 20; ++y)
            for (int x = 400 - 20; x < 400 + 20; ++x) differing += !near(img.at(x, y), 0, 0, 255);
        return differing;
    };
    EXPECT_GT(pointerPixels(Json::object().set("display", "M2"), "on.png"), 10);
    EXPECT_EQ(pointerPixels(Json::object().set("display", "M2").set("cursor", false), "off.png"), 0);
}

}  // namespace
