// "window" and "game" sources of the real engine on a private X server,
// with windows made and drawn by the test: the window's own picture (even
// where another window covers it), its life while captured (resized, far
// too large, minimised, destroyed and opened again), the pointer, and the
// automatic game pick following the active full-screen window.
#include "support/engine_process.h"
#include "support/png_reader.h"
#include "support/x_client.h"
#include "support/xvfb_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <unistd.h>

namespace {

const char* const kClosed = "أُغلقت النافذة. سيعود الالتقاط تلقائيًا عند فتحها.";
const char* const kMinimized = "النافذة مصغّرة، والالتقاط متوقف حتى تستعيدها (هذا سلوك ويندوز).";
const char* const kGameWaiting = "بانتظار لعبة أو تطبيق بملء الشاشة. شغّل اللعبة وسيبدأ الالتقاط تلقائيًا.";
const char* const kGameClosed = "أُغلقت اللعبة. سيبدأ الالتقاط تلقائيًا عند تشغيل لعبة بملء الشاشة.";

struct Screen {
    XvfbServer server;
    XClient x;
    explicit Screen(const std::string& size = "1280x720x24") : server(size), x(server.ok() ? server.display() : ":0") {}
    bool ok() const { return server.ok() && x.ok(); }
    EngineProcess::Options options() const {
        EngineProcess::Options o;
        o.env = {server.env(), "PULSE_SERVER=unix:/nonexistent/pulse"};
        return o;
    }
};

std::string ownExe() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string full(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return full.substr(full.rfind('/') + 1);
}

Json sourceOf(const std::string& id, const std::string& type, Json config, int w, int h) {
    return Json::object()
        .set("id", id)
        .set("type", type)
        .set("rect", Json::object().set("x", 0).set("y", 0).set("w", w).set("h", h))
        .set("config", std::move(config));
}

Json sceneOf(Json source) {
    Json list = Json::array();
    list.push(std::move(source));
    return Json::object().set("cmd", "scene.set").set("sources", std::move(list));
}

std::vector<Json> statusesOf(EngineProcess& engine, const std::string& id) {
    std::vector<Json> out;
    for (const Json& j : engine.history())
        if (j.get("ev").asString() == "source.status" && j.get("id").asString() == id) out.push_back(j);
    return out;
}

// Waits (bounded) for a report of `state` (and `message` when given) after
// the first `after` reports of the source.
bool awaitStatus(EngineProcess& engine, const std::string& id, const std::string& state, size_t after = 0,
                 const std::string& message = "", int timeoutMs = 10000) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        auto reports = statusesOf(engine, id);
        for (size_t i = after; i < reports.size(); ++i)
            if (reports[i].get("state").asString() == state &&
                (message.empty() || reports[i].get("message").asString() == message))
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool near(const uint8_t* p, int r, int g, int b) {
    return std::abs(p[0] - r) <= 3 && std::abs(p[1] - g) <= 3 && std::abs(p[2] - b) <= 3;
}

// Takes canvas snapshots until `match` holds (bounded): pictures reach the
// canvas a few frames after the window was drawn.
bool awaitCanvas(EngineProcess& engine, const std::function<bool(const PngImage&)>& match, PngImage* last = nullptr) {
    TempDir dir;
    for (int i = 0; i < 100; ++i) {
        PngImage img;
        auto r = engine.request(Json::object().set("cmd", "snapshot").set("path", dir.file("c.png")));
        if (r && r->get("ok").asBool(false) && readPng(dir.file("c.png"), &img)) {
            if (match(img)) return true;
            if (last) *last = img;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string pixelText(const PngImage& img, int x, int y) {
    if (img.w <= x || img.h <= y) return "no picture";
    const uint8_t* p = img.at(x, y);
    return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
}

TEST(WindowSourceE2E, ShowsTheWindowThroughItsLife) {
    Screen screen;
    ASSERT_TRUE(screen.ok()) << "Xvfb did not start";
    XClient& x = screen.x;
    // A red window with a green square, half covered by a yellow one: the
    // capture reads the window's own picture, not the screen.
    unsigned long win = x.makeWindow(100, 100, 320, 240, 0xFF0000, true);
    x.setTitle(win, "Notes");
    x.setCardinals(win, "_NET_WM_PID", {static_cast<long>(getpid())});
    x.fillRect(win, 10, 10, 50, 50, 0x00FF00);
    x.makeWindow(260, 100, 400, 400, 0xFFFF00, true);

    EngineProcess engine;
    ASSERT_TRUE(engine.startReady(screen.options()).isObject());
    Json config = Json::object().set("window", std::to_string(win)).set("exe", ownExe()).set("title", "Notes").set("cursor", false);
    ASSERT_TRUE(engine.request(sceneOf(sourceOf("w", "window", config, 320, 240))));
    ASSERT_TRUE(awaitStatus(engine, "w", "ok")) << engine.logText();
    PngImage last;
    EXPECT_TRUE(awaitCanvas(engine, [](const PngImage& img) {
        return near(img.at(30, 30), 0, 255, 0) && near(img.at(250, 200), 255, 0, 0) && near(img.at(100, 150), 255, 0, 0);
    }, &last)) << pixelText(last, 250, 200);

    // Drawing shows up; a move changes nothing, a resize is followed at the
    // new size.
    x.moveResize(win, 300, 50, 640, 480);
    x.fill(win, 0x0000FF);
    EXPECT_TRUE(awaitCanvas(engine, [](const PngImage& img) { return near(img.at(160, 120), 0, 0, 255); }, &last))
        << pixelText(last, 160, 120);

    // Far too large a side: no picture of it (and no allocation of it), the
    // engine goes on; back to a sane size, pictures come again.
    x.resize(win, 9000, 50);
    x.fill(win, 0x00FF00);
    EXPECT_TRUE(engine.waitForLog("is 9000x50, no picture until", 10000)) << engine.logText();
    ASSERT_TRUE(engine.request(Json::object().set("cmd", "hello")));
    x.resize(win, 320, 240);
    x.fill(win, 0xFF00FF);
    EXPECT_TRUE(awaitCanvas(engine, [](const PngImage& img) { return near(img.at(160, 120), 255, 0, 255); }, &last))
        << pixelText(last, 160, 120);

    // Minimised and restored.
    size_t before = statusesOf(engine, "w").size();
    x.iconify(win);
    ASSERT_TRUE(awaitStatus(engine, "w", "minimized", before, kMinimized)) << engine.logText();
    before = statusesOf(engine, "w").size();
    x.restore(win);
    ASSERT_TRUE(awaitStatus(engine, "w", "ok", before)) << engine.logText();
    // Marked hidden but left mapped (and drawing): minimised all the same,
    // new pictures or not, until the mark goes.
    EXPECT_TRUE(awaitCanvas(engine, [](const PngImage& img) { return near(img.at(160, 120), 255, 0, 255); }));
    before = statusesOf(engine, "w").size();
    x.setAtoms(win, "_NET_WM_STATE", {"_NET_WM_STATE_HIDDEN"});
    ASSERT_TRUE(awaitStatus(engine, "w", "minimized", before, kMinimized)) << engine.logText();
    x.fill(win, 0x00FF80);
    EXPECT_TRUE(awaitCanvas(engine, [](const PngImage& img) { return near(img.at(160, 120), 0, 255, 128); }));
    EXPECT_EQ(statusesOf(engine, "w").back().get("state").asString(), "minimized");
    before = statusesOf(engine, "w").size();
    x.setAtoms(win, "_NET_WM_STATE", {});
    ASSERT_TRUE(awaitStatus(engine, "w", "ok", before)) << engine.logText();

    // Destroyed while captured: "missing", never the engine's end. A new
    // window of the same program and title is found again (the saved id is
    // stale) within the retry.
    before = statusesOf(engine, "w").size();
    x.destroyWindow(win);
    ASSERT_TRUE(awaitStatus(engine, "w", "missing", before, kClosed)) << engine.logText();
    // Ordinary windows (not override-redirect): the inventory offers them.
    unsigned long other = x.makeWindow(0, 0, 200, 200, 0x808080);
    x.setTitle(other, "Other");
    x.setCardinals(other, "_NET_WM_PID", {static_cast<long>(getpid())});
    unsigned long again = x.makeWindow(500, 300, 320, 240, 0x00FFFF);
    x.setTitle(again, "Notes");
    x.setCardinals(again, "_NET_WM_PID", {static_cast<long>(getpid())});
    before = statusesOf(engine, "w").size();
    ASSERT_TRUE(awaitStatus(engine, "w", "ok", before)) << engine.logText();
    EXPECT_TRUE(awaitCanvas(engine, [](const PngImage& img) { return near(img.at(160, 120), 0, 255, 255); }, &last))
        << pixelText(last, 160, 120);
    auto alive = engine.request(Json::object().set("cmd", "hello"));
    EXPECT_TRUE(alive) << engine.logText();
}

// Windows destroyed at once after their capture started, over and over:
// every error on a vanished window ends only that capture.
TEST(WindowSourceE2E, WindowsVanishingUnderTheCaptureNeverEndTheEngine) {
    Screen screen;
    ASSERT_TRUE(screen.ok()) << "Xvfb did not start";
    EngineProcess engine;
    ASSERT_TRUE(engine.startReady(screen.options()).isObject());
    for (int i = 0; i < 12; ++i) {
        unsigned long w = screen.x.makeWindow(10 * i, 10, 200 + i, 150, 0x336699, true);
        const std::string id = "v" + std::to_string(i);
        engine.send(sceneOf(sourceOf(id, "window", Json::object().set("window", std::to_string(w)), 200, 150)));
        // Destroyed a little later each time: before, while and after the
        // capture sets itself up.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * i));
        screen.x.destroyWindow(w);
    }
    auto alive = engine.request(Json::object().set("cmd", "hello"));
    ASSERT_TRUE(alive) << engine.logText();
    EXPECT_TRUE(awaitStatus(engine, "v11", "missing")) << engine.logText();
}

// The pointer over the window is drawn in only with "cursor" on.
TEST(WindowSourceE2E, ThePointerIsDrawnWhenAsked) {
    Screen screen;
    ASSERT_TRUE(screen.ok()) << "Xvfb did not start";
    unsigned long win = screen.x.makeWindow(100, 100, 320, 240, 0x0000FF, true);
    screen.x.movePointer(100 + 160, 100 + 120);
    EngineProcess engine;
    ASSERT_TRUE(engine.startReady(screen.options()).isObject());
    auto differing = [&](bool cursor, const std::string& id) {
        EXPECT_TRUE(engine.request(
            sceneOf(sourceOf(id, "window", Json::object().set("window", std::to_string(win)).set("cursor", cursor), 320, 240))));
        EXPECT_TRUE(awaitStatus(engine, id, "ok")) << engine.logText();
        int n = 0;
        awaitCanvas(engine, [&](const PngImage& img) {
            n = 0;
            for (int y = 100; y < 140; ++y)
                for (int x = 140; x < 180; ++x) n += !near(img.at(x, y), 0, 0, 255);
            return !cursor || n > 10;
        });
        return n;
    };
    EXPECT_GT(differing(true, "on"), 10);
    EXPECT_EQ(differing(false, "off"), 0);
}

// "game" in "auto" mode: waits while nothing full-screen is in front, takes
// the active window once it covers its monitor, never a dock, and waits
// again when the game closes.
TEST(GameSourceE2E, AutoModeFollowsTheActiveFullScreenWindow) {
    Screen screen("2560x1024x24");
    ASSERT_TRUE(screen.ok()) << "Xvfb did not start";
    XClient& x = screen.x;
    x.setMonitors({{0, 0, 1280, 720}, {1280, 0, 1280, 1024}});
    unsigned long small = x.makeWindow(10, 10, 400, 300, 0x808080, true);
    x.setWindows(x.root(), "_NET_ACTIVE_WINDOW", {small});

    EngineProcess engine;
    ASSERT_TRUE(engine.startReady(screen.options()).isObject());
    ASSERT_TRUE(engine.request(sceneOf(sourceOf("g", "game", Json::object().set("cursor", false), 1280, 720))));
    ASSERT_TRUE(awaitStatus(engine, "g", "waiting", 0, kGameWaiting));
    // A panel covering the whole second monitor is no game, nor a
    // full-screen window of the studio's own program (its letter case
    // aside).
    unsigned long dock = x.makeWindow(1280, 0, 1280, 1024, 0xFFFFFF, true);
    x.setAtoms(dock, "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_DOCK"});
    x.setWindows(x.root(), "_NET_ACTIVE_WINDOW", {dock});
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // two picks pass
    TempDir programs;
    std::filesystem::copy_file("/bin/sleep", programs.file("Mivora-Studio"));
    auto studio = ChildProcess::spawn({programs.file("Mivora-Studio"), "30"}, SpawnOptions{});
    ASSERT_TRUE(studio);
    unsigned long shell = x.makeWindow(0, 0, 1280, 720, 0xFFFFFF, true);
    x.setCardinals(shell, "_NET_WM_PID", {static_cast<long>(studio->pid())});
    x.setWindows(x.root(), "_NET_ACTIVE_WINDOW", {shell});
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(statusesOf(engine, "g").size(), 1u);
    x.destroyWindow(shell);

    // A borderless full-screen window on the second monitor, made active.
    unsigned long game = x.makeWindow(1280, 0, 1280, 1024, 0x00FF00, true);
    x.setWindows(x.root(), "_NET_ACTIVE_WINDOW", {game});
    ASSERT_TRUE(awaitStatus(engine, "g", "ok", 1, "", 5000)) << engine.logText();
    PngImage last;
    EXPECT_TRUE(awaitCanvas(engine, [](const PngImage& img) { return near(img.at(640, 360), 0, 255, 0); }, &last))
        << pixelText(last, 640, 360);

    size_t before = statusesOf(engine, "g").size();
    x.destroyWindow(game);
    x.setWindows(x.root(), "_NET_ACTIVE_WINDOW", {small});
    ASSERT_TRUE(awaitStatus(engine, "g", "waiting", before, kGameClosed)) << engine.logText();
}

}  // namespace
