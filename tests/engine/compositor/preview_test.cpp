// The preview driven the way its window drives it: pointer events in window
// pixels through a letterboxed mapping, with recording callbacks; and the
// preview's commands and callbacks against a real scene.
#include "compositor/compositor.h"
#include "compositor/preview.h"
#include "compositor/preview_scene.h"
#include "support/fake_services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using Kind = PreviewPointerEvent::Kind;

// A 640 x 480 window showing a 1280 x 720 canvas: scale 0.5, the canvas
// 60 pixels below the window's top.
constexpr int kWindowW = 640, kWindowH = 480;
// The canvas is 720 * 0.5 = 360 pixels high in the window, which leaves (480 - 360) / 2 = 60 above
// it.
constexpr float kOffsetY = 60;

class PreviewGesture : public ::testing::Test {
protected:
    Preview preview;
    // Every callback that reports something adds one line here, so comparing the whole list also
    // proves that nothing else was called and that the order was right.
    std::vector<std::string> calls;  // "select a", "move a 10,20,30,40", ...
    std::vector<std::string> hitIds;  // ids whose hit test passes; all when `allHit`
    bool allHit = true;
    Preview::CropInfo cropInfo;
    float lastTolerance = 0;

    // The frame is taken first because it sets the mapping that turns window pixels into canvas
    // units.
    void SetUp() override {
        preview.takeFrame(kWindowW, kWindowH, 1280, 720);
        Preview::Callbacks cb;
        cb.select = [this](const std::string& id) { calls.push_back("select " + id); };
        cb.move = [this](const std::string& id, const Rect& r) { calls.push_back("move " + id + " " + str(r)); };
        cb.transformEnd = [this](const std::string& id, const Rect& r) {
            calls.push_back("end " + id + " " + str(r));
        };
        // The position is ignored: a test decides by id alone which sources pass. The tolerance is
        // kept so that a test can check its conversion to canvas units.
        cb.hitTest = [this](const std::string& id, float, float, float t) {
            lastTolerance = t;
            return allHit || std::find(hitIds.begin(), hitIds.end(), id) != hitIds.end();
        };
        // The same information is given for whichever source is asked about. A test fills in
        // cropInfo before it presses a handle.
        cb.cropInfo = [this](const std::string&) { return cropInfo; };
        cb.crop = [this](const std::string& id, const Rect& r, const std::array<float, 4>& c) {
            calls.push_back("crop " + id + " " + str(r) + " " + str(c));
        };
        cb.cropEnd = [this](const std::string& id, const Rect& r, const std::array<float, 4>& c) {
            calls.push_back("cropEnd " + id + " " + str(r) + " " + str(c));
        };
        cb.context = [this](const std::string& id, int x, int y) {
            calls.push_back("context " + id + " " + std::to_string(x) + "," + std::to_string(y));
        };
        preview.setCallbacks(std::move(cb));
    }

    // %g prints six significant digits without trailing zeros, so 10 becomes "10" and 25.25 stays
    // "25.25", and small float errors do not reach the compared text.
    static std::string num(float v) {
        char buf[32];
        snprintf(buf, sizeof buf, "%g", v);
        return buf;
    }
    static std::string str(const Rect& r) { return num(r.x) + "," + num(r.y) + "," + num(r.w) + "," + num(r.h); }
    static std::string str(const std::array<float, 4>& c) {
        return num(c[0]) + "," + num(c[1]) + "," + num(c[2]) + "," + num(c[3]);
    }

    // Events at canvas coordinates, converted to window pixels.
    PreviewCursor at(Kind kind, float cx, float cy, bool alt = false, bool shift = false) {
        // This is the inverse of the preview's mapping: canvas 600,500 becomes window 300,310.
        PreviewPointerEvent ev;
        ev.kind = kind;
        ev.x = cx * 0.5;
        ev.y = cy * 0.5 + kOffsetY;
        ev.alt = alt;
        ev.shift = shift;
        // The parent position is fixed and unrelated to x and y, so a context call that reports
        // 700,33 must have passed it through unchanged.
        ev.parentX = 700;
        ev.parentY = 33;
        return preview.handlePointer(ev);
    }
    void layers(std::vector<PreviewLayer> l) { preview.setLayers(std::move(l)); }
    // Reads the preview's own copy of the layer. A missing id gives -1,-1,-1,-1, which no test
    // uses as a real rectangle.
    Rect rectOf(const std::string& id) {
        for (const PreviewLayer& l : preview.layers())
            if (l.id == id) return l.rect;
        return Rect{-1, -1, -1, -1};
    }
};

TEST_F(PreviewGesture, AClickOnEmptyCanvasClearsTheSelection) {
    layers({{"a", {100, 100, 200, 100}, false, true, false}});
    preview.setSelected("a");
    // The point lies outside the source, which covers 100 to 300 by 100 to 200. Press and release
    // together give one select call with an empty id, which is recorded as "select " with the
    // blank at its end.
    at(Kind::LeftDown, 600, 500);
    at(Kind::LeftUp, 600, 500);
    EXPECT_EQ(calls, (std::vector<std::string>{"select "}));
    EXPECT_EQ(preview.selected(), "");
}

TEST_F(PreviewGesture, ADragWithinTheDeadZoneIsAClick) {
    layers({{"a", {100, 100, 200, 100}, false, true, false}});
    // Travel in window pixels: below 4 in both directions is a click.
    struct Case {
        float dxPx, dyPx;
        bool moves;
    } cases[] = {{3, 3, false}, {3.9f, -3.9f, false}, {-3.5f, 0, false}, {4, 0, true}, {0, -4, true}, {6, 1, true}};
    // The layers are set again for each case, since a case that moves leaves the source at a new
    // place.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dxPx << "," << c.dyPx);
        layers({{"a", {100, 100, 200, 100}, false, true, false}});
        calls.clear();
        at(Kind::LeftDown, 200, 150);
        // One window pixel is two canvas units at scale 0.5, hence the factor 2.
        at(Kind::Move, 200 + c.dxPx * 2, 150 + c.dyPx * 2);
        at(Kind::LeftUp, 200 + c.dxPx * 2, 150 + c.dyPx * 2);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front(), "select a");
        // A drag that leaves the dead zone carries its full travel, and the 4 pixels are not taken
        // off: dx = 4 moves the source by 8 units, from x 100 to 108. A travel of exactly 4
        // already counts as a drag, 3.9 does not.
        const std::string want = str(Rect{100 + c.dxPx * 2, 100 + c.dyPx * 2, 200, 100});
        if (c.moves)
            EXPECT_EQ(calls, (std::vector<std::string>{"select a", "move a " + want, "end a " + want}));
        else
            EXPECT_EQ(calls, (std::vector<std::string>{"select a"}));
    }
}

TEST_F(PreviewGesture, DraggingTheSelectionMovesItAndShowsTheMoveCursor) {
    layers({{"a", {100, 100, 200, 100}, false, true, false}});
    preview.setSelected("a");
    // No button is down in these four moves. They only ask for the cursor: over the body, on the
    // bottom-right corner, on the right edge and outside the source. None of them may show up in
    // calls.
    EXPECT_EQ(at(Kind::Move, 150, 150), PreviewCursor::Move);
    EXPECT_EQ(at(Kind::Move, 300, 200), PreviewCursor::SizeNwSe);
    EXPECT_EQ(at(Kind::Move, 300, 150), PreviewCursor::SizeWe);
    EXPECT_EQ(at(Kind::Move, 700, 150), PreviewCursor::Arrow);
    // The press is 50 units in from the source's corner and that distance is kept while dragging,
    // so a pointer at 190,170 puts the corner at 140,120.
    EXPECT_EQ(at(Kind::LeftDown, 150, 150), PreviewCursor::Move);
    EXPECT_EQ(at(Kind::Move, 190, 170), PreviewCursor::Move);
    // Near the canvas's left edge: snapped to 0 (12 window pixels = 24 canvas units).
    EXPECT_EQ(at(Kind::Move, 70, 170), PreviewCursor::Move);
    at(Kind::LeftUp, 70, 170);
    // Pressing a source that is already selected still reports the selection once more, so "select
    // a" comes first.
    EXPECT_EQ(calls, (std::vector<std::string>{"select a", "move a 140,120,200,100", "move a 0,120,200,100",
                                               "end a 0,120,200,100"}));
    // The preview's own layer follows the drag, without the scene having to send its layers again.
    EXPECT_EQ(str(rectOf("a")), "0,120,200,100");
}

TEST_F(PreviewGesture, ACornerKeepsTheAspectUnlessShiftIsHeld) {
    layers({{"a", {100, 100, 320, 180}, false, true, false}});
    preview.setSelected("a");
    EXPECT_EQ(at(Kind::LeftDown, 420, 280), PreviewCursor::SizeNwSe);
    // The pointer asks for 640 x 800 measured from the fixed corner at 100,100. The kept aspect
    // turns this into 640 x 360, as 640 * 180 / 320 = 360.
    at(Kind::Move, 740, 900);
    // The last argument is Shift. It is read from each event, so pressing it in the middle of a
    // drag frees the shape at once: the height becomes 900 - 100 = 800, even past the 720 units of
    // the canvas.
    at(Kind::Move, 740, 900, false, true);
    at(Kind::LeftUp, 740, 900, false, true);
    EXPECT_EQ(calls, (std::vector<std::string>{"select a", "move a 100,100,640,360", "move a 100,100,640,800",
                                               "end a 100,100,640,800"}));
}

TEST_F(PreviewGesture, ATransparentPickIsSelectedButCannotBeDragged) {
    layers({{"bg", {0, 0, 1280, 720}, false, true, false}, {"img", {100, 100, 200, 200}, false, true, false}});
    // With hitIds still empty, no source passes the hit test.
    allHit = false;
    // Neither passes: the smaller one is taken, inert.
    at(Kind::LeftDown, 150, 150);
    // The pointer travels 250 units, far beyond the dead zone, and still no move is reported.
    at(Kind::Move, 400, 400);
    at(Kind::LeftUp, 400, 400);
    EXPECT_EQ(calls, (std::vector<std::string>{"select img"}));
    EXPECT_EQ(preview.selected(), "img");
    EXPECT_EQ(str(rectOf("img")), "100,100,200,200");

    // The background passes: it is picked and moves.
    calls.clear();
    // Clears the selection left by the first half, so that the press has to pick a source afresh.
    preview.setSelected("");
    // The smaller source still lies on top at this point but fails the hit test, so the press goes
    // through it to the background.
    hitIds = {"bg"};
    at(Kind::LeftDown, 150, 150);
    // 50 units is more than the 24 within which an edge snaps, so the background stays at x 50.
    at(Kind::Move, 200, 150);
    at(Kind::LeftUp, 200, 150);
    EXPECT_EQ(calls, (std::vector<std::string>{"select bg", "move bg 50,0,1280,720", "end bg 50,0,1280,720"}));
}

TEST_F(PreviewGesture, AClickOnTheSelectionSelectsTheSourceOnTopOfIt) {
    // Later layers lie on top, so "b" covers "a" at the point clicked.
    layers({{"a", {0, 0, 1280, 720}, false, true, false}, {"b", {100, 100, 200, 200}, false, true, false}});
    preview.setSelected("a");
    // The press keeps the current selection, because it could be the start of dragging it. Only
    // the release without any travel picks what lies on top, which explains the two select calls
    // in this order.
    at(Kind::LeftDown, 150, 150);
    at(Kind::LeftUp, 150, 150);
    EXPECT_EQ(calls, (std::vector<std::string>{"select a", "select b"}));
    EXPECT_EQ(preview.selected(), "b");
    EXPECT_FLOAT_EQ(lastTolerance, 18);  // 9 window pixels at scale 0.5
    // A click where only the selection lies changes nothing more.
    calls.clear();
    preview.setSelected("a");
    // Here "a" is the only source under the pointer. The press reports it and the release finds
    // nothing new to select.
    at(Kind::LeftDown, 600, 600);
    at(Kind::LeftUp, 600, 600);
    EXPECT_EQ(calls, (std::vector<std::string>{"select a"}));
}

TEST_F(PreviewGesture, ALockedSelectionDoesNotMove) {
    layers({{"a", {100, 100, 200, 100}, true, true, false}});
    preview.setSelected("a");
    // This is the source's top-left corner, which would show a resize cursor if the source were
    // not locked.
    EXPECT_EQ(at(Kind::Move, 100, 100), PreviewCursor::Arrow);  // no handles on a locked source
    at(Kind::LeftDown, 100, 100);
    // The press on the corner neither resizes nor moves: a drag of 200 units leaves only the
    // select call from the press.
    at(Kind::Move, 300, 300);
    at(Kind::LeftUp, 300, 300);
    EXPECT_EQ(calls, (std::vector<std::string>{"select a"}));
    EXPECT_EQ(str(rectOf("a")), "100,100,200,100");
}

TEST_F(PreviewGesture, RightClickGivesTheContextInTheParentsCoordinates) {
    layers({{"a", {100, 100, 200, 100}, true, true, false}});
    // On empty canvas only the context call is made, with an empty id, so its text has two blanks
    // in a row and no select call comes before it.
    at(Kind::RightUp, 800, 600);  // empty canvas
    at(Kind::RightUp, 150, 150);  // a locked source is offered too
    preview.setSelected("");
    // "b" is last in the list and covers the whole canvas, so it lies over the selected "a" at the
    // point clicked.
    layers({{"a", {100, 100, 200, 100}, false, true, false}, {"b", {0, 0, 1280, 720}, false, true, false}});
    preview.setSelected("a");
    at(Kind::RightUp, 150, 150);  // the selection wins over what lies on top
    EXPECT_EQ(calls, (std::vector<std::string>{"context  700,33", "select a", "context a 700,33", "select a",
                                               "context a 700,33"}));
}

TEST_F(PreviewGesture, AltOnAHandleCropsAFlippedSourceFromTheOppositeEdge) {
    layers({{"a", {0, 0, 500, 250}, false, true, false}});
    preview.setSelected("a");
    cropInfo.valid = true;
    cropInfo.sourceWidth = 1000;
    cropInfo.sourceHeight = 500;
    // Mirrored, the edge on the left of the screen is the picture's right one, so crop index 2 has
    // to grow while the rectangle's left edge moves.
    cropInfo.flipH = true;
    // The right side is already cropped by 10 of the 1000 pixels, which leaves 990 visible. The
    // drag must add to this value and not start again from 0.
    cropInfo.configCrop[2] = 10;
    cropInfo.crop[2] = 10;
    at(Kind::LeftDown, 0, 125, true);  // the left middle handle
    at(Kind::Move, 25.25f, 125, true);
    at(Kind::LeftUp, 25.25f, 125, true);
    // 990 visible pixels over 500 units; the picture's right crop grows.
    const float k = 990 / 500.0f;
    // The opposite edge stays in place: x moves to 25.25 and the width shrinks to 474.75, so the
    // right edge remains at 500.
    const std::string rect = str(Rect{25.25f, 0, 500 - 25.25f, 250});
    // 990 / 500 is 1.98 pixels per unit, and 1.98 * 25.25 = 49.995 on top of the 10 already
    // cropped gives 59.995.
    const std::string crop = "0,0," + num(10 + k * 25.25f) + ",0";
    EXPECT_EQ(calls, (std::vector<std::string>{"select a", "crop a " + rect + " " + crop,
                                               "cropEnd a " + rect + " " + crop}));

    // Without crop information the same gesture resizes.
    calls.clear();
    // Alt is still held below. Only the missing crop information changes the result, and move and
    // end calls replace crop and cropEnd.
    cropInfo.valid = false;
    // Puts the rectangle back, as the crop gesture has narrowed the preview's copy of it.
    layers({{"a", {0, 0, 500, 250}, false, true, false}});
    at(Kind::LeftDown, 0, 125, true);
    // The edge stays at 20 although that is within the distance at which a moved source snaps to
    // 0.
    at(Kind::Move, 20, 125, true);
    at(Kind::LeftUp, 20, 125, true);
    EXPECT_EQ(calls, (std::vector<std::string>{"select a", "move a 20,0,480,250", "end a 20,0,480,250"}));
}

TEST_F(PreviewGesture, TheMappingFollowsThePresentedFrame) {
    layers({{"a", {0, 0, 100, 100}, false, true, false}});
    // A wide window: the canvas is centred horizontally at scale 1.
    preview.takeFrame(1480, 720, 1280, 720);
    // The scale is the smaller of 1480 / 1280 and 720 / 720, and (1480 - 1280) / 2 = 100 pixels
    // are left on each side. With the mapping from SetUp the same point would be canvas 300,-20,
    // outside the source, so selecting "a" shows that the new one is used.
    PreviewPointerEvent ev;
    ev.kind = Kind::LeftDown;
    ev.x = 150;  // canvas x 50
    ev.y = 50;
    preview.handlePointer(ev);
    ev.kind = Kind::LeftUp;
    preview.handlePointer(ev);
    EXPECT_EQ(preview.selected(), "a");
    const PreviewMapping m = preview.mapping();
    EXPECT_FLOAT_EQ(m.scale, 1);
    EXPECT_FLOAT_EQ(m.offsetX, 100);
    EXPECT_FLOAT_EQ(m.offsetY, 0);
}

// A window layer that records what the preview forwards.
class RecordingWindow final : public PreviewWindowControl {
public:
    std::vector<std::string> calls;
    void setBounds(int x, int y, int w, int h) override {
        calls.push_back("bounds " + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) + "," +
                        std::to_string(h));
    }
    void setVisible(bool visible) override { calls.push_back(visible ? "show" : "hide"); }
    // No test here draws through this window: it reports that it could not be made current, and
    // present() has nothing to show.
    bool makeCurrent(int*, int*) override { return false; }
    void present() override {}
};

class PreviewCommands : public ::testing::Test {
protected:
    CollectingEvents events;
    RecordingAudio audio;
    Compositor compositor{events, audio};
    RecordingWindow window;

    // Goes through the compositor's own preview, so the commands in these tests reach the
    // recording window.
    void SetUp() override { compositor.preview().attachWindow(&window); }
    // window is declared after compositor and is destroyed before it, so the preview has to let go
    // of the pointer first.
    void TearDown() override { compositor.preview().attachWindow(nullptr); }
};

TEST_F(PreviewCommands, ConfigStoresTheRateAndShowsOnlyWhenVisibleAndRunning) {
    // The cases build on one another, since each command changes only the fields it names. Hidden
    // by the fifth, the preview stays hidden in the sixth although that sets 30, and an empty
    // command keeps 30 and visible. The rate is cut to a whole number and held within 0 to 60:
    // 24.9 gives 24, 99 gives 60 and -3 gives 0. The window shows only when it is visible and the
    // rate is above 0.
    struct Case {
        const char* cmd;
        int fps;
        bool visible;
        const char* window;
    } cases[] = {
        {R"({"fps":0})", 0, true, "hide"},
        {R"({"fps":99})", 60, true, "show"},
        {R"({"fps":24.9})", 24, true, "show"},
        {R"({"fps":-3})", 0, true, "hide"},
        {R"({"visible":false})", 0, false, "hide"},
        {R"({"fps":30})", 30, false, "hide"},
        {R"({"visible":true})", 30, true, "show"},
        {R"({})", 30, true, "show"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        // Cleared for each case, so the comparison proves that each command makes exactly one call
        // to the window, even when nothing changed.
        window.calls.clear();
        compositor.configurePreview(Json::parse(c.cmd));
        EXPECT_EQ(compositor.canvas().previewFps.load(), c.fps);
        EXPECT_EQ(compositor.preview().visible.load(), c.visible);
        EXPECT_EQ(window.calls, (std::vector<std::string>{c.window}));
    }
}

TEST_F(PreviewCommands, RectIsTruncatedAndWithinAWindowsRange) {
    // A missing position counts as 0, and a size is at least 1.
    compositor.setPreviewRect(Json::parse(R"({"w":0,"h":0})"));
    // Fractions are cut towards zero: 10.7 becomes 10 and -3.2 becomes -3, where rounding down
    // would give -4.
    compositor.setPreviewRect(Json::parse(R"({"x":10.7,"y":-3.2,"w":640.9,"h":360})"));
    // A negative width becomes 1, and a height too large for an int is held at 32767.
    compositor.setPreviewRect(Json::parse(R"({"x":5,"w":-20,"h":1e30})"));
    EXPECT_EQ(window.calls, (std::vector<std::string>{"bounds 0,0,1,1", "bounds 10,-3,640,360",
                                                      "bounds 5,0,1,32767"}));
}

TEST_F(PreviewCommands, LayersFollowTheSceneAndSelectionIsStoredQuietly) {
    compositor.applyScene(Json::parse(R"({"sources":[
        {"id":"bg","type":"color","rect":{"x":0,"y":0,"w":1280,"h":720},"config":{"color":"#102030"}},
        {"id":"mic","type":"audio-input"},
        {"id":"rank","type":"mivora-rank","locked":true,"rect":{"x":10,"y":20,"w":30,"h":40}},
        {"id":"hidden","type":"color","visible":false}]})"));
    std::vector<PreviewLayer> layers = compositor.preview().layers();
    // Four sources give three layers: the audio input has no picture and is left out, while the
    // hidden source stays in the list with visible off. The order is that of the scene.
    ASSERT_EQ(layers.size(), 3u);
    EXPECT_EQ(layers[0].id, "bg");
    EXPECT_FALSE(layers[0].widget);
    EXPECT_EQ(layers[1].id, "rank");
    EXPECT_TRUE(layers[1].widget);
    EXPECT_TRUE(layers[1].locked);
    EXPECT_FLOAT_EQ(layers[1].rect.h, 40);
    EXPECT_FALSE(layers[2].visible);

    compositor.setSourceRect(Json::parse(R"({"id":"rank","rect":{"x":1,"y":2,"w":3,"h":4}})"));
    // An unknown id changes nothing and must not fail.
    compositor.setSourceRect(Json::parse(R"({"id":"nobody","rect":{"x":1,"y":2,"w":3,"h":4}})"));
    // A new rectangle reaches the preview's layers without the scene being applied again.
    EXPECT_FLOAT_EQ(compositor.preview().layers()[1].rect.w, 3);

    compositor.selectSource(Json::parse(R"({"id":"rank"})"));
    EXPECT_EQ(compositor.preview().selected(), "rank");
    // A command without an id clears the selection.
    compositor.selectSource(Json::parse(R"({})"));
    EXPECT_EQ(compositor.preview().selected(), "");
    // Only the user's own clicks are reported. A selection set by command raises no event, so
    // whoever sent it does not hear it back.
    EXPECT_TRUE(events.named("source.selected").empty());
    // The scene is released under its mutex, and the guard unlocks at the end of the test, before
    // the fixture destroys the compositor.
    std::lock_guard<std::mutex> lock(compositor.scene().stateMutex);
    compositor.scene().release();
}

TEST_F(PreviewCommands, InstalledCallbacksTurnClicksIntoEvents) {
    compositor.installPreviewCallbacks();
    compositor.applyScene(Json::parse(R"({"sources":[
        {"id":"a","type":"color","rect":{"x":100,"y":100,"w":200,"h":100},"config":{"color":"#102030"}}]})"));
    // Equal sizes give scale 1 and no offset, so the positions sent below are canvas units.
    compositor.preview().takeFrame(1280, 720, 1280, 720);
    // Leaves out what applying the scene reported, so that the list at the end holds only the
    // clicks.
    events.clear();
    auto send = [&](PreviewPointerEvent::Kind kind, double x, double y) {
        PreviewPointerEvent ev;
        ev.kind = kind;
        ev.x = x;
        ev.y = y;
        ev.parentX = 900;
        ev.parentY = -20;
        compositor.preview().handlePointer(ev);
    };
    send(Kind::LeftDown, 150, 150);  // selects "a"
    // 10.5 pixels is beyond the dead zone, so this is a drag. It moves the source in the scene but
    // reports nothing until the release.
    send(Kind::Move, 160.5, 150);
    send(Kind::LeftUp, 160.5, 150);
    send(Kind::LeftDown, 900, 600);  // empty canvas
    send(Kind::LeftUp, 900, 600);
    // Nothing is selected by now, so the right click adds only the context event. Its position is
    // the parent's, and the negative y passes through unchanged.
    send(Kind::RightUp, 900, 600);
    std::vector<std::string> lines;
    for (const Json& e : events.all()) lines.push_back(e.dump());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         R"({"ev":"source.selected","id":"a"})",
                         R"({"ev":"source.transform","id":"a","x":110.5,"y":100,"w":200,"h":100})",
                         R"({"ev":"source.selected","id":""})",
                         R"({"ev":"source.context","id":"","x":900,"y":-20})",
                     }));
    EXPECT_EQ(compositor.preview().selected(), "");
    std::lock_guard<std::mutex> lock(compositor.scene().stateMutex);
    // The scene's own source has followed the drag: 100 + 10.5 = 110.5.
    EXPECT_FLOAT_EQ(compositor.scene().find("a")->rect.x, 110.5f);
    compositor.scene().release();
}

// The callbacks "preview.attach" installs, against a real scene.
class PreviewCallbacks : public ::testing::Test {
protected:
    CollectingEvents events;
    RecordingAudio audio;
    CanvasConfig canvas;
    SourceServices services{events, canvas, audio};
    Scene scene{services};
    PixelProbe probe;
    // Declared last because it is made from scene, probe and events, which have to exist before
    // it.
    Preview::Callbacks cb = makePreviewCallbacks(scene, probe, events);

    void SetUp() override {
        // The source has a crop of its own, 10 on the left, and a filter that takes off 20 more,
        // so a test can tell the configured crop from the effective one.
        scene.apply(Json::parse(R"({"sources":[
            {"id":"a","type":"color","rect":{"x":0,"y":0,"w":100,"h":100},
             "crop":{"l":10,"t":1,"r":2,"b":3},
             "filters":[{"type":"crop","params":{"l":20}}],"config":{"color":"#ff0000"}}]})"));
        events.clear();
    }
    // Closing the probe comes before the release so that no question is left waiting, and the
    // guard is gone before the scene's mutex is destroyed.
    ~PreviewCallbacks() override {
        probe.close();
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        scene.release();
    }
};

TEST_F(PreviewCallbacks, EventsCarryWhatTheGestureGave) {
    cb.select("");
    cb.context("", -5, 7);
    cb.transformEnd("a", Rect{10.25f, 20.5f, 100.75f, 50});
    // The id need not exist in the scene, the event is sent all the same. Crops become whole
    // numbers with halves going up: 2.5 gives 3, 0.49 gives 0, 1.5 gives 2 and 7.5 gives 8. The
    // rectangle keeps its fractions.
    cb.cropEnd("gone", Rect{10.25f, 20.5f, 100.75f, 50}, {2.5f, 0.49f, 1.5f, 7.5f});
    std::vector<std::string> lines;
    for (const Json& e : events.all()) lines.push_back(e.dump());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         R"({"ev":"source.selected","id":""})",
                         R"({"ev":"source.context","id":"","x":-5,"y":7})",
                         R"({"ev":"source.transform","id":"a","x":10.25,"y":20.5,"w":100.75,"h":50})",
                         R"({"ev":"source.transform","id":"gone","x":10.25,"y":20.5,"w":100.75,"h":50,)"
                         R"("crop":{"l":3,"t":0,"r":2,"b":8}})",
                     }));
}

TEST_F(PreviewCallbacks, MoveAndCropChangeTheSourceAtOnce) {
    cb.move("a", Rect{5, 6, 7, 8});
    // This comes after the move, so its rectangle is the one the source ends up with.
    cb.crop("a", Rect{1, 2, 3, 4}, {25, 0, 2, 3});
    // Ids that are not in the scene are ignored by both callbacks. The source may have been
    // removed while it was being dragged.
    cb.move("gone", Rect{5, 6, 7, 8});
    cb.crop("gone", Rect{1, 2, 3, 4}, {25, 0, 2, 3});
    std::lock_guard<std::mutex> lock(scene.stateMutex);
    Source* s = scene.find("a");
    ASSERT_NE(s, nullptr);
    EXPECT_FLOAT_EQ(s->rect.x, 1);
    EXPECT_FLOAT_EQ(s->rect.h, 4);
    // The filter's 20 stays on top of the configured crop.
    const float configured[4] = {25, 0, 2, 3}, effective[4] = {45, 0, 2, 3};
    for (int i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(s->draw.configCrop[i], configured[i]) << i;
        EXPECT_FLOAT_EQ(s->draw.crop[i], effective[i]) << i;
    }
    // The callbacks used during a drag stay silent; events come from transformEnd and cropEnd.
    EXPECT_TRUE(events.all().empty());
}

TEST_F(PreviewCallbacks, ColourSourcesAlwaysHitAndHaveNoCrop) {
    EXPECT_TRUE(cb.hitTest("a", 50, 50, 9));
    // A source that is no longer in the scene is a miss, so a click cannot pick it.
    EXPECT_FALSE(cb.hitTest("gone", 50, 50, 9));
    // A plain colour has no picture to crop, so the information is marked as not valid and an Alt
    // drag resizes instead.
    EXPECT_FALSE(cb.cropInfo("a").valid);
    EXPECT_FALSE(cb.cropInfo("gone").valid);
}

TEST_F(PreviewCallbacks, AShownMessageCardMakesItsSourceHitWithoutReadingPixels) {
    // A picture source with no picture yet misses; once its card is shown
    // the whole rectangle hits (the probe is never asked: nobody serves it).
    scene.apply(Json::parse(R"({"sources":[
        {"id":"t","type":"image","rect":{"x":0,"y":0,"w":100,"h":100},"config":{}}]})"));
    // Had the probe been asked, the wait would have run out and counted as a hit, so a miss shows
    // that the missing picture was settled without it.
    EXPECT_FALSE(cb.hitTest("t", 50, 50, 9));
    {
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        Source* s = scene.find("t");
        ASSERT_NE(s, nullptr);
        s->messageTitle = "غير متصل";
        // The title alone is not enough: the text is set but the card is not yet marked as
        // painted.
        s->messageShown = false;
    }
    EXPECT_FALSE(cb.hitTest("t", 50, 50, 9)) << "a card not painted yet covers nothing";
    {
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        // From here on the card counts as covering the source, so the hit test passes although
        // there is still no picture.
        scene.find("t")->messageShown = true;
    }
    EXPECT_TRUE(cb.hitTest("t", 50, 50, 9));
}

TEST(PreviewThreads, GesturesAndSceneChangesRunTogether) {
    // The window thread drags while the render thread replaces the scene,
    // ticks it and takes frames: the locks are taken in one order only, so
    // this ends, and no layer is used after the list is rebuilt.
    CollectingEvents events;
    RecordingAudio audio;
    CanvasConfig canvas;
    Preview preview;
    SourceServices services{events, canvas, audio, nullptr, &preview};
    Scene scene{services};
    PixelProbe probe;
    preview.setCallbacks(makePreviewCallbacks(scene, probe, events));
    // The two scenes differ in the number of sources and in the rectangle of "b", so each change
    // rebuilds the layer list under a running gesture. The press at 150,150 lies on a source in
    // both.
    const Json sceneA = Json::parse(R"({"sources":[
        {"id":"a","type":"color","rect":{"x":0,"y":0,"w":1280,"h":720},"config":{"color":"#ff0000"}},
        {"id":"b","type":"color","rect":{"x":100,"y":100,"w":200,"h":200},"config":{"color":"#00ff00"}}]})");
    const Json sceneB = Json::parse(R"({"sources":[
        {"id":"b","type":"color","rect":{"x":50,"y":50,"w":300,"h":300},"config":{"color":"#00ff00"}}]})");
    scene.apply(sceneA);
    // Atomic because the window thread sets it while the loop below reads it.
    std::atomic<bool> done{false};
    std::thread window([&] {
        PreviewPointerEvent ev;
        for (int i = 0; i < 2000; ++i) {
            ev.kind = PreviewPointerEvent::Kind::LeftDown;
            ev.x = 150;
            ev.y = 150;
            // Every third gesture holds Alt, so presses with and without it are mixed into the
            // run.
            ev.alt = i % 3 == 0;
            preview.handlePointer(ev);
            ev.kind = PreviewPointerEvent::Kind::Move;
            // The travel runs from 0 to 49 pixels, so a few gestures stay in the dead zone as
            // clicks and the rest are drags.
            ev.x = 150 + i % 50;
            preview.handlePointer(ev);
            // Every seventh gesture ends with a right click in place of the left release, so the
            // next press comes without the last one having been let go.
            ev.kind = i % 7 == 0 ? PreviewPointerEvent::Kind::RightUp : PreviewPointerEvent::Kind::LeftUp;
            preview.handlePointer(ev);
        }
        done = true;
    });
    // The frames go on until the window thread has finished, since a gesture may ask something
    // that only serve() answers.
    for (int frame = 0; !done; ++frame) {
        // Applied before the lock is taken below; the rest of the frame then runs under the
        // scene's mutex.
        scene.apply(frame % 2 ? sceneA : sceneB);
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        probe.serve(scene);
        scene.tick(0, static_cast<uint32_t>(frame));
        // Runs with the scene's mutex already held, so a lock taken inside it comes second.
        // Gestures must not wait for the scene while they hold that lock.
        preview.takeFrame(1280, 720, 1280, 720);
    }
    window.join();
    // How the threads interleave differs from run to run, so the test only asks that gestures got
    // through at all, not how many or in which order.
    EXPECT_FALSE(events.named("source.selected").empty());
    EXPECT_FALSE(events.named("source.transform").empty());
    // The window thread has been joined, so nobody can ask any more when the probe closes and the
    // scene is released.
    probe.close();
    std::lock_guard<std::mutex> lock(scene.stateMutex);
    scene.release();
}

}  // namespace
