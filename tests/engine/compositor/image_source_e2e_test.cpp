// "image" sources in the real engine: the picture's pixels in a canvas
// snapshot (alpha premultiplied and blended), the automatic fit of the first
// picture, one status report that waits for the decoding, and the loader's
// texts for files that do not load.
#include "support/engine_process.h"
#include "support/media_fixtures.h"
#include "support/png_reader.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

Json imageSource(const std::string& id, const std::string& path, Json rect, bool autoFit = false) {
    Json s = Json::object()
                 .set("id", id)
                 .set("type", "image")
                 .set("rect", std::move(rect))
                 .set("config", Json::object().set("path", path));
    if (autoFit) s.set("autoFit", true);
    return s;
}

Json rectOf(double x, double y, double w, double h) {
    return Json::object().set("x", x).set("y", y).set("w", w).set("h", h);
}

Json sceneOf(std::vector<Json> sources) {
    Json list = Json::array();
    for (Json& s : sources) list.push(std::move(s));
    return Json::object().set("cmd", "scene.set").set("sources", std::move(list));
}

// The events of one kind for a source since history index `from`.
std::vector<Json> eventsOf(EngineProcess& engine, const std::string& ev, const std::string& id, size_t from = 0) {
    std::vector<Json> out;
    auto lines = engine.history();
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].get("ev").asString() == ev && lines[i].get("id").asString() == id) out.push_back(lines[i]);
    return out;
}

// Waits (bounded) for the status report of each id; decoding runs beside
// the render thread, so it follows the reply to "scene.set".
bool awaitStatuses(EngineProcess& engine, std::vector<std::string> ids) {
    return engine
        .waitFor(
            [&](const Json& j) {
                if (j.get("ev").asString() == "source.status")
                    ids.erase(std::remove(ids.begin(), ids.end(), j.get("id").asString()), ids.end());
                return ids.empty();
            },
            20000)
        .has_value();
}

void expectPixel(const PngImage& img, int x, int y, int r, int g, int b, int tolerance) {
    const uint8_t* p = img.at(x, y);
    EXPECT_TRUE(std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance && std::abs(p[2] - b) <= tolerance &&
                p[3] == 255)
        << "at " << x << "," << y << ": " << int(p[0]) << "," << int(p[1]) << "," << int(p[2]) << "," << int(p[3]);
}

TEST(ImageSourceE2E, PicturesShowAndFitAndBrokenFilesSayWhy) {
    TempDir dir;
    // 40 x 30: the left half opaque red, the right half blue at alpha 128.
    ASSERT_TRUE(makeMedia({"-f", "lavfi", "-i",
                           "color=c=black:s=40x30,format=rgba,geq=r='if(lt(X,20),255,0)':g=0:b='if(lt(X,20),0,255)':a='if(lt(X,20),255,128)'",
                           "-frames:v", "1", "-pix_fmt", "rgba"},
                          dir.file("halves.png")));
    ASSERT_TRUE(makeMedia({"-f", "lavfi", "-i", "color=c=white:s=8193x2,format=rgb24", "-frames:v", "1"},
                          dir.file("wide.png")));
    std::string png;
    ASSERT_TRUE(readFileBytes(dir.file("halves.png"), &png));
    ASSERT_TRUE(writeFileBytes(dir.file("cut.png"), png.substr(0, png.size() / 2)));

    EngineProcess engine;
    ASSERT_TRUE(engine.startReady().isObject());
    // Black under everything: the translucent half shows its premultiplied
    // blue (straight blue would show at full strength).
    Json white = Json::object()
                     .set("id", "bg")
                     .set("type", "color")
                     .set("rect", rectOf(0, 0, 1280, 720))
                     .set("config", Json::object().set("color", "#000000"));
    auto reply = engine.request(sceneOf({std::move(white), imageSource("img", dir.file("halves.png"), rectOf(0, 0, 400, 300)),
                                         imageSource("fit", dir.file("halves.png"), rectOf(0, 0, 10, 10), true),
                                         imageSource("cut", dir.file("cut.png"), rectOf(0, 0, 10, 10)),
                                         imageSource("missing", dir.file("none.png"), rectOf(0, 0, 10, 10)),
                                         imageSource("wide", dir.file("wide.png"), rectOf(0, 0, 10, 10)),
                                         imageSource("relative", "halves.png", rectOf(0, 0, 10, 10))}));
    ASSERT_TRUE(reply && reply->get("ok").asBool(false));
    ASSERT_TRUE(awaitStatuses(engine, {"img", "fit", "cut", "missing", "wide", "relative"})) << engine.logText();

    // One report per source: the one of the decoding's result.
    const std::string openFailed = "تعذر فتح الصورة. تأكد أن الملف موجود وبصيغة PNG أو JPG.";
    struct Expected {
        const char* id;
        const char* state;
        std::string message;
    } expected[] = {
        {"img", "ok", ""},
        {"fit", "ok", ""},
        {"cut", "error", openFailed},
        {"missing", "error", openFailed},
        {"wide", "error", "الصورة أكبر من 8192 بكسل"},
        {"relative", "error", openFailed},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.id);
        auto reports = eventsOf(engine, "source.status", e.id);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].get("state").asString(), e.state);
        EXPECT_EQ(reports[0].get("message").asString(), e.message);
    }

    // The first picture of an auto-fitted source fills the canvas's height:
    // 40 x 30 times 24 is 960 x 720, centred.
    auto fits = eventsOf(engine, "source.transform", "fit");
    ASSERT_EQ(fits.size(), 1u);
    EXPECT_TRUE(fits[0].get("auto").asBool(false));
    EXPECT_DOUBLE_EQ(fits[0].get("x").asNumber(-1), 160);
    EXPECT_DOUBLE_EQ(fits[0].get("y").asNumber(-1), 0);
    EXPECT_DOUBLE_EQ(fits[0].get("w").asNumber(-1), 960);
    EXPECT_DOUBLE_EQ(fits[0].get("h").asNumber(-1), 720);
    EXPECT_TRUE(eventsOf(engine, "source.transform", "img").empty()) << "not asked to fit";

    // With the fitted copy put aside, "img" shows its red half at the left
    // and blue at alpha 128 over black at the right.
    engine.send(Json::object().set("cmd", "source.rect").set("id", "fit").set("rect", rectOf(1270, 710, 10, 10)));
    auto snap = engine.request(Json::object().set("cmd", "snapshot").set("path", dir.file("canvas.png")));
    ASSERT_TRUE(snap && snap->get("ok").asBool(false)) << engine.logText();
    PngImage img;
    ASSERT_TRUE(readPng(dir.file("canvas.png"), &img));
    expectPixel(img, 100, 150, 255, 0, 0, 2);
    expectPixel(img, 300, 150, 0, 0, 128, 2);
    expectPixel(img, 600, 150, 0, 0, 0, 0);
    EXPECT_NE(engine.logText().find("image[img]: 40x30 decoded"), std::string::npos) << engine.logText();
    EXPECT_NE(engine.logText().find("image[wide]: too large: 8193x2"), std::string::npos) << engine.logText();
}

}  // namespace
