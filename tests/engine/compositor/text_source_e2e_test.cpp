// "text" sources painted by the real engine: picture sizes reported through
// the automatic "source.transform", ink where the text box is, the reading
// direction's alignment, and the private "Tajawal" fonts.
#include "compositor/text_paint.h"
#include "support/engine_process.h"
#include "support/png_reader.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace {

Json textSource(const std::string& id, Json config, Json rect) {
    return Json::object().set("id", id).set("type", "text").set("rect", std::move(rect)).set("config", std::move(config));
}

Json rectAt(double x, double y, double w = 0, double h = 0) {
    return Json::object().set("x", x).set("y", y).set("w", w).set("h", h);
}

Json sceneOf(std::vector<Json> sources) {
    Json list = Json::array();
    for (Json& s : sources) list.push(std::move(s));
    return Json::object().set("cmd", "scene.set").set("sources", std::move(list));
}

// The automatic transform events of a source since history index `from`.
std::vector<Json> transformsOf(EngineProcess& engine, const std::string& id, size_t from) {
    std::vector<Json> out;
    auto lines = engine.history();
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].get("ev").asString() == "source.transform" && lines[i].get("id").asString() == id)
            out.push_back(lines[i]);
    return out;
}

// Texts are painted beside the render thread, so their automatic
// transforms follow the reply to "scene.set": waits (bounded) until each of
// the ids has had one.
void awaitTransforms(EngineProcess& engine, std::set<std::string> ids) {
    auto seen = engine.waitFor(
        [&](const Json& j) {
            if (j.get("ev").asString() == "source.transform") ids.erase(j.get("id").asString());
            return ids.empty();
        },
        10000);
    EXPECT_TRUE(seen) << "no picture for " << (ids.empty() ? std::string() : *ids.begin());
}

// Waits (bounded) for a text in the engine's log.
bool logShows(EngineProcess& engine, const std::string& text) {
    for (int i = 0; i < 200; ++i) {
        if (engine.logText().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// The states a source reported (after a snapshot, its first tick is over).
std::vector<std::string> statesOf(EngineProcess& engine, const std::string& id) {
    std::vector<std::string> out;
    for (const Json& j : engine.history())
        if (j.get("ev").asString() == "source.status" && j.get("id").asString() == id) out.push_back(j.get("state").asString());
    return out;
}

PngImage snapshot(EngineProcess& engine, const TempDir& dir, const std::string& name) {
    std::string path = dir.file(name);
    auto r = engine.request(Json::object().set("cmd", "snapshot").set("path", path));
    PngImage img;
    EXPECT_TRUE(r && r->get("ok").asBool(false)) << engine.logText();
    EXPECT_TRUE(readPng(path, &img));
    return img;
}

// Brightness summed over the left and right halves of a box of the canvas
// (white text on the black canvas).
struct Halves {
    double left = 0, right = 0;
    int brightest = 0;
};
Halves inkOf(const PngImage& img, int x0, int y0, int x1, int y1) {
    Halves h;
    int mid = (x0 + x1) / 2;
    for (int y = std::max(0, y0); y < std::min(img.h, y1); ++y)
        for (int x = std::max(0, x0); x < std::min(img.w, x1); ++x) {
            int v = img.at(x, y)[1];
            (x < mid ? h.left : h.right) += v;
            h.brightest = std::max(h.brightest, v);
        }
    return h;
}

TEST(TextSourceE2E, ArabicAndLatinTextsAreSizedInkedAndAligned) {
    EngineProcess engine;
    ASSERT_TRUE(engine.startReady().isObject());
    TempDir dir;
    size_t from = engine.history().size();
    // One short word per source in a 600-pixel wrap box, aligned to "start".
    Json common = Json::parse(R"({"size":48,"align":"start","wrapWidth":600})");
    Json arabic = common, latin = common;
    arabic.set("text", "مرحبا");
    latin.set("text", "Hello");
    auto r = engine.request(sceneOf({textSource("ar", arabic, rectAt(20, 40)), textSource("en", latin, rectAt(20, 300))}));
    ASSERT_TRUE(r && r->get("ok").asBool(false));
    awaitTransforms(engine, {"ar", "en"});

    auto ar = transformsOf(engine, "ar", from), en = transformsOf(engine, "en", from);
    ASSERT_EQ(ar.size(), 1u);
    ASSERT_EQ(en.size(), 1u);
    // The texture is the wrap width plus 6-pixel margins, and one line
    // high: exactly the size this process computes for the same style.
    for (auto [t, config] : {std::pair{ar[0], arabic}, std::pair{en[0], latin}}) {
        TextureCanvas canvas;
        Result<TextGeometry> painted = paintTextPicture(readTextStyle(config), canvas);
        ASSERT_TRUE(painted) << painted.failure().reason;
        const TextGeometry& g = *painted;
        EXPECT_EQ(t.get("w").asNumber(0), g.textureWidth);
        EXPECT_EQ(t.get("h").asNumber(0), g.textureHeight);
        std::vector<std::string> names;
        for (const auto& m : t.members()) names.push_back(m.first);
        EXPECT_EQ(names, (std::vector<std::string>{"ev", "id", "x", "y", "w", "h", "auto"}));
        EXPECT_EQ(t.get("w").asNumber(0), 612);
        EXPECT_GT(t.get("h").asNumber(0), 48);
        EXPECT_LT(t.get("h").asNumber(0), 48 * 2);
        EXPECT_TRUE(t.get("auto").asBool(false));
    }
    EXPECT_EQ(ar[0].get("x").asNumber(-1), 20);
    EXPECT_EQ(ar[0].get("y").asNumber(-1), 40);

    PngImage img = snapshot(engine, dir, "text.png");
    ASSERT_EQ(img.w, 1280);
    auto box = [&](const Json& t) {
        int x = static_cast<int>(t.get("x").asNumber(0)), y = static_cast<int>(t.get("y").asNumber(0));
        return inkOf(img, x + 6, y + 6, x + 606, y + static_cast<int>(t.get("h").asNumber(0)) - 6);
    };
    Halves arInk = box(ar[0]), enInk = box(en[0]);
    EXPECT_EQ(arInk.brightest, 255);
    EXPECT_EQ(enInk.brightest, 255);
    // Right to left: "start" is the right edge; left to right: the left.
    EXPECT_GT(arInk.right, 50 * 255);
    EXPECT_EQ(arInk.left, 0);
    EXPECT_GT(enInk.left, 50 * 255);
    EXPECT_EQ(enInk.right, 0);

    for (const char* id : {"ar", "en"}) EXPECT_EQ(statesOf(engine, id), (std::vector<std::string>{"ok"})) << id;
}

TEST(TextSourceE2E, TheRectangleKeepsTheUsersScaleAcrossTextChanges) {
    EngineProcess engine;
    ASSERT_TRUE(engine.startReady().isObject());
    Json config = Json::parse(R"({"text":"Score 1","size":40})");
    size_t from = engine.history().size();
    ASSERT_TRUE(engine.request(sceneOf({textSource("t", config, rectAt(100, 100))})));
    awaitTransforms(engine, {"t"});
    auto first = transformsOf(engine, "t", from);
    ASSERT_EQ(first.size(), 1u);
    const double w0 = first[0].get("w").asNumber(0), h0 = first[0].get("h").asNumber(0);
    ASSERT_GT(w0, 0);

    // The user shows it at half size: same config, no restart, no event.
    from = engine.history().size();
    ASSERT_TRUE(engine.request(sceneOf({textSource("t", config, rectAt(100, 100, w0 / 2, h0 / 2))})));
    TempDir dir;
    snapshot(engine, dir, "settled.png");  // answered once any picture asked for is in
    EXPECT_TRUE(transformsOf(engine, "t", from).empty());

    // A longer text keeps half scale with the new picture's aspect.
    Json longer = config;
    longer.set("text", "Score 1 : 1000 points");
    from = engine.history().size();
    ASSERT_TRUE(engine.request(sceneOf({textSource("t", longer, rectAt(100, 100, w0 / 2, h0 / 2))})));
    awaitTransforms(engine, {"t"});
    auto second = transformsOf(engine, "t", from);
    ASSERT_EQ(second.size(), 1u);
    const double w1 = second[0].get("w").asNumber(0), h1 = second[0].get("h").asNumber(0);
    EXPECT_GT(w1, w0 / 2 * 1.5);
    EXPECT_NEAR(h1, h0 / 2, 0.01);  // one line both times: the same height
    EXPECT_EQ(second[0].get("x").asNumber(0), 100);

    // Text with a plate at a huge size: laid out at 512, padded by 30 % of
    // that, the text is in the picture and the source is "ok".
    from = engine.history().size();
    Json huge = Json::parse(R"({"text":"كبير","size":100000,"background":true,"bgColor":"#202020","bgOpacity":1})");
    ASSERT_TRUE(engine.request(sceneOf({textSource("big", huge, rectAt(0, 0))})));
    awaitTransforms(engine, {"big"});
    auto big = transformsOf(engine, "big", from);
    ASSERT_EQ(big.size(), 1u);
    EXPECT_LT(big[0].get("w").asNumber(0), 8192);
    PngImage img = snapshot(engine, dir, "big.png");
    EXPECT_EQ(inkOf(img, 0, 0, img.w, img.h).brightest, 255);  // white glyphs over the grey plate
    EXPECT_EQ(statesOf(engine, "big"), (std::vector<std::string>{"ok"}));
}

TEST(TextSourceE2E, PrivateTajawalFontsBesideTheProgramAreTheDefault) {
    // A program folder of its own, with a "Tajawal" font folder one level
    // up made from a Debian font (Amiri), as the studio's layout has it.
    TempDir dir;
    namespace fs = std::filesystem;
    fs::create_directories(dir.file("bin"));
    fs::create_directories(dir.file("ui/assets/fonts"));
    fs::copy_file(MIVORA_ENGINE_PATH, dir.file("bin/mivora-engine"));
    fs::copy_file("/usr/share/fonts/opentype/fonts-hosny-amiri/Amiri-Bold.ttf", dir.file("ui/assets/fonts/Tajawal-Bold.ttf"));
    fs::copy_file("/usr/share/fonts/opentype/fonts-hosny-amiri/Amiri-Regular.ttf", dir.file("ui/assets/fonts/Tajawal-Regular.ttf"));

    auto widthOf = [](EngineProcess& engine, const char* font) {
        Json config = Json::parse(R"({"text":"Broadcast title","size":60})");
        if (font) config.set("font", font);
        std::string id = font ? font : "default";
        size_t from = engine.history().size();
        engine.request(sceneOf({textSource(id, config, rectAt(0, 0))}));
        awaitTransforms(engine, {id});
        auto t = transformsOf(engine, id, from);
        return t.empty() ? -1.0 : t[0].get("w").asNumber(-1);
    };

    EngineProcess plain;
    ASSERT_TRUE(plain.startReady().isObject());
    EXPECT_TRUE(logShows(plain, "Tajawal font not found; falling back to Segoe UI"));
    const double plainDefault = widthOf(plain, nullptr), amiri = widthOf(plain, "Amiri");
    ASSERT_GT(plainDefault, 0);
    ASSERT_GT(amiri, 0);
    ASSERT_NE(plainDefault, amiri);  // the default family is not Amiri
    // Without the folder, "Tajawal" is asked of the system fonts by name.
    EXPECT_EQ(widthOf(plain, "Tajawal"), plainDefault);

    EngineProcess::Options o;
    o.program = dir.file("bin/mivora-engine");
    EngineProcess copied;
    ASSERT_TRUE(copied.startReady(o).isObject());
    // Standard error is read apart from the events: the start-up lines are
    // surely in once a later one is.
    ASSERT_TRUE(logShows(copied, "GPU: "));
    EXPECT_EQ(copied.logText().find("Tajawal font not found"), std::string::npos);
    // The default family and "Tajawal" are the private fonts; any other
    // name still comes from the system.
    EXPECT_EQ(widthOf(copied, nullptr), amiri);
    EXPECT_EQ(widthOf(copied, "Tajawal"), amiri);
    EXPECT_EQ(widthOf(copied, "DejaVu Serif"), widthOf(plain, "DejaVu Serif"));
}

}  // namespace
