// Message cards and every "snapshot" variant through the real engine: the
// sizes of a source's card, of a card and a ranking painted on the spot and
// of the canvas; the card's translucent fill read back from the PNG with
// straight alpha and its colours in order; the refusals that write no file.
#include "support/engine_process.h"
#include "support/png_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

namespace {

Json rectOf(double x, double y, double w, double h) {
    return Json::object().set("x", x).set("y", y).set("w", w).set("h", h);
}

Json colourSource(const std::string& id, Json rect, const char* colour = "#ff0000") {
    return Json::object()
        .set("id", id)
        .set("type", "color")
        .set("rect", std::move(rect))
        .set("config", Json::object().set("color", colour));
}

class MessageCardEngine : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(engine.startReady().isNull()); }

    void scene(std::vector<Json> sources) {
        Json list = Json::array();
        for (Json& s : sources) list.push(std::move(s));
        auto r = engine.request(Json::object().set("cmd", "scene.set").set("sources", std::move(list)));
        ASSERT_TRUE(r && r->get("ok").asBool(false));
    }
    void message(const std::string& source, const std::string& title, const std::string& subtitle = "") {
        engine.send(Json::object()
                        .set("cmd", "source.message")
                        .set("source", source)
                        .set("title", title)
                        .set("subtitle", subtitle));
    }
    // Sends a snapshot with the extra keys; its reply's "ok".
    bool snapshot(const std::string& path, Json extra = Json::object()) {
        Json cmd = std::move(extra);
        cmd.set("cmd", "snapshot").set("path", path);
        auto r = engine.request(cmd);
        EXPECT_TRUE(r.has_value()) << "no reply";
        if (!r) return false;
        EXPECT_EQ(r->get("path").asString("?"), path) << "the path comes back as sent";
        return r->get("ok").asBool(false);
    }
    PngImage read(const std::string& path) {
        PngImage img;
        EXPECT_TRUE(readPng(path, &img)) << path;
        return img;
    }

    EngineProcess engine;
    TempDir dir;
};

// Straight RGBA close to the expected value.
void expectPixel(const PngImage& img, int x, int y, int r, int g, int b, int a, int tolerance = 3) {
    const uint8_t* p = img.at(x, y);
    EXPECT_NEAR(p[0], r, tolerance) << x << "," << y;
    EXPECT_NEAR(p[1], g, tolerance) << x << "," << y;
    EXPECT_NEAR(p[2], b, tolerance) << x << "," << y;
    EXPECT_NEAR(p[3], a, tolerance) << x << "," << y;
}

TEST_F(MessageCardEngine, ASourcesCardFollowsItsRectangleAndNeverReachesTheCanvas) {
    scene({colourSource("big", rectOf(100, 100, 640, 240)), colourSource("tiny", rectOf(0, 0, 40, 20)),
           colourSource("odd", rectOf(0, 400, 300.5, 100.5))});
    message("big", "مرحبا بكم", "البث يبدأ بعد قليل");
    message("tiny", "صغير");
    message("odd", "نصف");

    struct Case {
        const char* source;
        int w, h;
    } cases[] = {{"big", 640, 240}, {"tiny", 64, 48}, {"odd", 301, 101}};
    for (const Case& c : cases) {
        std::string path = dir.file(std::string(c.source) + ".png");
        ASSERT_TRUE(snapshot(path, Json::object().set("sourceMessage", c.source))) << engine.logText();
        PngImage img = read(path);
        EXPECT_EQ(img.w, c.w) << c.source;
        EXPECT_EQ(img.h, c.h) << c.source;
    }

    // The 640 x 240 card has k = 1: transparent outside the 4-pixel inset
    // (the stroke reaches 2.75 px), the translucent fill (0.03, 0.07, 0.14)
    // at 0.82 inside it, stored with straight alpha.
    PngImage card = read(dir.file("big.png"));
    expectPixel(card, 1, 120, 0, 0, 0, 0, 0);
    expectPixel(card, 320, 30, 8, 18, 36, 209);
    expectPixel(card, 30, 200, 8, 18, 36, 209);
    // The border's colour (56, 200, 255) comes out in channel order: some
    // pixel of the top edge is clearly blue-cyan, none red.
    bool border = false;
    for (int x = 30; x < 610; ++x) {
        const uint8_t* p = card.at(x, 4);
        if (p[2] > 200 && p[1] > 150 && p[0] < 120 && p[3] > 180) border = true;
        EXPECT_LT(p[0], p[2]) << "red and blue swapped at " << x;
    }
    EXPECT_TRUE(border);

    // The canvas shows the red source only.
    std::string canvasPath = dir.file("canvas.png");
    ASSERT_TRUE(snapshot(canvasPath));
    PngImage canvas = read(canvasPath);
    EXPECT_EQ(canvas.w, 1280);
    EXPECT_EQ(canvas.h, 720);
    expectPixel(canvas, 420, 130, 255, 0, 0, 255, 0);

    // A resized source gets its card repainted at the new size.
    engine.send(Json::object().set("cmd", "source.rect").set("id", "big").set("rect", rectOf(0, 0, 200.5, 99.4)));
    ASSERT_TRUE(snapshot(dir.file("resized.png"), Json::object().set("sourceMessage", "big")));
    PngImage resized = read(dir.file("resized.png"));
    EXPECT_EQ(resized.w, 201);
    EXPECT_EQ(resized.h, 99);

    // A card larger than a texture may be is not painted, and says so once.
    engine.send(Json::object().set("cmd", "source.rect").set("id", "big").set("rect", rectOf(0, 0, 9000, 100)));
    EXPECT_FALSE(snapshot(dir.file("huge.png"), Json::object().set("sourceMessage", "big")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("huge.png")));
    // The painter's thread logs the failure; the snapshot can answer first.
    EXPECT_TRUE(engine.waitForLog("card[big]: 9000x100", 10000)) << engine.logText();
    engine.send(Json::object().set("cmd", "source.rect").set("id", "big").set("rect", rectOf(0, 0, 320, 120)));
    ASSERT_TRUE(snapshot(dir.file("back.png"), Json::object().set("sourceMessage", "big")));
    EXPECT_EQ(read(dir.file("back.png")).w, 320);

    // An empty title takes the card away at once: no file.
    message("big", "");
    EXPECT_FALSE(snapshot(dir.file("gone.png"), Json::object().set("sourceMessage", "big")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("gone.png")));
}

TEST_F(MessageCardEngine, EachSnapshotVariantHasItsSize) {
    scene({colourSource("a", rectOf(0, 0, 320, 180))});
    auto resize = engine.request(Json::object().set("cmd", "canvas.set").set("w", 960).set("h", 540));
    ASSERT_TRUE(resize && resize->get("ok").asBool(false));

    struct Case {
        const char* name;
        Json extra;
        int w, h;
    } cases[] = {
        {"empty-rank", Json::object().set("rank", Json::object()), 520, 360},
        {"empty-message", Json::object().set("message", Json::object()), 640, 360},
        {"rank-sized", Json::object().set("rank", Json::object().set("design", "mivora-strip")).set("w", 900.9).set("h", 181), 900, 181},
        {"podium-sized", Json::object().set("rank", Json::object().set("design", "mivora-podium")).set("w", 600).set("h", 380), 600, 380},
        {"message-sized", Json::object().set("message", Json::object().set("title", "عنوان")).set("w", 200).set("h", 100), 200, 100},
        // "rank" comes before "message", which comes before "sourceMessage".
        {"rank-first", Json::object().set("message", Json::object()).set("rank", Json::object()), 520, 360},
        {"message-first", Json::object().set("message", Json::object()).set("sourceMessage", "nobody"), 640, 360},
        {"canvas", Json::object(), 960, 540},
    };
    for (const Case& c : cases) {
        std::string path = dir.file(std::string(c.name) + ".png");
        ASSERT_TRUE(snapshot(path, c.extra)) << c.name << "\n" << engine.logText();
        PngImage img = read(path);
        EXPECT_EQ(img.w, c.w) << c.name;
        EXPECT_EQ(img.h, c.h) << c.name;
    }

    // The empty ranking is the glass design in the default colours: the
    // outline in primary (#38c8ff) at the panel's edge (m / 2 = 5 px), the
    // dark base inside.
    PngImage rank = read(dir.file("empty-rank.png"));
    expectPixel(rank, 5, 180, 0x38, 0xC8, 0xFF, 242, 12);
    EXPECT_LT(rank.at(260, 20)[0], 80);
    EXPECT_GT(rank.at(260, 20)[3], 200);
    // The empty card: the translucent fill at its centre, no text.
    PngImage card = read(dir.file("empty-message.png"));
    expectPixel(card, 320, 180, 8, 18, 36, 209);
    expectPixel(card, 320, 100, 8, 18, 36, 209);
}

TEST_F(MessageCardEngine, RefusedSnapshotsAnswerFalseAndWriteNothing) {
    scene({colourSource("plain", rectOf(0, 0, 320, 180))});
    struct Case {
        const char* name;
        Json extra;
    } cases[] = {
        {"rank-w0", Json::object().set("rank", Json::object()).set("w", 0)},
        {"rank-h-neg", Json::object().set("rank", Json::object()).set("h", -10)},
        {"message-w-fraction", Json::object().set("message", Json::object()).set("w", 0.9)},
        {"message-h0", Json::object().set("message", Json::object()).set("h", 0)},
        {"message-huge", Json::object().set("message", Json::object()).set("w", 1e12)},
        {"missing-source", Json::object().set("sourceMessage", "nobody")},
        {"source-without-card", Json::object().set("sourceMessage", "plain")},
    };
    for (const Case& c : cases) {
        std::string path = dir.file(std::string(c.name) + ".png");
        EXPECT_FALSE(snapshot(path, c.extra)) << c.name;
        EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
    }
    // The path rules of the canvas snapshot hold for every variant.
    for (const char* path : {"relative.png", "/tmp/../etc/card.png"}) {
        EXPECT_FALSE(snapshot(path, Json::object().set("message", Json::object()))) << path;
        EXPECT_FALSE(snapshot(path, Json::object().set("rank", Json::object()))) << path;
    }
    EXPECT_FALSE(std::filesystem::exists("relative.png"));
    // A folder that does not exist fails without leaving anything behind.
    EXPECT_FALSE(snapshot(dir.file("no/such/card.png"), Json::object().set("message", Json::object())));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
