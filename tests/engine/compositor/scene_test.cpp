// "scene.set" reconciliation on its own: a Scene with collected events and
// a recording audio engine, no GPU (colour fills and kinds that fail their
// start draw nothing on the CPU side).
#include "compositor/scene.h"
#include "support/fake_services.h"

#include <gtest/gtest.h>

#include <cmath>

#include <string>
#include <vector>

namespace {

// Applies "scene.set" commands directly to a Scene and looks at the resulting list, the collected
// events and the audio owners that were stopped. The fixture wires the scene to its fakes, and the
// tests compare source pointers to tell a reused source from a new one. apply only reconciles the
// list; status events appear once tick has run. The tests call apply with stateMutex free, while
// tick, release and endTransition are called with it held.
Json source(const char* id, const char* type, Json config = Json::object()) {
    return Json::object().set("id", id).set("type", type).set("config", std::move(config));
}

Json sceneOf(std::vector<Json> sources, Json transition = Json()) {
    Json list = Json::array();
    for (Json& s : sources) list.push(std::move(s));
    Json cmd = Json::object().set("cmd", "scene.set").set("sources", std::move(list));
    // A null transition leaves the member out altogether, so the scene changes at once with no
    // outgoing sources kept.
    if (!transition.isNull()) cmd.set("transition", std::move(transition));
    return cmd;
}

// Red and blue differ in the third channel, so color[2] is 0 for one and 1 for the other; the
// reuse test reads a restart from that.
Json red() { return Json::object().set("color", "#ff0000"); }
Json blue() { return Json::object().set("color", "#0000ff"); }

class SceneReconcile : public ::testing::Test {
protected:
    // The order of these members matters: services is built from events, canvas and audio, and
    // scene from services. Destruction runs in reverse, so the scene goes before what it uses.
    CollectingEvents events;
    RecordingAudio audio;
    CanvasConfig canvas;
    SourceServices services{events, canvas, audio};
    Scene scene{services};

    // Runs before any member is destroyed, so events and audio are still there while the sources
    // are released. The lock ends with this body, before the mutex goes away with the scene.
    ~SceneReconcile() override {
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        scene.release();
    }

    // Takes the lock itself, so it must not be called while the test holds stateMutex. The frame
    // index starts at 0 again on each call.
    void tick(int frames = 1) {
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        for (int i = 0; i < frames; ++i) scene.tick(0, static_cast<uint32_t>(i));
    }
    // Borrowed pointers for comparing identity. The scene keeps the ownership, so a pointer to a
    // source that has since been released may be compared but not followed.
    std::vector<Source*> current() {
        std::vector<Source*> out;
        for (auto& s : scene.sources) out.push_back(s.get());
        return out;
    }
    // "state message" of every "source.status" of one id so far.
    std::vector<std::string> statuses(const std::string& id) {
        std::vector<std::string> out;
        for (const Json& e : events.named("source.status"))
            if (e.get("id").asString("") == id)
                out.push_back(e.get("state").asString("") + " " + e.get("message").asString(""));
        // State and message are joined by a space even if the message is empty, which is why a
        // plain success reads "ok " in the tests.
        return out;
    }
};

TEST_F(SceneReconcile, SourcesAreReusedRestartedOrMadeByIdTypeAndConfig) {
    scene.apply(sceneOf({source("a", "color", red()), source("b", "color", red())}));
    std::vector<Source*> first = current();
    // Copied now because the restart happens in place: after the next apply first[1] is the same
    // object with the new colour.
    float blueBefore = first[1]->color[2];

    // a: same config, kept as it is; b: new config, restarted in place;
    // c: new. Order follows the list.
    scene.apply(sceneOf({source("c", "color", red()), source("b", "color", blue()), source("a", "color", red())}));
    std::vector<Source*> second = current();
    // Fatal, since the lines below index the list.
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[0]->id, "c");
    EXPECT_EQ(second[1], first[1]);
    EXPECT_EQ(second[2], first[0]);
    EXPECT_EQ(blueBefore, 0.0f);
    EXPECT_EQ(second[1]->color[2], 1.0f) << "a changed config restarts the source";

    // The same id with another type is another source: the old one goes.
    scene.apply(sceneOf({source("a", "image"), source("b", "color", blue())}));
    std::vector<Source*> third = current();
    EXPECT_NE(third[0], first[0]);
    EXPECT_EQ(third[0]->type, "image");
    // Same id, type and config as in the scene before, so "b" stays the same object although its
    // neighbour was replaced.
    EXPECT_EQ(third[1], first[1]);
}

TEST_F(SceneReconcile, RepeatedIdsAreTakenInListOrder) {
    scene.apply(sceneOf({source("d", "color", red()), source("x", "color"), source("d", "color", blue())}));
    std::vector<Source*> first = current();
    // The old list holds "d" at 0 and 2. The first "d" here takes index 0, the second takes index
    // 2, and the third finds none left and is made new. "x" is no longer named and is the only one
    // released.
    scene.apply(sceneOf({source("d", "color", red()), source("d", "color", blue()), source("d", "color")}));
    std::vector<Source*> second = current();
    EXPECT_EQ(second[0], first[0]);
    EXPECT_EQ(second[1], first[2]);
    EXPECT_NE(second[2], first[0]);
    EXPECT_NE(second[2], first[2]);
    EXPECT_EQ(audio.stoppedOwners(), std::vector<std::string>{"x"});
}

TEST_F(SceneReconcile, NumbersReachTheGpuFiniteAndBounded) {
    // Plain numbers and numbers as text: both ways of giving a value have to end in the same
    // bounds.
    for (const char* v : {"NaN", "1e308", "-1e308", "\"inf\"", "\"-inf\"", "\"nan\"", "-0"}) {
        SCOPED_TRACE(v);
        // Pasted into the JSON text as it stands, so the quotes in the list decide whether the
        // parser sees a number or a string.
        std::string n(v);
        Json el = Json::parse(R"({"id":"a","type":"color","opacity":)" + n + R"(,"rect":{"x":)" + n + R"(,"y":)" +
                              n + R"(,"w":)" + n + R"(,"h":)" + n + R"(},"crop":{"l":)" + n + R"(,"t":)" + n +
                              R"(,"r":)" + n + R"(,"b":)" + n + R"(},"filters":[{"type":"crop","params":{"l":)" + n +
                              R"(}},{"type":"color","params":{"gamma":)" + n + R"(,"hue":)" + n +
                              R"(}},{"type":"sharpen","params":{"amount":)" + n + "}}]}");
        if (el.isNull()) el = Json::parse(R"({"id":"a","type":"color"})");  // the parser refuses bare NaN
        scene.apply(sceneOf({el}));
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        const Source& s = *scene.sources.at(0);
        // Samples the rectangle, the opacity, the crop and values from the filters, as they are
        // stored for drawing.
        for (float f : {s.rect.x, s.rect.y, s.rect.w, s.rect.h, s.draw.opacity, s.draw.crop[0], s.draw.crop[1],
                        s.draw.crop[2], s.draw.crop[3], s.draw.fx.sharpen, s.draw.fx.ops[0][1], s.draw.fx.ops[0][5]}) {
            EXPECT_TRUE(std::isfinite(f)) << f;
            // 1e308 is far beyond the largest float, about 3.4e38, so it has to be bounded before
            // it is narrowed. Being finite alone would not show that a sensible limit was applied.
            EXPECT_LE(std::fabs(f), 200000.0f);
        }
    }
}

TEST_F(SceneReconcile, OnlyReleasedSourcesHaveTheirClipsStopped) {
    scene.apply(sceneOf({source("a", "color"), source("b", "color"), source("c", "color")}));
    // "b" is kept, "a" is dropped, and "c" changes its type, so the old "c" is released although a
    // new one takes over its id.
    scene.apply(sceneOf({source("b", "color"), source("c", "image")}));
    EXPECT_EQ(audio.stoppedOwners(), (std::vector<std::string>{"a", "c"}));
    scene.apply(sceneOf({}));
    // The list keeps growing over the test: "a" and "c" are from the step before, and emptying the
    // scene adds "b" and the second "c".
    EXPECT_EQ(audio.stoppedOwners(), (std::vector<std::string>{"a", "c", "b", "c"}));
    EXPECT_TRUE(scene.sources.empty());
}

TEST_F(SceneReconcile, StatusIsReportedOncePerChange) {
    const std::string imageError = "error تعذر فتح الصورة. تأكد أن الملف موجود وبصيغة PNG أو JPG.";
    scene.apply(sceneOf({source("img", "image", Json::object().set("path", "/a.png")), source("fill", "color")}));
    EXPECT_TRUE(events.named("source.status").empty()) << "reported by the tick, not by scene.set";
    // Five ticks and still one event per source: a repeated tick with the same state stays silent.
    tick(5);
    EXPECT_EQ(statuses("img"), std::vector<std::string>{imageError});
    EXPECT_EQ(statuses("fill"), std::vector<std::string>{"ok "});

    // A restart that ends in the same status says nothing new; an unchanged
    // scene neither.
    scene.apply(sceneOf({source("img", "image", Json::object().set("path", "/b.png")), source("fill", "color")}));
    // The changed path restarts "img", which fails with the same text again, so its count stays at
    // 1.
    tick(3);
    EXPECT_EQ(statuses("img").size(), 1u);
    EXPECT_EQ(statuses("fill").size(), 1u);

    // A kind that fails by its config: "game" in "auto" mode and in window
    // mode give two different texts, each reported once.
    scene.apply(sceneOf({source("g", "game", Json::object().set("mode", "auto"))}));
    tick(2);
    scene.apply(sceneOf({source("g", "game", Json::object().set("mode", "window"))}));
    tick(2);
    std::vector<std::string> game = statuses("g");
    ASSERT_EQ(game.size(), 2u);
    EXPECT_NE(game[0], game[1]);
}

TEST_F(SceneReconcile, DrawModesAndPicturesByKind) {
    // The expected values are read right after apply, without a tick: the state is set by the
    // start itself and only its report waits. Audio kinds have the draw mode -1. A kind that fails
    // keeps the draw mode of its kind but has no picture, and an unknown kind starts as "ok"
    // without one.
    struct Case {
        const char* type;
        int drawMode;
        bool picture;
        const char* state;
    } cases[] = {
        {"color", kDrawColorFill, true, "ok"},
        {"audio-input", -1, false, "ok"},
        {"audio-app", -1, false, "ok"},
        {"image", kDrawPremultiplied, false, "error"},
        {"camera", kDrawOpaque, false, "error"},
        {"phone", kDrawStraightAlpha, false, "error"},
        {"mivora-alert", kDrawStackedAlpha, false, "ok"},
        {"browser", kDrawPremultiplied, false, "error"},
        {"no-such-kind", kDrawOpaque, false, "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // The id is the same in every case, but the type differs, so each round makes a new source
        // and releases the last one.
        scene.apply(sceneOf({source("x", c.type)}));
        // Held to the end of the round only, so the next apply finds the mutex free.
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        Source* s = scene.find("x");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->drawMode, c.drawMode);
        EXPECT_EQ(s->hasPicture, c.picture);
        EXPECT_EQ(s->state, c.state);
    }
}

TEST_F(SceneReconcile, ATransitionOwnsTheOutgoingSourcesUntilItEnds) {
    scene.apply(sceneOf({source("kept", "color", red()), source("old", "color", red())}));
    // Stays valid after the next apply because the transition then owns the source.
    Source* old = current()[1];
    scene.apply(sceneOf({source("kept", "color", blue()), source("new", "color")},
                        Json::object().set("type", "fade").set("durationMs", 1000)));
    {
        // The block releases the lock before tick below, which locks the same mutex.
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        ASSERT_TRUE(scene.transition);
        // The old scene as it was, in draw order; the kept source's snapshot
        // still has its old rectangle and settings.
        ASSERT_EQ(scene.transition->from.size(), 2u);
        EXPECT_EQ(scene.transition->from[1].source, old);
        // "from" lists both old sources, but "outgoing" holds just the one that is not in the new
        // scene; "kept" still belongs to the scene itself.
        ASSERT_EQ(scene.transition->outgoing.size(), 1u);
        EXPECT_EQ(scene.transition->outgoing[0].get(), old);
    }
    // Its sound plays on until the transition ends.
    EXPECT_TRUE(audio.stoppedOwners().empty());
    tick();  // outgoing sources are ticked too
    // "old" had not been ticked before, so this first report can only come from the tick during
    // the transition.
    EXPECT_EQ(statuses("old").size(), 1u);
    {
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        scene.endTransition();
        EXPECT_FALSE(scene.transition);
    }
    // The outgoing source is stopped first, then the owner name "__transition".
    EXPECT_EQ(audio.stoppedOwners(), (std::vector<std::string>{"old", "__transition"}));
}

TEST_F(SceneReconcile, ANewSceneEndsTheRunningTransitionFirst) {
    scene.apply(sceneOf({source("a", "color")}));
    scene.apply(sceneOf({source("b", "color")}, Json::object().set("type", "fade")));
    // Ends the fade from "a" to "b", which releases "a", and then starts the slide from "b" to
    // "c".
    scene.apply(sceneOf({source("c", "color")}, Json::object().set("type", "slide")));
    std::lock_guard<std::mutex> lock(scene.stateMutex);
    ASSERT_TRUE(scene.transition);
    EXPECT_EQ(scene.transition->type, "slide");
    // One entry: the new transition starts from the scene of "b" alone, with nothing left of "a".
    ASSERT_EQ(scene.transition->from.size(), 1u);
    EXPECT_EQ(scene.transition->from[0].source->id, "b");
    // "a" went with the first transition, "b" is the new one's outgoing.
    EXPECT_EQ(audio.stoppedOwners(), (std::vector<std::string>{"a", "__transition"}));
}

}  // namespace
