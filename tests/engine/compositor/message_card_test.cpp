// Message cards on their own: the scale and size rules, the geometry of a
// painted card (inset, corners, dashes), the repaint rule and the overlay
// list of a scene, painted at once and on the text painter's thread.
#include "libs/common/clock.h"
#include "compositor/message_card.h"
#include "compositor/scene.h"
#include "compositor/text_paint.h"
#include "compositor/text_painter.h"
#include "support/fake_services.h"
#include "support/gpu_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace {

TEST(MessageCardMath, ScaleFollowsTheSmallerRatioAndNeverDropsBelowAHalf) {
    struct Case {
        int w, h;
        double k;
    } cases[] = {
        {640, 240, 1.0},    {200, 100, 0.5},   {1280, 480, 2.0},  {1280, 240, 1.0},  {640, 720, 1.0},
        {1920, 1080, 3.0},  {64, 48, 0.5},     {480, 240, 0.75},  {960, 200, 200.0 / 240}, {0, 0, 0.5},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(messageCardScale(c.w, c.h), c.k) << c.w << "x" << c.h;
}

TEST(MessageCardMath, SizeIsTheRectangleRoundedAwayFromZeroWithinBounds) {
    struct Case {
        Rect rect;
        int w, h;
    } cases[] = {
        {{0, 0, 640, 240}, 640, 240},
        {{5, 5, 100.5f, 200.5f}, 101, 201},   // halves away from zero
        {{0, 0, 100.49f, 60.4f}, 100, 60},
        {{0, 0, 50, 30}, 64, 48},             // smallest card
        {{0, 0, 64.4f, 48.4f}, 64, 48},
        {{0, 0, -300, -20}, 64, 48},          // a flipped or empty rectangle
        {{0, 0, NAN, NAN}, 64, 48},
        {{0, 0, 100000, 20000}, 100000, 20000},
        {{0, 0, 1e30f, INFINITY}, 1 << 20, 1 << 20},  // no overflow
    };
    for (const Case& c : cases) {
        CardSize size = messageCardSize(c.rect);
        EXPECT_EQ(size.w, c.w) << c.rect.w;
        EXPECT_EQ(size.h, c.h) << c.rect.h;
    }
}

// Premultiplied BGRA of the painted canvas.
struct Px {
    int b, g, r, a;
};
Px pixel(const TextureCanvas& c, int x, int y) {
    const uint8_t* p = c.pixels() + (static_cast<size_t>(y) * c.width() + x) * 4;
    return Px{p[0], p[1], p[2], p[3]};
}
// The card's fill (0.03, 0.07, 0.14) at 0.82, premultiplied.
bool isFill(Px p) { return std::abs(p.a - 209) <= 2 && std::abs(p.b - 29) <= 2 && std::abs(p.r - 6) <= 2; }
// The border (56, 200, 255) at 0.85 over the fill: blue well above the fill's.
bool isBorder(Px p) { return p.b > 150 && p.g > 110; }

TEST(MessageCardPaint, InsetCornersAndDashesScaleWithK) {
    struct Case {
        int w, h;
        double k;
    } cases[] = {{640, 240, 1.0}, {1280, 480, 2.0}, {200, 100, 0.5}};
    TextureCanvas canvas;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        Result<> painted = paintMessageCard(canvas, c.w, c.h, "", "", true);
        ASSERT_TRUE(painted) << painted.failure().reason;
        const int mid = c.h / 2;
        // The stroke of width 2.5k is centred on the 4k inset: nothing
        // outside 2.75k, fill inside 5.25k.
        const int outside = static_cast<int>(std::floor(2.75 * c.k)) - 1;
        if (outside >= 0) {
            EXPECT_EQ(pixel(canvas, outside, mid).a, 0);
        }
        EXPECT_EQ(pixel(canvas, c.w - 1 - std::max(outside, 0), mid).a, 0);
        EXPECT_TRUE(isFill(pixel(canvas, static_cast<int>(std::ceil(5.25 * c.k)) + 1 + 20, mid)));
        // Corners rounded with radius 16k: the point 6k in from the corner
        // lies outside the card, the point 12k in lies on the fill.
        const int off = static_cast<int>(6 * c.k);
        EXPECT_EQ(pixel(canvas, off, off).a, 0);
        EXPECT_EQ(pixel(canvas, c.w - 1 - off, c.h - 1 - off).a, 0);
        EXPECT_GT(pixel(canvas, static_cast<int>(12 * c.k), static_cast<int>(12 * c.k)).a, 200);

        // Along the top edge the border alternates with gaps: dashes of 2
        // stroke widths plus round caps (3 widths of colour) and gaps of 1
        // (below k = 1 the gaps are narrower than a pixel).
        if (c.k < 1) continue;
        const int y = static_cast<int>(std::lround(4 * c.k));
        int runs = 0, longest = 0, run = 0;
        bool inDash = false;
        for (int x = static_cast<int>(24 * c.k); x < c.w - static_cast<int>(24 * c.k); ++x) {
            bool dash = isBorder(pixel(canvas, x, y));
            if (dash) ++run;
            if (dash && !inDash) ++runs;
            if (!dash) {
                longest = std::max(longest, run);
                run = 0;
            }
            inDash = dash;
        }
        const double period = 4 * 2.5 * c.k;
        const double expectedRuns = (c.w - 48 * c.k) / period;
        EXPECT_NEAR(runs, expectedRuns, 2.0);
        EXPECT_NEAR(longest, 3 * 2.5 * c.k, 2.0) << "a dash with its caps";
    }
}

TEST(MessageCardPaint, SolidBorderWithoutDashesAndTextInItsBands) {
    TextureCanvas canvas;
    Result<> painted = paintMessageCard(canvas, 640, 240, "", "", false);
    ASSERT_TRUE(painted) << painted.failure().reason;
    for (int x = 30; x < 610; ++x) ASSERT_TRUE(isBorder(pixel(canvas, x, 4))) << x;

    // White title ink between 0.18H and 0.55H, subtitle ink between 0.52H
    // and 0.85H, nothing of either elsewhere.
    painted = paintMessageCard(canvas, 640, 240, "عنوان البطاقة", "", true);
    ASSERT_TRUE(painted) << painted.failure().reason;
    auto whiteRows = [&](int y0, int y1) {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = 20; x < 620; ++x) {
                Px p = pixel(canvas, x, y);
                if (p.r > 200 && p.g > 200 && p.b > 200) ++n;
            }
        return n;
    };
    EXPECT_GT(whiteRows(43, 132), 50);
    EXPECT_EQ(whiteRows(12, 43), 0);
    EXPECT_EQ(whiteRows(133, 228), 0);
    painted = paintMessageCard(canvas, 640, 240, "", "سطر ثان", true);
    ASSERT_TRUE(painted) << painted.failure().reason;
    auto subtitleRows = [&](int y0, int y1) {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = 20; x < 620; ++x) {
                Px p = pixel(canvas, x, y);
                if (p.r > 120 && p.b > 170 && p.r < p.b) ++n;
            }
        return n;
    };
    EXPECT_GT(subtitleRows(125, 204), 20);
    EXPECT_EQ(subtitleRows(12, 124), 0);
}

// A scene of colour sources with cards, ticked on the test's thread with
// the GPU device current; with a text painter when `threaded`.
class MessageCardScene : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_TRUE(ensureTestGpu());
        if (GetParam()) painter = std::make_unique<TextPainter>();
        services = std::make_unique<SourceServices>(SourceServices{events, canvas, audio, painter.get()});
        scene = std::make_unique<Scene>(*services);
    }
    void TearDown() override {
        if (!scene) return;
        std::lock_guard<std::mutex> lock(scene->stateMutex);
        scene->release();
    }

    Json colour(const char* id, double w, double h, bool visible = true) {
        return Json::object()
            .set("id", id)
            .set("type", "color")
            .set("visible", visible)
            .set("rect", Json::object().set("x", 10).set("y", 20).set("w", w).set("h", h))
            .set("config", Json::object().set("color", "#ff0000"));
    }
    void message(const char* id, const char* title) {
        setSourceMessage(*scene, Json::object().set("source", id).set("title", title).set("subtitle", "x"));
    }
    // Ticks until no card waits for its paint (bounded).
    void settle(int64_t now = 0) {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard<std::mutex> lock(scene->stateMutex);
                scene->tick(now ? now : monotonicTicks(), static_cast<uint32_t>(i));
                if (!scene->picturesPending()) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ADD_FAILURE() << "a card is still being painted";
    }
    std::vector<MessageCardOverlay> overlays() {
        std::lock_guard<std::mutex> lock(scene->stateMutex);
        return visibleMessageCards(*scene);
    }
    Source* find(const char* id) {
        std::lock_guard<std::mutex> lock(scene->stateMutex);
        return scene->find(id);
    }

    CollectingEvents events;
    RecordingAudio audio;
    CanvasConfig canvas;
    std::unique_ptr<TextPainter> painter;
    std::unique_ptr<SourceServices> services;
    std::unique_ptr<Scene> scene;
};

TEST_P(MessageCardScene, CardsOfVisibleSourcesWithATitleAreListedAtTheirSize) {
    Json list = Json::array();
    list.push(colour("shown", 640, 240));
    list.push(colour("hidden", 300, 200, false));
    list.push(colour("plain", 300, 200));
    list.push(colour("small", 40.4, 20));
    scene->apply(Json::object().set("cmd", "scene.set").set("sources", std::move(list)));
    message("shown", "عنوان");
    message("hidden", "عنوان");
    message("small", "صغير");
    message("nobody", "لا أحد");  // no such source: nothing changes
    settle();

    std::vector<MessageCardOverlay> cards = overlays();
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].textureW, 640);
    EXPECT_EQ(cards[0].textureH, 240);
    EXPECT_EQ(cards[0].rect.x, 10);
    EXPECT_EQ(cards[0].rect.w, 640);
    EXPECT_NE(cards[0].texture, 0u);
    EXPECT_EQ(cards[1].textureW, 64) << "a source smaller than 64 x 48 gets the smallest card";
    EXPECT_EQ(cards[1].textureH, 48);
    EXPECT_TRUE(find("hidden")->messageShown) << "an invisible source keeps its card, unlisted";
    EXPECT_FALSE(find("plain")->messageShown);

    // A new size repaints the card; an empty title removes it at once.
    {
        std::lock_guard<std::mutex> lock(scene->stateMutex);
        scene->find("shown")->rect.w = 320.5f;
    }
    settle();
    cards = overlays();
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].textureW, 321);
    message("shown", "");
    cards = overlays();
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_FALSE(find("shown")->messageTexture.exists());
}

TEST_P(MessageCardScene, ACardTooLargeToPaintIsHiddenAndRetriedEverySecond) {
    Json list = Json::array();
    list.push(colour("a", 640, 240));
    scene->apply(Json::object().set("cmd", "scene.set").set("sources", std::move(list)));
    message("a", "عنوان");
    const int64_t t0 = monotonicTicks(), second = ticksPerSecond();
    settle(t0);
    ASSERT_EQ(overlays().size(), 1u);

    auto tickAt = [&](int64_t now) {
        std::lock_guard<std::mutex> lock(scene->stateMutex);
        scene->tick(now, 0);
    };
    find("a")->rect.w = kMaxTextureSide + 1.0f;
    tickAt(t0 + 1);
    EXPECT_FALSE(find("a")->messageShown);
    EXPECT_TRUE(find("a")->messageDirty);
    EXPECT_FALSE(find("a")->picturePending()) << "refused without asking the painter";
    EXPECT_EQ(find("a")->messageRetryAt, t0 + 1 + second);
    EXPECT_TRUE(overlays().empty()) << "the old card is hidden too";
    tickAt(t0 + second);
    EXPECT_EQ(find("a")->messageRetryAt, t0 + 1 + second) << "not retried before its second";
    tickAt(t0 + 1 + second);
    EXPECT_EQ(find("a")->messageRetryAt, t0 + 1 + 2 * second);

    // Back to a size that can be painted: shown again at once.
    find("a")->rect.w = 320;
    settle(t0 + 2);
    ASSERT_EQ(overlays().size(), 1u);
    EXPECT_EQ(overlays()[0].textureW, 320);
    EXPECT_EQ(find("a")->messageRetryAt, 0);
}

INSTANTIATE_TEST_SUITE_P(PaintedAtOnceOrOnThePainter, MessageCardScene, ::testing::Bool());

}  // namespace
