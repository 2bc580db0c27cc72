// Scenes of colour sources composed by the real engine and checked on the
// pixels of its canvas snapshot; the reuse rules seen through
// "source.status"; "canvas.set" clamps.
#include "support/engine_process.h"
#include "support/png_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace {

// Composes scenes in an engine started anew for each test and checks them through JSON replies,
// events and decoded PNG pixels. The helpers build the commands, fetch a picture and compare it,
// or pick one source's events out of the engine's history. Several commands are sent without
// waiting for a reply, so a snapshot request follows them and its reply shows that they have been
// handled. Tests that count events take the history size as a mark before a command, so that only
// later events are looked at. Within one test the scenes build on each other, so their order
// matters.
Json colorSource(const std::string& id, const std::string& color, double x, double y, double w, double h) {
    return Json::object()
        .set("id", id)
        .set("type", "color")
        .set("rect", Json::object().set("x", x).set("y", y).set("w", w).set("h", h))
        .set("config", Json::object().set("color", color));
}

// The list order is the drawing order: a later source lies in front of an earlier one. An empty
// vector still gives a "sources" member holding an empty array, which is not the same command as
// one without the member.
Json sceneSet(std::vector<Json> sources) {
    Json list = Json::array();
    for (Json& s : sources) list.push(std::move(s));
    return Json::object().set("cmd", "scene.set").set("sources", std::move(list));
}

// Snapshot of the canvas; the picture holds every command sent before it.
PngImage snapshot(EngineProcess& engine, const std::string& path) {
    auto r = engine.request(Json::object().set("cmd", "snapshot").set("path", path));
    PngImage img;
    // The fatal ASSERT macros return without a value, so they cannot be used in a function that
    // returns a picture. This check is non-fatal and the next line leaves by hand with a default
    // picture.
    EXPECT_TRUE(r) << engine.logText();
    if (!r) return img;
    EXPECT_TRUE(r->get("ok").asBool(false)) << engine.logText();
    EXPECT_EQ(r->get("path").asString(), path);
    EXPECT_TRUE(readPng(path, &img)) << path;
    return img;
}

// One sampled pixel: x and y count from the top left corner, r, g and b run from 0 to 255, and
// "what" is used in failure messages. There is no alpha, because expectPixels demands 255
// everywhere.
struct PixelCase {
    const char* what;
    int x, y;
    int r, g, b;
};

void expectPixels(const PngImage& img, const std::vector<PixelCase>& cases) {
    // Stops before at() would index a picture that was not read. The fatal check leaves this
    // helper but not the calling test, which goes on with its next step.
    ASSERT_GT(img.w, 0);
    for (const PixelCase& c : cases) {
        const uint8_t* p = img.at(c.x, c.y);
        // The tolerance of 1 allows for rounding in blends: half of 255 is 127.5, so 127 and 128
        // both pass where 128 is expected.
        EXPECT_NEAR(p[0], c.r, 1) << c.what << " at " << c.x << "," << c.y;
        EXPECT_NEAR(p[1], c.g, 1) << c.what << " at " << c.x << "," << c.y;
        EXPECT_NEAR(p[2], c.b, 1) << c.what << " at " << c.x << "," << c.y;
        // Alpha is compared exactly: the canvas has to stay opaque under half transparent sources
        // and also where nothing is drawn.
        EXPECT_EQ(p[3], 255) << c.what << " at " << c.x << "," << c.y;
    }
}

// The source.status events of one source since history index `from`.
std::vector<Json> statusOf(EngineProcess& engine, const std::string& id, size_t from) {
    std::vector<Json> out;
    auto lines = engine.history();
    // A mark equal to the history size gives an empty result, which is how the tests below show
    // that nothing was reported.
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].get("ev").asString() == "source.status" && lines[i].get("id").asString() == id)
            out.push_back(lines[i]);
    return out;
}

TEST(CompositorSceneE2E, ColourSourcesComposeIntoTheCanvas) {
    // Declared before the engine and therefore destroyed after it, so the folder outlives the
    // process that writes into it.
    TempDir dir;
    EngineProcess engine;
    ASSERT_TRUE(engine.startReady().isObject());

    // Covers the whole canvas in white and stands behind red, half and blue in the list. If
    // "visible" were ignored, it would paint over all three.
    Json hidden = colorSource("hidden", "#ffffff", 0, 0, 1280, 720);
    hidden.set("visible", false);
    // Covers columns 200 to 399 and rows 100 to 199, so it lies over red in 200 to 299 x 100 to
    // 149 and over black elsewhere.
    Json half = colorSource("half", "#00ff00", 200, 100, 200, 100);
    half.set("opacity", 0.5);
    Json clamped = colorSource("clamped", "#ffffff", 1200, 0, 80, 10);
    clamped.set("opacity", 3);  // clamped to 1
    // Any reading above 0 would lighten the black canvas at (50,650), which is sampled below.
    Json transparent = colorSource("zero", "#ffffff", 0, 600, 100, 100);
    transparent.set("opacity", "0");  // numbers as text are read
    auto r = engine.request(sceneSet({
        colorSource("red", "#ff0000", 100, 50, 200, 100),  // 100..299 x 50..149
        half,                                              // 200..399 x 100..199, over red
        colorSource("blue", "#0000ff", 250, 60, 20, 20),   // above red: later is in front
        hidden,
        colorSource("top", "#ffff00", 0, 0, 10, 1),        // row 0 is the top row
        clamped,
        transparent,
        colorSource("default", "", 600, 600, 10, 10),      // the kind's default colour #0b1a33
        colorSource("bad", "#zzzzzz", 700, 600, 10, 10),   // no hex digits read as 0: black
    }));
    ASSERT_TRUE(r) << engine.logText();
    EXPECT_TRUE(r->get("ok").asBool(false));

    PngImage img = snapshot(engine, dir.file("canvas.png"));
    // No "canvas.set" was sent, so this is the size the engine starts with.
    ASSERT_EQ(img.w, 1280);
    ASSERT_EQ(img.h, 720);
    // Edges are sampled in pairs, one pixel on each side. Red starts at x 100, so 100 is red and
    // 99 black; it starts at y 50 with height 100, so row 149 is its last and 150 is black. Half
    // green over red gives 0.5 * 255 = 127.5 in both channels, hence 128,128,0; over black only
    // green remains.
    expectPixels(img, {
                          {"background", 50, 300, 0, 0, 0},
                          {"red inside", 150, 75, 255, 0, 0},
                          {"red left edge", 100, 75, 255, 0, 0},
                          {"left of red", 99, 75, 0, 0, 0},
                          {"red top edge", 150, 50, 255, 0, 0},
                          {"above red", 150, 49, 0, 0, 0},
                          {"red bottom row", 150, 149, 255, 0, 0},
                          {"below red", 150, 150, 0, 0, 0},
                          {"red right column", 199, 75, 255, 0, 0},
                          {"half green over red", 250, 120, 128, 128, 0},
                          {"half green over black", 350, 150, 0, 128, 0},
                          {"half green last column", 399, 199, 0, 128, 0},
                          {"right of half green", 400, 199, 0, 0, 0},
                          {"blue over red", 255, 65, 0, 0, 255},
                          {"top row", 5, 0, 255, 255, 0},
                          {"second row", 5, 1, 0, 0, 0},
                          {"opacity clamped to 1", 1250, 5, 255, 255, 255},
                          {"opacity 0", 50, 650, 0, 0, 0},
                          {"default colour", 605, 605, 0x0b, 0x1a, 0x33},
                          {"no hex digits", 705, 605, 0, 0, 0},
                      });

    // "source.rect" moves a source without a reply ("id" names the source);
    // an unknown id changes nothing.
    engine.send(Json::parse(R"({"cmd":"source.rect","id":"blue","rect":{"x":20,"y":300,"w":10,"h":10}})"));
    // The rectangle is the full canvas, so a move wrongly applied to some other source would be
    // large enough to disturb the samples.
    engine.send(Json::parse(R"({"cmd":"source.rect","id":"nobody","rect":{"x":0,"y":0,"w":1280,"h":720}})"));
    PngImage moved = snapshot(engine, dir.file("moved.png"));
    // Blue now covers 20 to 29 x 300 to 309. At (255,65) the red source beneath it shows again,
    // since half green begins further down at row 100.
    expectPixels(moved, {{"blue gone", 255, 65, 255, 0, 0}, {"blue moved", 25, 305, 0, 0, 255}});
    // Replies carry the command's name in "cmd", so its absence from the whole history shows that
    // neither the known nor the unknown id was answered.
    for (const Json& line : engine.history())
        EXPECT_NE(line.get("cmd").asString(), "source.rect") << line.dump();

    // The whole history is searched from index 0, so exactly one event also means that the move of
    // "blue" reported nothing. "hidden" is in the list because an invisible source is started and
    // reported like the others.
    for (const char* id : {"red", "half", "blue", "hidden", "top"}) {
        auto st = statusOf(engine, id, 0);
        ASSERT_EQ(st.size(), 1u) << id;
        // Comparing the dumped text covers the complete event, so an additional member would fail
        // the test as well.
        EXPECT_EQ(st[0].dump(), Json::object()
                                    .set("ev", "source.status")
                                    .set("id", id)
                                    .set("state", "ok")
                                    .set("message", "")
                                    .dump());
    }
}

// One engine is led through a chain of scenes, all using the id "x". Each step is judged against
// the source the step before it left behind, so steps cannot be reordered or dropped on their own.
TEST(CompositorSceneE2E, ReuseRestartAndReleaseFollowIdTypeAndConfig) {
    TempDir dir;
    EngineProcess engine;
    ASSERT_TRUE(engine.startReady().isObject());
    // A fatal check in here returns from the lambda only; the test itself carries on after a
    // missing reply.
    auto set = [&](std::vector<Json> sources) {
        auto r = engine.request(sceneSet(std::move(sources)));
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->get("ok").asBool(false));
    };

    // A kind without a producer in this build fails its start: never "ok".
    size_t mark = engine.history().size();
    set({Json::object().set("id", "x").set("type", "image").set("config", Json::object().set("path", "/none.png"))});
    // The picture is not used. The call is made for its reply: statuses are reported by the frame
    // tick and not by "scene.set", so reading the history straight after the command could be too
    // early.
    snapshot(engine, dir.file("0.png"));
    auto st = statusOf(engine, "x", mark);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].get("state").asString(), "error");
    EXPECT_FALSE(st[0].get("message").asString().empty());

    // Same id, new type: a new source, reported afresh.
    mark = engine.history().size();
    set({colorSource("x", "#ff0000", 0, 0, 100, 100)});
    PngImage a = snapshot(engine, dir.file("a.png"));
    st = statusOf(engine, "x", mark);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].get("state").asString(), "ok");
    expectPixels(a, {{"red", 50, 50, 255, 0, 0}});

    // Same id and type, new rectangle: reused, nothing reported, moved.
    mark = engine.history().size();
    set({colorSource("x", "#ff0000", 200, 0, 100, 100)});
    PngImage b = snapshot(engine, dir.file("b.png"));
    EXPECT_TRUE(statusOf(engine, "x", mark).empty());
    // The rectangle went from columns 0 to 99 to columns 200 to 299. Black at the old place shows
    // that no trace of the earlier frame is kept.
    expectPixels(b, {{"moved away", 50, 50, 0, 0, 0}, {"moved here", 250, 50, 255, 0, 0}});

    // A changed config restarts it: the new colour shows, the status is
    // unchanged and therefore not reported again.
    mark = engine.history().size();
    set({colorSource("x", "#00ff00", 200, 0, 100, 100)});
    PngImage c = snapshot(engine, dir.file("c.png"));
    EXPECT_TRUE(statusOf(engine, "x", mark).empty());
    expectPixels(c, {{"restarted", 250, 50, 0, 255, 0}});

    // Two elements with the same id and type: the first keeps the old
    // source, the second is new (and reports its first state).
    mark = engine.history().size();
    set({colorSource("x", "#00ff00", 200, 0, 100, 100), colorSource("x", "#0000ff", 400, 0, 100, 100)});
    PngImage d = snapshot(engine, dir.file("d.png"));
    // Exactly one event: the first element matches the existing source with an unchanged config
    // and stays silent, while the second finds no source left to take.
    EXPECT_EQ(statusOf(engine, "x", mark).size(), 1u);
    expectPixels(d, {{"first", 250, 50, 0, 255, 0}, {"second", 450, 50, 0, 0, 255}});

    // No "sources": the scene empties.
    set({});
    // The call above sent an empty list; this command has no "sources" member at all. The picture
    // is checked after both have been handled.
    engine.send(Json::object().set("cmd", "scene.set").set("id", "empty"));
    ASSERT_TRUE(engine.waitForReply("scene.set", 10000));
    PngImage e = snapshot(engine, dir.file("e.png"));
    expectPixels(e, {{"released", 250, 50, 0, 0, 0}, {"released too", 450, 50, 0, 0, 0}});
}

// A canvas fully covered by an opaque first source is not cleared first;
// anything less must start from black, never from the previous frame.
TEST(CompositorSceneE2E, EveryFrameStartsFromBlackUnlessFullyCovered) {
    TempDir dir;
    EngineProcess engine;
    ASSERT_TRUE(engine.startReady().isObject());
    // A scene with the pixels expected once it is shown. The steps run in order on one engine, so
    // each leaves a canvas that would give the next one away if it were not cleared.
    struct Step {
        Json scene;
        std::vector<PixelCase> pixels;
    };
    // Covers the whole canvas but is not opaque, so it must not count as a full cover.
    Json halfBlue = colorSource("bg", "#0000ff", 0, 0, 1280, 720);
    halfBlue.set("opacity", 0.5);
    // Opaque and as large as the canvas, yet not drawn. Taking it for a full cover would skip the
    // clearing and leave old pixels.
    Json hiddenWhite = colorSource("hidden", "#ffffff", 0, 0, 1280, 720);
    hiddenWhite.set("visible", false);
    std::vector<Step> steps;
    steps.push_back({sceneSet({colorSource("bg", "#ff0000", 0, 0, 1280, 720)}),
                     {{"covered", 0, 0, 255, 0, 0}, {"covered corner", 1279, 719, 255, 0, 0}}});
    // One row short of the canvas: rows 0 to 718 are covered and row 719 would keep the red of the
    // step before.
    steps.push_back({sceneSet({colorSource("bg", "#00ff00", 0, 0, 1280, 719)}),
                     {{"inside", 5, 5, 0, 255, 0}, {"last row cleared", 5, 719, 0, 0, 0}}});
    // Over black, half blue gives 127.5, read as 128. Without clearing, green from the last step
    // would shine through, and blending onto itself frame after frame would drive blue towards
    // 255.
    steps.push_back({sceneSet({halfBlue}), {{"half over black", 5, 5, 0, 0, 128}}});
    // At (50,50), outside the small square, a canvas that was not cleared would still show blue
    // from the step before.
    steps.push_back({sceneSet({hiddenWhite, colorSource("small", "#ffffff", 0, 0, 10, 10)}),
                     {{"small", 5, 5, 255, 255, 255}, {"hidden first", 50, 50, 0, 0, 0}}});
    for (size_t i = 0; i < steps.size(); ++i) {
        // Adds the step's index to failures, including those raised inside snapshot and
        // expectPixels, whose own text does not tell the steps apart.
        SCOPED_TRACE(i);
        auto r = engine.request(steps[i].scene);
        ASSERT_TRUE(r);
        expectPixels(snapshot(engine, dir.file("step" + std::to_string(i) + ".png")), steps[i].pixels);
    }
}

// A snapshot sent right behind "scene.set" (usually in the same frame's
// batch) shows the new scene, not the previous frame's canvas.
TEST(CompositorSceneE2E, SnapshotShowsTheCommandsBeforeIt) {
    TempDir dir;
    EngineProcess engine;
    ASSERT_TRUE(engine.startReady().isObject());
    for (int i = 0; i < 3; ++i) {
        // Magenta, green, magenta: neighbouring rounds share no channel value, so a picture of the
        // previous round's canvas fails in all three channels.
        const std::string color = i % 2 ? "#00ff00" : "#ff00ff";
        Json scene = sceneSet({colorSource("bg", color, 0, 0, 1280, 720)});
        // Every round writes the same file, so the id is what ties a reply to its round.
        Json shot = Json::object().set("cmd", "snapshot").set("id", i).set("path", dir.file("s.png"));
        // Both commands go out in a single write. Using request here would wait for the scene's
        // reply first and lose the case under test.
        engine.sendRaw(scene.dump() + "\n" + shot.dump() + "\n");
        // The ids run from 0 to 2, so the default of -1 keeps a reply without an id from matching.
        auto r = engine.waitFor([&](const Json& j) { return j.get("cmd").asString() == "snapshot" && j.get("id").asInt(-1) == i; },
                                10000);
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->get("ok").asBool(false));
        PngImage img;
        ASSERT_TRUE(readPng(dir.file("s.png"), &img));
        expectPixels(img, {{"new scene", 640, 360, i % 2 ? 0 : 255, i % 2 ? 255 : 0, i % 2 ? 0 : 255}});
    }
}

TEST(CompositorSceneE2E, CanvasSetClampsAndResizesTheCanvas) {
    TempDir dir;
    EngineProcess engine;
    ASSERT_TRUE(engine.startReady().isObject());
    // The command as raw JSON text, which allows values such as 1e300, followed by the numbers
    // expected in the reply.
    struct Case {
        const char* cmd;
        int w, h, outW, outH, fps;
    };
    // Odd sizes go down to even ones: 641x481 becomes 640x480. Low values rise to 320x240 for the
    // canvas, 160x120 for the output and 10 for the rate; high ones stop at 3840 and 60. An output
    // size that is not given follows the clamped canvas, and an output width of 9999 on a canvas
    // 1280 wide becomes 1280.
    const Case cases[] = {
        {R"({"cmd":"canvas.set","w":1921,"h":1081,"fps":144})", 1920, 1080, 1920, 1080, 60},
        {R"({"cmd":"canvas.set","w":100,"h":100,"fps":1})", 320, 240, 320, 240, 10},
        {R"({"cmd":"canvas.set","h":5000})", 1280, 3840, 1280, 3840, 30},
        {R"({"cmd":"canvas.set","w":1280,"h":720,"outW":100,"outH":50})", 1280, 720, 160, 120, 30},
        {R"({"cmd":"canvas.set","w":1280,"h":720,"outW":9999,"outH":641})", 1280, 720, 1280, 640, 30},
        {R"({"cmd":"canvas.set","w":641,"h":481})", 640, 480, 640, 480, 30},
        {R"({"cmd":"canvas.set","w":1280,"h":720,"outW":641})", 1280, 720, 640, 720, 30},
        // Saturating integer reads: huge values clamp to the largest size,
        // text that is no number reads 0, nothing makes a garbage size.
        {R"({"cmd":"canvas.set","w":1e300,"h":-1e300,"fps":1e300,"outW":-1e300})", 3840, 240, 160, 240, 60},
        {R"({"cmd":"canvas.set","w":"nan","h":"inf","fps":"nan"})", 320, 240, 320, 240, 10},
        {R"({"cmd":"canvas.set"})", 1280, 720, 1280, 720, 30},
    };
    // The cases share one engine, yet a missing member falls back to 1280x720 at 30 and not to the
    // canvas before: the command with only "h" follows a 320x240 case and still answers with w
    // 1280.
    for (const Case& c : cases) {
        auto r = engine.request(Json::parse(c.cmd));
        ASSERT_TRUE(r) << c.cmd;
        std::vector<std::string> keys;
        for (const auto& m : r->members()) keys.push_back(m.first);
        // Compares a list and not a set, so the order of the reply's members is fixed too.
        EXPECT_EQ(keys, (std::vector<std::string>{"ok", "w", "h", "outW", "outH", "fps", "ev", "id", "cmd"})) << c.cmd;
        EXPECT_TRUE(r->get("ok").asBool(false)) << c.cmd;
        EXPECT_EQ(r->get("w").asInt(0), c.w) << c.cmd;
        EXPECT_EQ(r->get("h").asInt(0), c.h) << c.cmd;
        EXPECT_EQ(r->get("outW").asInt(0), c.outW) << c.cmd;
        EXPECT_EQ(r->get("outH").asInt(0), c.outH) << c.cmd;
        EXPECT_EQ(r->get("fps").asInt(0), c.fps) << c.cmd;
    }
    // The reply is not looked at; the size of the snapshot shows that the canvas itself was
    // changed and not merely the numbers in the reply.
    engine.request(Json::parse(R"({"cmd":"canvas.set","w":640,"h":360})"));
    PngImage img = snapshot(engine, dir.file("small.png"));
    EXPECT_EQ(img.w, 640);
    EXPECT_EQ(img.h, 360);
}

TEST(CompositorSceneE2E, CanvasSetIsRefusedWhileRecording) {
    TempDir dir;
    EngineProcess engine;
    EngineProcess::Options options;
    options.env = {"MIVORA_STUDIO_DATA=" + dir.path()};
    ASSERT_TRUE(engine.startReady(options).isObject());
    // "error" also ends the wait, so a recording that fails is noticed at once and not after 30
    // seconds. The caller gets whichever event came first.
    auto stateIs = [&](const std::string& state) {
        return engine.waitFor(
            [&](const Json& j) {
                return j.get("ev").asString() == "record.state" &&
                       (j.get("state").asString() == state || j.get("state").asString() == "error");
            },
            30000);
    };
    engine.send(Json::object().set("cmd", "record.start").set("path", dir.file("take.mp4")));
    auto rec = stateIs("recording");
    ASSERT_TRUE(rec) << engine.logText();
    ASSERT_EQ(rec->get("state").asString(), "recording") << rec->dump();
    // The values are within the limits, so the running recording is the one thing that stands
    // against them.
    auto r = engine.request(Json::parse(R"({"cmd":"canvas.set","w":640,"h":360,"fps":60})"));
    ASSERT_TRUE(r);
    // The id is copied from the reply because request chooses it. Comparing the full text also
    // shows that a refusal carries no sizes.
    EXPECT_EQ(r->dump(), Json::object()
                             .set("ok", false)
                             .set("error", "أوقف التسجيل والبث قبل تغيير الدقة.")
                             .set("ev", "reply")
                             .set("id", r->get("id"))
                             .set("cmd", "canvas.set")
                             .dump());
    // Still the starting size, so the refused command had no effect; taking a snapshot remains
    // possible while recording.
    PngImage img = snapshot(engine, dir.file("still.png"));
    EXPECT_EQ(img.w, 1280);
    EXPECT_EQ(img.h, 720);
    engine.send(Json::parse(R"({"cmd":"record.stop"})"));
    ASSERT_TRUE(stateIs("stopped")) << engine.logText();
    // Once the recording has ended the canvas may change again.
    for (int i = 0; i < 50; ++i) {
        // The first attempts after the stop may still be refused, so the command is repeated until
        // it is accepted, 50 times at most. r keeps the last reply for the checks after the loop.
        r = engine.request(Json::parse(R"({"cmd":"canvas.set","w":640,"h":360})"));
        ASSERT_TRUE(r);
        if (r->get("ok").asBool(false)) break;
    }
    EXPECT_TRUE(r->get("ok").asBool(false)) << r->dump();
    EXPECT_EQ(r->get("w").asInt(0), 640);
}

TEST(CompositorSceneE2E, FailedSnapshotLeavesNothingBehind) {
    TempDir dir;
    EngineProcess engine;
    ASSERT_TRUE(engine.startReady().isObject());
    // A folder that does not exist.
    auto r = engine.request(Json::object().set("cmd", "snapshot").set("path", dir.file("missing/x.png")));
    ASSERT_TRUE(r);
    // The default is true here, so a reply without "ok" fails the check; where success is expected
    // the default is false for the same reason.
    EXPECT_FALSE(r->get("ok").asBool(true));
    EXPECT_EQ(r->get("path").asString(), dir.file("missing/x.png"));
    // A target that cannot be replaced (a folder): it survives and no
    // partial file is left beside it.
    std::string target = dir.file("taken");
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    // Makes the folder non-empty, so its survival can be checked by its content. The temporary
    // stream is closed at the end of the statement, before the request goes out.
    std::ofstream(target + "/keep") << "data";
    r = engine.request(Json::object().set("cmd", "snapshot").set("path", target));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->get("ok").asBool(true));
    struct stat st{};
    ASSERT_EQ(stat((target + "/keep").c_str(), &st), 0);
    std::vector<std::string> names;
    // Lists the top level only, so "keep" does not appear. A single entry also shows that the
    // first failed request neither created "missing" nor left a file.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"taken"});
    // The path is echoed whatever its type; a value that is no text is no path.
    r = engine.request(Json::parse(R"({"cmd":"snapshot","path":{"a":[1]}})"));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->get("ok").asBool(true));
    EXPECT_EQ(r->get("path").dump(), R"({"a":[1]})");
}

TEST(CompositorSceneE2E, SnapshotPathsThatAreNotPlainAbsolutePathsAreRefused) {
    TempDir dir;
    // With "inner" in place, "inner/../climbed.png" names a spot that could be written. Its
    // refusal must therefore come from the form of the path and not from a missing folder.
    ASSERT_EQ(mkdir(dir.file("inner").c_str(), 0755), 0);
    EngineProcess engine;
    ASSERT_TRUE(engine.startReady().isObject());
    const std::string paths[] = {
        "shot.png",                            // relative: the engine's working folder
        "./shot.png",
        dir.file("inner/../climbed.png"),      // leaves the folder it names
        dir.file("inner/.."),
        dir.file("line\nbreak.png"),          // a control byte
        "",
    };
    for (const std::string& path : paths) {
        auto r = engine.request(Json::object().set("cmd", "snapshot").set("path", path));
        ASSERT_TRUE(r) << path;
        EXPECT_FALSE(r->get("ok").asBool(true)) << path;
        // The refused path comes back unchanged, even with its line break, which has to survive
        // the JSON escaping in both directions.
        EXPECT_EQ(r->get("path").asString(), path);
    }
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    // Neither "climbed.png" nor the name with the line break was created.
    EXPECT_EQ(names, std::vector<std::string>{"inner"});
    EXPECT_FALSE(std::filesystem::exists("shot.png"));
    // A plain absolute path is still written.
    auto r = engine.request(Json::object().set("cmd", "snapshot").set("path", dir.file("inner/ok.png")));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->get("ok").asBool(false)) << r->dump();
}

TEST(CompositorSceneE2E, TestCommandsOnTheRenderThread) {
    EngineProcess engine;
    ASSERT_TRUE(engine.startReady().isObject());
    // The loop reports the audio levels on its own.
    auto levels = engine.waitForEvent("levels", 10000);
    ASSERT_TRUE(levels);
    EXPECT_TRUE(levels->get("ch").isObject()) << levels->dump();
    // The reply comes before the stall; the next command of the render
    // thread waits for it.
    auto r = engine.request(Json::parse(R"({"cmd":"debug.stall","thread":"render","ms":400})"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->get("ok").asBool(false));
    EXPECT_TRUE(r->get("atSample").isNumber());
    // The clock starts once the reply has arrived, when part of the 400 ms stall may already be
    // over. That is why 250 ms is the lower bound and not 400.
    auto before = std::chrono::steady_clock::now();
    auto after = engine.request(Json::parse(R"({"cmd":"scene.set"})"));
    ASSERT_TRUE(after);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(250));
    // 0 ms is refused even in test mode; the native encoder bench fails
    // honestly where NVENC is absent.
    r = engine.request(Json::parse(R"({"cmd":"debug.stall","thread":"render","ms":0})"));
    ASSERT_TRUE(r);
    // dump compares the literal value, so a missing member or another type fails, where asBool
    // would fill in its default.
    EXPECT_EQ(r->get("ok").dump(), "false");
    EXPECT_FALSE(r->has("atSample"));
    // Both paths are /dev/null, so the attempt leaves no file to remove.
    r = engine.request(Json::parse(R"({"cmd":"debug.encodeFile","w":64,"h":64,"in":"/dev/null","out":"/dev/null"})"));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->get("ok").asBool(true));
    EXPECT_FALSE(r->get("error").asString().empty());
}

TEST(CompositorSceneE2E, TestCommandsRefusedOutsideTestMode) {
    EngineProcess engine;
    EngineProcess::Options options;
    // The other tests keep the default options, under which "debug.stall" is accepted.
    options.testMode = false;
    ASSERT_TRUE(engine.startReady(options).isObject());
    // A stall above 0 ms, so the refusal is due to the mode and not to the length that is refused
    // even in test mode.
    auto r = engine.request(Json::parse(R"({"cmd":"debug.stall","thread":"render","ms":100})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get("ok").dump(), "false");
    r = engine.request(Json::parse(R"({"cmd":"debug.encodeFile","w":64,"h":64})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get("ok").dump(), "false");
    EXPECT_EQ(r->get("error").dump(), "\"\"");
}

}  // namespace
