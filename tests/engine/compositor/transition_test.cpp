// Transitions drawn on the real GPU device at chosen moments: the record is
// made by "scene.set" itself, then its start is set to 0 and the canvas is
// rendered at due times picked by the test (a fake clock).
#include "compositor/compositor.h"
#include "compositor/transition_math.h"
#include "support/fake_services.h"
#include "support/gpu_context.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

constexpr int W = 320, H = 180;

int64_t msToTicks(double ms) { return static_cast<int64_t>(ms * 10000.0); }

struct Pixel {
    int r, g, b;
};

class TransitionDraw : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ensureTestGpu());
        compositor.canvas().width = W;
        compositor.canvas().height = H;
        ASSERT_TRUE(compositor.createTargets());
    }
    void TearDown() override { compositor.shutDown(); }

    CollectingEvents events;
    RecordingAudio audio;
    Compositor compositor{events, audio};
    Scene& scene = compositor.scene();
    TransitionDrawer drawer;

    // A full-canvas colour scene, switched to with the given transition.
    static Json colorScene(const char* id, const char* color, Json transition = Json()) {
        Json src = Json::object()
                       .set("id", id)
                       .set("type", "color")
                       .set("rect", Json::object().set("x", 0).set("y", 0).set("w", W).set("h", H))
                       .set("config", Json::object().set("color", color));
        Json cmd = Json::object().set("cmd", "scene.set").set("sources", Json::array().push(src));
        if (!transition.isNull()) cmd.set("transition", transition);
        return cmd;
    }

    // Red scene, then blue with the transition, started at tick 0.
    void redToBlue(Json transition) {
        compositor.applyScene(colorScene("a", "#ff0000"));
        compositor.applyScene(colorScene("b", "#0000ff", std::move(transition)));
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        ASSERT_TRUE(scene.transition);
        scene.transition->startTicks = 0;
    }

    // Renders the transition at `ms` after its start; whether it still runs.
    bool renderAt(double ms) {
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        EXPECT_TRUE(scene.transition);
        if (!scene.transition) return false;
        EXPECT_TRUE(drawer.draw(scene, compositor.targets().canvas, msToTicks(ms), events));
        return scene.transition != nullptr;
    }

    Pixel at(int x, int y) {
        std::vector<uint8_t> px(static_cast<size_t>(W) * H * 4);
        EXPECT_TRUE(readTexturePixels(compositor.targets().canvas, px.data()));
        const uint8_t* p = px.data() + (static_cast<size_t>(y) * W + x) * 4;
        return {p[0], p[1], p[2]};
    }
};

void expectNear(Pixel got, Pixel want, const std::string& where) {
    EXPECT_NEAR(got.r, want.r, 2) << where;
    EXPECT_NEAR(got.g, want.g, 2) << where;
    EXPECT_NEAR(got.b, want.b, 2) << where;
}

TEST(TransitionMath, ProgressAndEasing) {
    EXPECT_EQ(transitionProgress(-5, 300), 0);
    EXPECT_EQ(transitionProgress(150, 300), 0.5);
    EXPECT_EQ(transitionProgress(900, 300), 1);
    struct Case {
        double f, e;
    } cases[] = {{0, 0}, {0.25, 0.0625}, {0.5, 0.5}, {0.75, 0.9375}, {1, 1}};
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(transitionEase(c.f), c.e) << c.f;
    struct Dir {
        const char* name;
        int l, m;
    } dirs[] = {{"left", -1, 0}, {"right", 1, 0}, {"up", 0, -1}, {"down", 0, 1}, {"sideways", -1, 0}, {"", -1, 0}};
    for (const Dir& d : dirs) {
        int l = 9, m = 9;
        slideVector(d.name, &l, &m);
        EXPECT_EQ(l, d.l) << d.name;
        EXPECT_EQ(m, d.m) << d.name;
    }
}

TEST_F(TransitionDraw, FadeMixesLinearlyAndEndsOnce) {
    redToBlue(Json::parse(R"({"type":"fade","durationMs":1000})"));
    ASSERT_TRUE(renderAt(0));
    expectNear(at(160, 90), {255, 0, 0}, "start");
    ASSERT_TRUE(renderAt(250));
    expectNear(at(160, 90), {191, 0, 64}, "quarter");
    ASSERT_TRUE(renderAt(500));
    expectNear(at(10, 170), {128, 0, 128}, "midpoint");
    // The last frame shows the finished state and ends the record.
    EXPECT_FALSE(renderAt(1000));
    expectNear(at(160, 90), {0, 0, 255}, "end");
}

TEST_F(TransitionDraw, FadeThroughAColourIsPureAtHalfWay) {
    redToBlue(Json::parse(R"({"type":"fade-color","durationMs":400,"color":"#00ff00"})"));
    ASSERT_TRUE(renderAt(100));  // f = 0.25: the old scene half covered
    expectNear(at(160, 90), {128, 128, 0}, "quarter");
    ASSERT_TRUE(renderAt(200));
    for (auto [x, y] : {std::pair{0, 0}, {319, 179}, {160, 90}}) expectNear(at(x, y), {0, 255, 0}, "half");
    ASSERT_TRUE(renderAt(300));  // f = 0.75: the new scene half covered
    expectNear(at(160, 90), {0, 128, 128}, "three quarters");
}

TEST_F(TransitionDraw, SlideOffsetsFollowTheEasedProgressPerDirection) {
    // At f = 0.25 the eased value is 0.0625, at 0.75 it is 0.9375: the
    // incoming scene's edge is (1 - e) of the canvas away from its place.
    struct Case {
        const char* type;
        const char* direction;
        double f;
        bool horizontal;
        int edge;          // first column/row (along the travel) that shows the new scene...
        bool newAfterEdge; // ...or the last one, when the new scene comes from the other side
    } cases[] = {
        {"slide", "left", 0.25, true, 300, true},  {"slide", "left", 0.75, true, 20, true},
        {"slide", "right", 0.25, true, 20, false}, {"slide", "right", 0.75, true, 300, false},
        {"slide", "up", 0.25, false, 169, true},   {"slide", "up", 0.75, false, 11, true},
        {"slide", "down", 0.25, false, 11, false}, {"slide", "down", 0.75, false, 169, false},
        {"push", "left", 0.25, true, 300, true},   {"slide", "diagonal", 0.25, true, 300, true},
    };
    for (const Case& c : cases) {
        std::string where = std::string(c.type) + " " + c.direction + " " + std::to_string(c.f);
        SCOPED_TRACE(where);
        redToBlue(Json::object().set("type", c.type).set("direction", c.direction).set("durationMs", 1000));
        ASSERT_TRUE(renderAt(c.f * 1000));
        Pixel red{255, 0, 0}, blue{0, 0, 255};
        // One pixel on each side of the edge (edges land on half pixels).
        int before = c.edge - 1, after = c.edge + 1;
        Pixel a = c.horizontal ? at(before, 90) : at(160, before);
        Pixel b = c.horizontal ? at(after, 90) : at(160, after);
        expectNear(a, c.newAfterEdge ? red : blue, "before the edge");
        expectNear(b, c.newAfterEdge ? blue : red, "after the edge");
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        scene.endTransition();
    }
}

TEST_F(TransitionDraw, OnlySlideMovesTheOldScene) {
    // Old scene: red left half, green right half. A quarter through (eased
    // 0.0625, 20 pixels) a slide has moved the green edge from 160 to 140;
    // any other type leaves the old scene where it was.
    auto half = [](const char* id, const char* color, float x) {
        return Json::object()
            .set("id", id)
            .set("type", "color")
            .set("rect", Json::object().set("x", x).set("y", 0).set("w", W / 2).set("h", H))
            .set("config", Json::object().set("color", color));
    };
    for (const char* type : {"slide", "push"}) {
        SCOPED_TRACE(type);
        compositor.applyScene(Json::object().set("sources", Json::array().push(half("l", "#ff0000", 0)).push(half("r", "#00ff00", W / 2))));
        compositor.applyScene(colorScene("b", "#0000ff", Json::object().set("type", type).set("durationMs", 1000)));
        {
            std::lock_guard<std::mutex> lock(scene.stateMutex);
            ASSERT_TRUE(scene.transition);
            scene.transition->startTicks = 0;
        }
        ASSERT_TRUE(renderAt(250));
        bool slide = std::string(type) == "slide";
        expectNear(at(150, 90), slide ? Pixel{0, 255, 0} : Pixel{255, 0, 0}, "x 150");
        expectNear(at(139, 90), Pixel{255, 0, 0}, "x 139");
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        scene.endTransition();
    }
}

TEST_F(TransitionDraw, OutgoingPictureKeepsTheOldRectangleOfAReusedSource) {
    auto box = [](float x) {
        return Json::object()
            .set("id", "box")
            .set("type", "color")
            .set("rect", Json::object().set("x", x).set("y", 40).set("w", 100).set("h", 100))
            .set("config", Json::object().set("color", "#ffffff"));
    };
    compositor.applyScene(Json::object().set("sources", Json::array().push(box(0))));
    compositor.applyScene(Json::object()
                   .set("sources", Json::array().push(box(200)))
                   .set("transition", Json::parse(R"({"type":"fade","durationMs":1000})")));
    Source* reused = nullptr;
    {
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        ASSERT_TRUE(scene.transition);
        ASSERT_EQ(scene.transition->from.size(), 1u);
        EXPECT_TRUE(scene.transition->outgoing.empty());  // reused, not outgoing
        reused = scene.sources.front().get();
        EXPECT_EQ(scene.transition->from[0].source, reused);
        scene.transition->startTicks = 0;
    }
    ASSERT_TRUE(renderAt(0));
    expectNear(at(50, 90), {255, 255, 255}, "old place at the start");
    expectNear(at(250, 90), {0, 0, 0}, "new place at the start");
    ASSERT_TRUE(renderAt(500));
    expectNear(at(50, 90), {128, 128, 128}, "old place half way");
    expectNear(at(250, 90), {128, 128, 128}, "new place half way");
}

TEST_F(TransitionDraw, CutAndEmptySceneMakeNoRecord) {
    compositor.applyScene(colorScene("a", "#ff0000", Json::parse(R"({"type":"fade"})")));
    {
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        EXPECT_FALSE(scene.transition);  // nothing to fade from
    }
    compositor.applyScene(colorScene("b", "#00ff00", Json::parse(R"({"type":"cut"})")));
    compositor.applyScene(colorScene("c", "#0000ff", Json::parse(R"({"type":"stinger","stinger":{"video":""}})")));
    std::lock_guard<std::mutex> lock(scene.stateMutex);
    EXPECT_FALSE(scene.transition);
}

TEST_F(TransitionDraw, DurationIsClamped) {
    struct Case {
        Json transition;
        double ms;
    } cases[] = {{Json::parse(R"({"type":"fade","durationMs":10})"), 50},
                 {Json::parse(R"({"type":"fade","durationMs":60000})"), 20000},
                 {Json::parse(R"({"type":"fade"})"), 300}};
    for (Case& c : cases) {
        redToBlue(c.transition);
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        EXPECT_EQ(scene.transition->durationMs, c.ms);
        scene.endTransition();
    }
}

}  // namespace
