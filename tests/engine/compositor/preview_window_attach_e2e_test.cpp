// The preview window of the real engine on a private X server with no
// window manager: attached inside a window made here as the studio's shell
// would, its bounds and visibility, what it shows, a parent that does not
// exist, and the mouse gestures on it driven through XTest.
#include "support/engine_process.h"
#include "support/x_client.h"
#include "support/xvfb_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

namespace {

constexpr const char* kClass = "MivoraStudioPreview";

struct Fixture {
    XvfbServer server{"1280x1024x24"};
    XClient x{server.ok() ? server.display() : ":0"};
    EngineProcess engine;

    bool start() {
        if (!server.ok() || !x.ok()) return false;
        EngineProcess::Options o;
        o.env = {server.env(), "PULSE_SERVER=unix:/nonexistent/pulse"};
        return engine.startReady(o).isObject();
    }
};

Json color(const char* id, const char* c, int x, int y, int w, int h) {
    return Json::object()
        .set("id", id)
        .set("type", "color")
        .set("rect", Json::object().set("x", x).set("y", y).set("w", w).set("h", h))
        .set("config", Json::object().set("color", c));
}

// Red over the whole canvas, a green quarter at its top left.
void setScene(EngineProcess& engine) {
    Json sources = Json::array();
    sources.push(color("bg", "#ff0000", 0, 0, 1280, 720));
    sources.push(color("corner", "#00ff00", 0, 0, 640, 360));
    ASSERT_TRUE(engine.request(Json::object().set("cmd", "scene.set").set("sources", sources)));
}

std::optional<Json> attach(EngineProcess& engine, unsigned long parent, int x, int y, int w, int h) {
    return engine.request(Json::object()
                              .set("cmd", "preview.attach")
                              .set("parent", static_cast<double>(parent))
                              .set("x", x)
                              .set("y", y)
                              .set("w", w)
                              .set("h", h),
                          15000);
}

template <typename F>
bool eventually(F f, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return true;
}

bool near(const uint8_t* px, int r, int g, int b) {
    return std::abs(px[0] - r) <= 2 && std::abs(px[1] - g) <= 2 && std::abs(px[2] - b) <= 2;
}

TEST(PreviewE2E, AChildOfTheShellWindowWithItsBoundsShowingTheCanvas) {
    Fixture f;
    ASSERT_TRUE(f.start()) << "Xvfb or the engine did not start";
    setScene(f.engine);
    const unsigned long shell = f.x.makeWindow(0, 0, 1000, 800);
    auto r = attach(f.engine, shell, 20, 30, 640, 480);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->get("ok").asBool(false)) << f.engine.logText();

    ASSERT_EQ(f.x.children(shell).size(), 1u);
    const unsigned long w = f.x.children(shell)[0];
    EXPECT_TRUE(f.x.waitGeometry(
        w,
        [](const XClient::Geometry& g) {
            return g.viewable && g.box.x == 20 && g.box.y == 30 && g.box.w == 640 && g.box.h == 480;
        },
        5000));
    EXPECT_FALSE(f.x.acceptsFocus(w));

    // 640x480 holds the canvas at half size from row 60: bars of the
    // preview's background above and below.
    XClient::Image img;
    EXPECT_TRUE(eventually([&] {
        img = f.x.capture(w);
        return img.w == 640 && img.h == 480 && near(img.at(320, 30), 9, 13, 23) && near(img.at(100, 100), 0, 255, 0) &&
               near(img.at(500, 400), 255, 0, 0) && near(img.at(320, 460), 9, 13, 23);
    })) << "pixels: bar " << int(img.w ? img.at(320, 30)[2] : -1);

    // Presented frames are counted in "stats".
    EXPECT_TRUE(f.engine.waitFor(
        [](const Json& j) { return j.get("ev").asString("") == "stats" && j.get("previewFps").asInt(0) > 0; },
        5000));

    // Later attaches ignore "parent" and only move, size and show it.
    r = attach(f.engine, 0, 100, 50, 320, 200);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->get("ok").asBool(false));
    EXPECT_TRUE(f.x.waitGeometry(
        w, [](const XClient::Geometry& g) { return g.box.x == 100 && g.box.y == 50 && g.box.w == 320; }, 5000));
    EXPECT_EQ(f.x.children(shell).size(), 1u);

    // "preview.rect" with no size makes a 1x1 window; fps 0 hides it.
    f.engine.send(Json::object().set("cmd", "preview.rect").set("x", 5).set("y", 6).set("w", 0).set("h", 0));
    EXPECT_TRUE(f.x.waitGeometry(
        w, [](const XClient::Geometry& g) { return g.box.x == 5 && g.box.w == 1 && g.box.h == 1; }, 5000));
    f.engine.send(Json::object().set("cmd", "preview.config").set("fps", 0));
    EXPECT_TRUE(f.x.waitGeometry(w, [](const XClient::Geometry& g) { return !g.viewable; }, 5000));
    f.engine.send(Json::object().set("cmd", "preview.config").set("fps", 30));
    EXPECT_TRUE(f.x.waitGeometry(w, [](const XClient::Geometry& g) { return g.viewable; }, 5000));
}

TEST(PreviewE2E, AParentThatDoesNotExistFailsAndTheEngineLivesOn) {
    Fixture f;
    ASSERT_TRUE(f.start());
    const unsigned long gone = f.x.makeWindow(0, 0, 10, 10);
    f.x.destroyWindow(gone);
    for (double parent : {static_cast<double>(gone), 4294967296.0 + 1, -5.0}) {
        SCOPED_TRACE(parent);
        auto r = f.engine.request(Json::object().set("cmd", "preview.attach").set("parent", parent), 15000);
        ASSERT_TRUE(r) << f.engine.logText();
        EXPECT_FALSE(r->get("ok").asBool(true));
    }
    EXPECT_TRUE(f.engine.request(Json::object().set("cmd", "hello"))) << f.engine.logText();
    // A good parent afterwards still gets its window.
    const unsigned long shell = f.x.makeWindow(0, 0, 800, 600);
    auto r = attach(f.engine, shell, 0, 0, 640, 360);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->get("ok").asBool(false)) << f.engine.logText();
    EXPECT_EQ(f.x.children(shell).size(), 1u);

    // The shell's window goes, and the preview with it: the next attach
    // makes a new one inside the new parent instead of answering for a
    // window that is gone.
    f.x.destroyWindow(shell);
    const unsigned long next = f.x.makeWindow(0, 0, 800, 600);
    r = attach(f.engine, next, 0, 0, 640, 360);
    ASSERT_TRUE(r) << f.engine.logText();
    EXPECT_TRUE(r->get("ok").asBool(false)) << f.engine.logText();
    EXPECT_EQ(f.x.children(next).size(), 1u);
    EXPECT_FALSE(f.engine.outputEnded());
}

TEST(PreviewE2E, WithoutAParentATopLevelWindowThatNeverTakesTheKeyboard) {
    Fixture f;
    ASSERT_TRUE(f.start());
    auto r = f.engine.request(Json::object().set("cmd", "preview.attach"), 15000);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->get("ok").asBool(false));
    unsigned long w = f.x.waitForWindow(kClass, 5000);
    ASSERT_NE(w, 0u);
    EXPECT_EQ(f.x.title(w), "Mivora Studio — المعاينة");
    EXPECT_FALSE(f.x.acceptsFocus(w));
    // The attach's bounds apply to it as well (the defaults: 0,0 640x360).
    EXPECT_TRUE(f.x.waitGeometry(
        w, [](const XClient::Geometry& g) { return g.viewable && g.box.w == 640 && g.box.h == 360; }, 5000));
    // The close box iconifies it (no window manager here: it stays); the
    // window is never destroyed.
    f.x.sendClose(w);
    EXPECT_TRUE(f.engine.request(Json::object().set("cmd", "hello")));
    EXPECT_TRUE(f.x.exists(w));
}

// Gestures through the real pointer: a click selects, a drag moves, a right
// click asks for the context menu at the parent's coordinates.
TEST(PreviewE2E, PointerGesturesSelectMoveAndOpenTheMenu) {
    Fixture f;
    ASSERT_TRUE(f.start());
    setScene(f.engine);
    const unsigned long shell = f.x.makeWindow(0, 0, 1000, 800);
    // 640x360 at 100,50 in the shell: the canvas at half size, no bars.
    auto r = attach(f.engine, shell, 100, 50, 640, 360);
    ASSERT_TRUE(r && r->get("ok").asBool(false));
    const unsigned long w = f.x.children(shell).at(0);
    ASSERT_TRUE(f.x.waitGeometry(w, [](const XClient::Geometry& g) { return g.viewable && g.box.w == 640; }, 5000));
    // The mapping comes with the first presented frame.
    ASSERT_TRUE(eventually([&] {
        XClient::Image img = f.x.capture(w);
        return img.w == 640 && near(img.at(10, 10), 0, 255, 0);
    }));
    XClient::Geometry g;
    ASSERT_TRUE(f.x.geometry(w, &g));
    auto at = [&](int x, int y) { f.x.movePointer(g.rootX + x, g.rootY + y); };

    // Click in the green quarter: "corner" is selected.
    at(100, 100);
    f.x.button(1, true);
    f.x.button(1, false);
    auto sel = f.engine.waitForEvent("source.selected", 5000);
    ASSERT_TRUE(sel);
    EXPECT_EQ(sel->get("id").asString(), "corner");

    // Drag it by 50,25 window pixels: 100,50 canvas pixels.
    at(100, 100);
    f.x.button(1, true);
    at(120, 110);
    at(150, 125);
    f.x.button(1, false);
    auto moved = f.engine.waitForEvent("source.transform", 5000);
    ASSERT_TRUE(moved) << f.engine.logText();
    EXPECT_EQ(moved->get("id").asString(), "corner");
    EXPECT_DOUBLE_EQ(moved->get("x").asNumber(-1), 100);
    EXPECT_DOUBLE_EQ(moved->get("y").asNumber(-1), 50);
    EXPECT_DOUBLE_EQ(moved->get("w").asNumber(-1), 640);
    EXPECT_DOUBLE_EQ(moved->get("h").asNumber(-1), 360);

    // Its bottom-right handle (now at 370,205 in the window) dragged with
    // Shift held resizes freely: 100 x 20 canvas pixels more.
    at(370, 205);
    f.x.holdKey("Shift_L", true);
    f.x.button(1, true);
    at(390, 210);
    at(420, 215);
    f.x.button(1, false);
    f.x.holdKey("Shift_L", false);
    auto resized = f.engine.waitForEvent("source.transform", 5000);
    ASSERT_TRUE(resized) << f.engine.logText();
    EXPECT_DOUBLE_EQ(resized->get("x").asNumber(-1), 100);
    EXPECT_DOUBLE_EQ(resized->get("w").asNumber(-1), 740);
    EXPECT_DOUBLE_EQ(resized->get("h").asNumber(-1), 380);

    // Right click on the red background, at the shell's coordinates.
    at(500, 300);
    f.x.button(3, true);
    f.x.button(3, false);
    auto menu = f.engine.waitForEvent("source.context", 5000);
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->get("id").asString(), "bg");
    EXPECT_EQ(menu->get("x").asInt(-1), 600);
    EXPECT_EQ(menu->get("y").asInt(-1), 350);
}

// Alt held through a real key press reaches the gesture as the crop
// modifier: dragging the right edge's handle of a text picture crops it.
TEST(PreviewE2E, AltDragOfAHandleCropsThePicture) {
    Fixture f;
    ASSERT_TRUE(f.start());
    Json text = Json::object()
                    .set("id", "t")
                    .set("type", "text")
                    .set("rect", Json::object().set("x", 100).set("y", 100).set("w", 0).set("h", 0))
                    .set("config", Json::parse(R"({"text":"Hello","size":96,"wrapWidth":600})"));
    Json sources = Json::array();
    sources.push(text);
    ASSERT_TRUE(f.engine.request(Json::object().set("cmd", "scene.set").set("sources", sources)));
    // The picture's size arrives with the automatic transform.
    auto sized = f.engine.waitFor(
        [](const Json& j) { return j.get("ev").asString("") == "source.transform" && j.get("auto").asBool(false); },
        10000);
    ASSERT_TRUE(sized) << f.engine.logText();
    const double x = sized->get("x").asNumber(0), y = sized->get("y").asNumber(0);
    const double w = sized->get("w").asNumber(0), h = sized->get("h").asNumber(0);
    ASSERT_GT(w, 100);

    const unsigned long shell = f.x.makeWindow(0, 0, 1000, 800);
    auto r = attach(f.engine, shell, 0, 0, 640, 360);  // half the canvas
    ASSERT_TRUE(r && r->get("ok").asBool(false));
    const unsigned long win = f.x.children(shell).at(0);
    ASSERT_TRUE(f.x.waitGeometry(win, [](const XClient::Geometry& g) { return g.viewable && g.box.w == 640; }, 5000));
    // A presented frame (the text's ink shows) sets the pointer's mapping.
    ASSERT_TRUE(eventually([&] {
        XClient::Image img = f.x.capture(win);
        for (size_t i = 0; i < img.rgb.size(); ++i)
            if (img.rgb[i] > 128) return true;
        return false;
    }));
    XClient::Geometry g;
    ASSERT_TRUE(f.x.geometry(win, &g));
    auto at = [&](double cx, double cy) {
        f.x.movePointer(g.rootX + static_cast<int>(cx / 2), g.rootY + static_cast<int>(cy / 2));
    };

    // Select it, then Alt-drag its right edge 40 canvas pixels to the left.
    at(x + w / 2, y + h / 2);
    f.x.button(1, true);
    f.x.button(1, false);
    auto sel = f.engine.waitForEvent("source.selected", 5000);
    ASSERT_TRUE(sel);
    ASSERT_EQ(sel->get("id").asString(), "t");
    at(x + w, y + h / 2);
    f.x.holdKey("Alt_L", true);
    f.x.button(1, true);
    at(x + w - 20, y + h / 2);
    at(x + w - 40, y + h / 2);
    f.x.button(1, false);
    f.x.holdKey("Alt_L", false);
    auto cropped = f.engine.waitFor(
        [](const Json& j) { return j.get("ev").asString("") == "source.transform" && j.has("crop"); }, 5000);
    ASSERT_TRUE(cropped) << f.engine.logText();
    EXPECT_EQ(cropped->get("id").asString(), "t");
    EXPECT_NEAR(cropped->get("w").asNumber(0), w - 40, 0.01);
    EXPECT_GT(cropped->get("crop").get("r").asNumber(0), 0);
    EXPECT_EQ(cropped->get("crop").get("l").asNumber(-1), 0);
}

}  // namespace
