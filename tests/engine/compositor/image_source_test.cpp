// The "image" source inside a Scene: decoded at once without a loader, and
// with one the status stays "ok" and unreported until the picture (or the
// failure) is in; a restart drops the load of the old path.
#include "compositor/image_loader.h"
#include "compositor/scene.h"
#include "support/engine_process.h"
#include "support/fake_services.h"
#include "support/gpu_context.h"
#include "support/media_fixtures.h"

#include <gtest/gtest.h>

namespace {

Json imageScene(const std::string& path) {
    return Json::object().set("sources", Json::array().push(Json::object()
                                                                 .set("id", "img")
                                                                 .set("type", "image")
                                                                 .set("autoFit", true)
                                                                 .set("config", Json::object().set("path", path))));
}

class ImageSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ensureTestGpu());
        ASSERT_TRUE(makeMedia({"-f", "lavfi", "-i", "color=c=red:s=64x32", "-frames:v", "1"}, dir.file("a.png")));
        ASSERT_TRUE(makeMedia({"-f", "lavfi", "-i", "color=c=blue:s=16x16", "-frames:v", "1"}, dir.file("b.png")));
    }

    TempDir dir;
    CollectingEvents events;
    RecordingAudio audio;
    CanvasConfig canvas;
};

TEST_F(ImageSourceTest, WithoutALoaderThePictureIsThereAtOnce) {
    SourceServices services{events, canvas, audio};
    Scene scene{services};
    scene.apply(imageScene(dir.file("a.png")));
    std::lock_guard<std::mutex> lock(scene.stateMutex);
    Source* s = scene.find("img");
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->hasPicture);
    EXPECT_EQ(s->texture.w, 64);
    EXPECT_EQ(s->texture.h, 32);
    EXPECT_EQ(s->drawMode, kDrawPremultiplied);
    EXPECT_EQ(s->state, "ok");
    scene.release();
}

TEST_F(ImageSourceTest, TheStatusWaitsForTheLoader) {
    ImageLoader loader;
    SourceServices services{events, canvas, audio};
    services.imageLoader = &loader;
    Scene scene{services};
    auto tick = [&] {
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        scene.tick(0, 0);
    };

    // Asked for a.png, then b.png before a.png's picture was taken: only
    // b.png's picture arrives, with one report and one fit.
    scene.apply(imageScene(dir.file("a.png")));
    {
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        Source* s = scene.find("img");
        EXPECT_FALSE(s->hasPicture);
        EXPECT_EQ(s->state, "ok");
        EXPECT_TRUE(scene.picturesPending());
    }
    scene.apply(imageScene(dir.file("b.png")));
    loader.waitIdle();
    tick();
    {
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        Source* s = scene.find("img");
        EXPECT_TRUE(s->hasPicture);
        EXPECT_EQ(s->texture.w, 16);
        EXPECT_FALSE(scene.picturesPending());
    }
    auto statuses = events.named("source.status");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].get("state").asString(), "ok");
    auto fits = events.named("source.transform");
    ASSERT_EQ(fits.size(), 1u);
    EXPECT_DOUBLE_EQ(fits[0].get("w").asNumber(0), fits[0].get("h").asNumber(0)) << "the square b.png";

    // A path that does not load: "error" with the loader's text, no picture.
    scene.apply(imageScene(dir.file("none.png")));
    loader.waitIdle();
    tick();
    statuses = events.named("source.status");
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[1].get("state").asString(), "error");
    EXPECT_EQ(statuses[1].get("message").asString(), "تعذر فتح الصورة. تأكد أن الملف موجود وبصيغة PNG أو JPG.");
    std::lock_guard<std::mutex> lock(scene.stateMutex);
    EXPECT_FALSE(scene.find("img")->hasPicture);
    EXPECT_FALSE(scene.find("img")->texture.exists());
    scene.release();
}

}  // namespace
