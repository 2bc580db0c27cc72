// The projector of the real engine on a private X server with two RandR
// monitors and no window manager: where its window goes, what it shows, and
// how it closes, seen from another X client.
#include "support/engine_process.h"
#include "support/x_client.h"
#include "support/xvfb_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

constexpr const char* kClass = "MivoraStudioProjector";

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

// "projector.state" events seen so far, as text, in order.
std::vector<std::string> projectorStates(EngineProcess& engine) {
    std::vector<std::string> out;
    for (const Json& line : engine.history())
        if (line.get("ev").asString("") == "projector.state") out.push_back(line.dump());
    return out;
}

bool openProjector(EngineProcess& engine, bool fullscreen, int monitor) {
    auto r = engine.request(
        Json::object().set("cmd", "projector.open").set("fullscreen", fullscreen).set("monitor", monitor), 15000);
    return r && r->get("ok").asBool(false);
}

// A render-thread command whose reply comes after every command before it.
void roundTrip(EngineProcess& engine) {
    ASSERT_TRUE(engine.request(Json::object().set("cmd", "scene.set").set("sources", Json::array())))
        << engine.logText();
}

bool waitForStates(EngineProcess& engine, size_t count, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (projectorStates(engine).size() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

const std::string kOpenWindowed = R"({"ev":"projector.state","open":true,"fullscreen":false})";
const std::string kOpenFull = R"({"ev":"projector.state","open":true,"fullscreen":true})";
const std::string kClosed = R"({"ev":"projector.state","open":false})";

TEST(ProjectorE2E, WindowedAndFullScreenOnTheChosenMonitor) {
    TwoMonitors screen;
    ASSERT_TRUE(screen.ok()) << "Xvfb did not start";
    EngineProcess engine;
    ASSERT_TRUE(engine.startReady(screen.options()).isObject());

    struct Case {
        const char* name;
        bool fullscreen;
        int monitor;
        XClient::Box box;  // on the root
        bool frameless;    // override-redirect: no window manager runs
    };
    // Windowed: 0.8 of the first monitor (no window manager publishes a
    // work area), 60 pixels in. Full screen: the index clamped to the list.
    const Case cases[] = {
        {"windowed", false, 0, {60, 60, 1024, 576}, false},
        {"monitor 7 is the last", true, 7, {1280, 0, 1280, 1024}, true},
        {"monitor -1 is the first", true, -1, {0, 0, 1280, 720}, true},
        {"windowed again", false, 1, {60, 60, 1024, 576}, false},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(openProjector(engine, c.fullscreen, c.monitor)) << engine.logText();
        // Reopening closes the open window first.
        if (!expected.empty()) expected.push_back(kClosed);
        expected.push_back(c.fullscreen ? kOpenFull : kOpenWindowed);
        ASSERT_TRUE(waitForStates(engine, expected.size(), 5000));
        EXPECT_EQ(projectorStates(engine), expected);

        unsigned long w = screen.x.waitForWindow(kClass, 5000);
        ASSERT_NE(w, 0u);
        XClient::Geometry g;
        ASSERT_TRUE(screen.x.waitGeometry(w, [](const XClient::Geometry& g) { return g.viewable; }, 5000));
        ASSERT_TRUE(screen.x.geometry(w, &g));
        EXPECT_EQ(g.rootX, c.box.x);
        EXPECT_EQ(g.rootY, c.box.y);
        EXPECT_EQ(g.box.w, c.box.w);
        EXPECT_EQ(g.box.h, c.box.h);
        EXPECT_EQ(g.overrideRedirect, c.frameless);
        EXPECT_EQ(screen.x.title(w), "Mivora Studio — نافذة الإخراج");
    }
}

// Under a window manager the full-screen window is an ordinary one that asks
// the manager for full screen above the others, on the monitor's rectangle.
TEST(ProjectorE2E, AWindowManagerIsAskedForFullScreen) {
    TwoMonitors screen;
    ASSERT_TRUE(screen.ok());
    screen.x.announceWindowManager();
    EngineProcess engine;
    ASSERT_TRUE(engine.startReady(screen.options()).isObject());
    ASSERT_TRUE(openProjector(engine, true, 1));
    unsigned long w = screen.x.waitForWindow(kClass, 5000);
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(screen.x.waitGeometry(w, [](const XClient::Geometry& g) { return g.viewable; }, 5000));
    XClient::Geometry g;
    ASSERT_TRUE(screen.x.geometry(w, &g));
    EXPECT_FALSE(g.overrideRedirect);
    EXPECT_EQ((std::vector<int>{g.rootX, g.rootY, g.box.w, g.box.h}), (std::vector<int>{1280, 0, 1280, 1024}));
    EXPECT_EQ(screen.x.atoms(w, "_NET_WM_STATE"),
              (std::vector<std::string>{"_NET_WM_STATE_FULLSCREEN", "_NET_WM_STATE_ABOVE"}));
}

// A 1920x1080 canvas on a 1920x1040 work area gets a
// 1479x832 client area; a 640x360 canvas is never enlarged.
TEST(ProjectorE2E, WindowedSizeFollowsThePublishedWorkArea) {
    TwoMonitors screen;
    ASSERT_TRUE(screen.ok());
    screen.x.setWorkArea({100, 30, 1920, 1040});
    EngineProcess engine;
    ASSERT_TRUE(engine.startReady(screen.options()).isObject());
    struct Case {
        int canvasW, canvasH;
        int w, h;
    };
    for (const Case& c : {Case{1920, 1080, 1479, 832}, Case{640, 360, 640, 360}}) {
        SCOPED_TRACE(std::to_string(c.canvasW));
        ASSERT_TRUE(engine.request(Json::object().set("cmd", "canvas.set").set("w", c.canvasW).set("h", c.canvasH)));
        ASSERT_TRUE(openProjector(engine, false, 0));
        unsigned long w = screen.x.waitForWindow(kClass, 5000);
        ASSERT_NE(w, 0u);
        ASSERT_TRUE(screen.x.waitGeometry(w, [](const XClient::Geometry& g) { return g.viewable; }, 5000));
        XClient::Geometry g;
        ASSERT_TRUE(screen.x.geometry(w, &g));
        EXPECT_EQ(g.rootX, 160);
        EXPECT_EQ(g.rootY, 90);
        EXPECT_EQ(g.box.w, c.w);
        EXPECT_EQ(g.box.h, c.h);
        engine.send(Json::object().set("cmd", "projector.close"));
        roundTrip(engine);
    }
}

TEST(ProjectorE2E, EscapeOrTheCloseBoxClosesIt) {
    TwoMonitors screen;
    ASSERT_TRUE(screen.ok());
    EngineProcess engine;
    ASSERT_TRUE(engine.startReady(screen.options()).isObject());
    struct Case {
        const char* name;
        bool fullscreen;
        bool escape;  // else WM_DELETE_WINDOW
    };
    std::vector<std::string> expected;
    for (const Case& c : {Case{"windowed, Escape", false, true}, Case{"full screen, Escape", true, true},
                          Case{"windowed, close box", false, false}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(openProjector(engine, c.fullscreen, 1));
        unsigned long w = screen.x.waitForWindow(kClass, 5000);
        ASSERT_NE(w, 0u);
        if (c.escape) {
            // No window manager: the projector takes the keyboard itself.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (screen.x.focus() != w && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_EQ(screen.x.focus(), w);
            screen.x.tapKey("Escape");
        } else {
            screen.x.sendClose(w);
        }
        expected.push_back(c.fullscreen ? kOpenFull : kOpenWindowed);
        expected.push_back(kClosed);
        ASSERT_TRUE(waitForStates(engine, expected.size(), 5000)) << engine.logText();
        EXPECT_EQ(projectorStates(engine), expected);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (screen.x.exists(w) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(screen.x.exists(w));
    }
    // Closing what is closed sends nothing.
    engine.send(Json::object().set("cmd", "projector.close"));
    roundTrip(engine);
    EXPECT_EQ(projectorStates(engine), expected);
}

// The canvas keeps its aspect in any window: bars of black around it, its
// top-left corner at the top left (a window's rows run the other way from
// GL's).
TEST(ProjectorE2E, ShowsTheCanvasLetterboxed) {
    TwoMonitors screen;
    ASSERT_TRUE(screen.ok());
    EngineProcess engine;
    ASSERT_TRUE(engine.startReady(screen.options()).isObject());
    auto color = [](const char* id, const char* c, int x, int y, int w, int h) {
        return Json::object()
            .set("id", id)
            .set("type", "color")
            .set("rect", Json::object().set("x", x).set("y", y).set("w", w).set("h", h))
            .set("config", Json::object().set("color", c));
    };
    Json sources = Json::array();
    sources.push(color("bg", "#ff0000", 0, 0, 1280, 720));
    sources.push(color("corner", "#00ff00", 0, 0, 640, 360));
    ASSERT_TRUE(engine.request(Json::object().set("cmd", "scene.set").set("sources", sources)));
    ASSERT_TRUE(openProjector(engine, false, 0));
    unsigned long w = screen.x.waitForWindow(kClass, 5000);
    ASSERT_NE(w, 0u);

    struct Probe {
        const char* name;
        int x, y;
        uint8_t r, g, b;
    };
    struct Case {
        int w, h;
        std::vector<Probe> probes;
    };
    // 800x800: the picture is 800x450 from row 175. 1000x300: 533x300 from
    // column 233.
    const Case cases[] = {
        {800, 800, {{"top bar", 400, 80, 0, 0, 0}, {"top left", 100, 200, 0, 255, 0},
                    {"bottom right", 700, 600, 255, 0, 0}, {"bottom bar", 400, 720, 0, 0, 0}}},
        {1000, 300, {{"left bar", 100, 150, 0, 0, 0}, {"top left", 260, 20, 0, 255, 0},
                     {"bottom right", 740, 280, 255, 0, 0}, {"right bar", 900, 150, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        screen.x.resize(w, c.w, c.h);
        XClient::Image img;
        bool matched = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!matched && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            img = screen.x.capture(w);
            if (img.w != c.w || img.h != c.h) continue;
            matched = true;
            for (const Probe& p : c.probes) {
                const uint8_t* px = img.at(p.x, p.y);
                matched = matched && px[0] == p.r && px[1] == p.g && px[2] == p.b;
            }
        }
        ASSERT_EQ(img.w, c.w);
        ASSERT_EQ(img.h, c.h);
        for (const Probe& p : c.probes) {
            const uint8_t* px = img.at(p.x, p.y);
            EXPECT_EQ((std::vector<int>{px[0], px[1], px[2]}), (std::vector<int>{p.r, p.g, p.b})) << p.name;
        }
    }
}

}  // namespace
