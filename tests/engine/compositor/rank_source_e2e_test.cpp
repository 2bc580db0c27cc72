// The ranking widget through the real engine: a "mivora-rank" source shows
// nothing until "rank.data" arrives, then the widget in its colours at its
// rectangle, following a new rectangle; "rank.data" answers nothing; and a
// ranking "snapshot" shows the data sent. Pixels are read from canvas and
// widget snapshots at places the widget's geometry fixes.
#include "support/engine_process.h"
#include "support/png_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

Json rectOf(double x, double y, double w, double h) {
    return Json::object().set("x", x).set("y", y).set("w", w).set("h", h);
}

// Pixels of a rectangle (right and bottom excluded) that pass the test.
int countPixels(const PngImage& img, int l, int t, int r, int b,
                const std::function<bool(const uint8_t*)>& pass) {
    int n = 0;
    for (int y = t; y < b; ++y)
        for (int x = l; x < r; ++x)
            if (pass(img.at(x, y))) ++n;
    return n;
}

bool gold(const uint8_t* p) { return p[0] > 200 && p[1] > 150 && p[2] < 140; }
bool reddish(const uint8_t* p) { return p[0] > 150 && p[1] < 100 && p[2] < 100; }
bool black(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 255; }

class RankEngine : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(engine.startReady().isNull()); }

    bool snapshot(const std::string& name, Json extra = Json::object()) {
        Json cmd = std::move(extra);
        cmd.set("cmd", "snapshot").set("path", dir.file(name));
        auto r = engine.request(cmd);
        EXPECT_TRUE(r.has_value()) << "no reply";
        return r && r->get("ok").asBool(false);
    }
    PngImage read(const std::string& name) {
        PngImage img;
        EXPECT_TRUE(readPng(dir.file(name), &img)) << name;
        return img;
    }
    std::vector<Json> linesFor(const std::string& ev, const std::string& id) {
        std::vector<Json> out;
        for (const Json& j : engine.history())
            if (j.get("ev").asString("") == ev && j.get("id").asString("") == id) out.push_back(j);
        return out;
    }

    EngineProcess engine;
    TempDir dir;
};

TEST_F(RankEngine, ARankSourceShowsItsDataAtItsRectangle) {
    Json list = Json::array();
    list.push(Json::object()
                  .set("id", "rank")
                  .set("type", "mivora-rank")
                  .set("autoFit", true)
                  .set("rect", rectOf(100, 100, 520, 360))
                  .set("config", Json::object()));
    auto set = engine.request(Json::object().set("cmd", "scene.set").set("sources", std::move(list)));
    ASSERT_TRUE(set && set->get("ok").asBool(false));

    // Without data the widget shows nothing.
    ASSERT_TRUE(snapshot("before.png"));
    PngImage before = read("before.png");
    EXPECT_EQ(countPixels(before, 100, 100, 620, 460, [](const uint8_t* p) { return !black(p); }), 0);

    engine.send(Json::parse(R"({"cmd":"rank.data","source":"rank","title":"الأوائل","metricLabel":"نقاط",
        "primary":"#ff0000","secondary":"#0000ff","count":5,
        "rows":[{"name":"سارة","amount":1500},{"name":"علي","amount":900.5},{"name":"منى","amount":12}]})"));
    engine.send(Json::parse(R"({"cmd":"rank.data","id":7,"source":"nobody","title":"x"})"));
    ASSERT_TRUE(snapshot("after.png")) << engine.logText();
    PngImage img = read("after.png");
    ASSERT_EQ(img.w, 1280);

    // 520 x 360 with five rows: unit 1, margin 10, rows 56.8 high below a
    // 56-pixel header. Canvas = widget + (100, 100).
    const uint8_t* outline = img.at(105, 280);  // the panel's outline, primary at 0.95
    EXPECT_GT(outline[0], 200);
    EXPECT_LT(outline[1], 60);
    EXPECT_LT(outline[2], 90);
    const uint8_t* body = img.at(112, 280);  // the panel's gradient at mid height: the secondary colour
    EXPECT_LT(body[0], 20);
    EXPECT_LT(body[1], 20);
    EXPECT_NEAR(body[2], 220, 10);
    const uint8_t* badge = img.at(556, 196);  // the first place's badge, left of its digit
    EXPECT_TRUE(gold(badge)) << int(badge[0]) << "," << int(badge[1]) << "," << int(badge[2]);
    // The first row's amount in the place colour; the fifth row has no
    // data and so no amount.
    EXPECT_GT(countPixels(img, 132, 169, 260, 222, gold), 15);
    EXPECT_EQ(countPixels(img, 132, 397, 260, 446, [](const uint8_t* p) { return p[0] > 150; }), 0);
    // Nothing outside the rectangle.
    EXPECT_TRUE(black(img.at(95, 280)));
    EXPECT_TRUE(black(img.at(625, 280)));
    EXPECT_TRUE(black(img.at(360, 95)));

    // A new rectangle: painted there at its size, and gone from the old one.
    engine.send(Json::object().set("cmd", "source.rect").set("id", "rank").set("rect", rectOf(0, 0, 260, 180)));
    ASSERT_TRUE(snapshot("moved.png"));
    PngImage moved = read("moved.png");
    EXPECT_GT(moved.at(2, 90)[0], 200) << "the outline at half the size";
    EXPECT_GT(moved.at(6, 90)[2], 150);
    EXPECT_TRUE(black(moved.at(300, 280)));
    EXPECT_TRUE(black(moved.at(556, 196)));

    // One "ok" status, no auto-fit, and no answer to "rank.data".
    std::vector<Json> status = linesFor("source.status", "rank");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].get("state").asString(), "ok");
    EXPECT_TRUE(linesFor("source.transform", "rank").empty());
    for (const Json& j : engine.history()) EXPECT_NE(j.get("cmd").asString(""), "rank.data") << j.dump();
}

TEST_F(RankEngine, ARankingSnapshotShowsTheDataSent) {
    // Glass, three places, one row: the row's amount in the first place's
    // colour, nothing where the second row's amount would be.
    ASSERT_TRUE(snapshot("glass.png", Json::parse(R"({"rank":{"primary":"#ff0000","count":3,
        "rows":[{"name":"سارة","amount":1234567.5}]}})")));
    PngImage glass = read("glass.png");
    ASSERT_EQ(glass.w, 520);
    ASSERT_EQ(glass.h, 360);
    EXPECT_GT(glass.at(5, 180)[0], 200) << "the primary outline";
    EXPECT_GT(countPixels(glass, 32, 70, 160, 157, gold), 15);
    EXPECT_EQ(countPixels(glass, 32, 165, 160, 252, [](const uint8_t* p) { return p[0] > 150; }), 0);

    // Podium, 600 x 380: the first place stands in the middle column with
    // its amount in the primary colour above its bar; the second place (the
    // right column) has no data.
    ASSERT_TRUE(snapshot("podium.png", Json::parse(R"({"w":600,"h":380,"rank":{"design":"mivora-podium",
        "primary":"#ff0000","rows":[{"name":"سارة","amount":-1500}]}})")));
    PngImage podium = read("podium.png");
    ASSERT_EQ(podium.w, 600);
    ASSERT_EQ(podium.h, 380);
    EXPECT_GT(countPixels(podium, 202, 106, 388, 134, reddish), 10);
    EXPECT_EQ(countPixels(podium, 396, 164, 577, 191, reddish), 0);
    // The first place's bar rises to 140, the second's to 197: their
    // tops are the place colour at 0.55 over the dark panel.
    EXPECT_LT(podium.at(220, 130)[0], 60);
    EXPECT_GT(podium.at(220, 150)[0], 100);
    EXPECT_LT(podium.at(410, 190)[0], 60);
    EXPECT_GT(podium.at(410, 205)[0], 100);
}

}  // namespace
