// Text sources painted on the painter's thread, held back by the test: the
// tick never waits for a paint, the old picture is drawn until the new one
// is in, only the newest config's picture appears, and a source can go
// while its paint is in flight. The paint is a stand-in (a solid picture
// whose width follows the text), so sizes and colours are exact.
#include "libs/common/clock.h"
#include "compositor/composition.h"
#include "compositor/message_card.h"
#include "compositor/preview.h"
#include "compositor/scene.h"
#include "compositor/text_painter.h"
#include "support/fake_services.h"
#include "support/gpu_context.h"

#include <cairo.h>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int W = 160, H = 90;
const std::string kFailed = "error تعذر رسم النص بهذا الخط. اختر خطًا آخر.";

// Lets paints through one at a time, or all once opened. A paint is a
// solid picture in the style's colour, 10 pixels wide per byte of text and
// 20 high; the text "fail" fails.
class PaintGate {
public:
    // Painter's thread.
    Result<> paint(const TextStyle& style, TextureCanvas& canvas) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            started_.push_back(style.text);
            changed_.notify_all();
            changed_.wait(lock, [this] { return open_ || passes_ > 0; });
            if (!open_) --passes_;
        }
        if (style.text == "fail") return Failure{"told to fail", ""};
        if (!canvas.begin(10 * static_cast<int>(style.text.size()), 20)) return Failure{"no picture memory", ""};
        cairo_set_source_rgb(canvas.context(), ((style.color >> 16) & 0xFF) / 255.0, ((style.color >> 8) & 0xFF) / 255.0,
                             (style.color & 0xFF) / 255.0);
        cairo_paint(canvas.context());
        if (!canvas.end()) return Failure{"cairo drawing failed", ""};
        return {};
    }

    // The test's thread, from here on.
    void letThrough(int paints = 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        passes_ += paints;
        changed_.notify_all();
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Returns once `count` paints have started in all.
    void awaitStarted(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return started_.size() >= count; });
    }
    std::vector<std::string> started() {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_;
    }
    // Shut again, nothing started; only while no paint is held.
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        started_.clear();
        passes_ = 0;
        open_ = false;
    }

private:
    std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    std::vector<std::string> started_;
    int passes_ = 0;
    bool open_ = false;
};

struct Pixel {
    int r, g, b;
    bool operator==(const Pixel&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const Pixel& p) {
        return os << "(" << p.r << ", " << p.g << ", " << p.b << ")";
    }
};
constexpr Pixel kRed{255, 0, 0}, kBlue{0, 0, 255}, kBlack{0, 0, 0};

class TextOffTheRenderThread : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ensureTestGpu());
        ASSERT_TRUE(target.create(W, H, TextureFormat::Bgra8, true));
    }
    ~TextOffTheRenderThread() override {
        gate.open();  // no paint stays held while the painter joins
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        scene.release();
    }

    // One text source per (id, text, colour), at the top left, sized by its
    // picture unless the rectangle is given.
    struct Text {
        const char* id;
        const char* text;
        const char* color;
        Rect rect{};
    };
    void show(std::vector<Text> texts) {
        Json list = Json::array();
        for (const Text& t : texts)
            list.push(Json::object()
                          .set("id", t.id)
                          .set("type", "text")
                          .set("rect", Json::object().set("x", t.rect.x).set("y", t.rect.y).set("w", t.rect.w).set("h", t.rect.h))
                          .set("config", Json::object().set("text", t.text).set("color", t.color)));
        scene.apply(Json::object().set("cmd", "scene.set").set("sources", std::move(list)));
    }
    // One frame of the render thread: the tick, then the composition.
    void frame(int64_t due = 0) {
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        scene.tick(due, frame_++);
        composeCanvas(scene, target);
    }
    Pixel at(int x, int y) {
        std::vector<uint8_t> px(static_cast<size_t>(W) * H * 4);
        EXPECT_TRUE(readTexturePixels(target, px.data()));
        const uint8_t* p = px.data() + (static_cast<size_t>(y) * W + x) * 4;
        return {p[0], p[1], p[2]};
    }
    Source& source(const std::string& id) {
        Source* s = scene.find(id);
        if (!s) throw std::runtime_error("no source " + id);
        return *s;
    }
    std::vector<std::string> statuses(const std::string& id) {
        std::vector<std::string> out;
        for (const Json& e : events.named("source.status"))
            if (e.get("id").asString("") == id) out.push_back(e.get("state").asString("") + " " + e.get("message").asString(""));
        return out;
    }
    // "w x h" of each automatic transform of one id.
    std::vector<std::string> transforms(const std::string& id) {
        std::vector<std::string> out;
        for (const Json& e : events.named("source.transform"))
            if (e.get("id").asString("") == id)
                out.push_back(std::to_string(e.get("w").asInt(-1)) + "x" + std::to_string(e.get("h").asInt(-1)));
        return out;
    }

    CollectingEvents events;
    RecordingAudio audio;
    CanvasConfig canvas;
    PaintGate gate;
    TextPainter painter{[this](const TextStyle& s, TextureCanvas& c) { return gate.paint(s, c); }};
    Preview preview;
    SourceServices services{events, canvas, audio, &painter, &preview};
    Scene scene{services};
    RenderTexture target;
    uint32_t frame_ = 0;
};

TEST_F(TextOffTheRenderThread, TheTickNeverWaitsAndTheOldPictureStaysUntilTheNewOneIsIn) {
    show({{"t", "abc", "#ff0000"}});
    frame();
    EXPECT_TRUE(statuses("t").empty()) << "the status waits for the paint";
    EXPECT_FALSE(source("t").hasPicture);
    gate.letThrough();
    painter.waitIdle();
    frame();
    ASSERT_TRUE(source("t").hasPicture);
    EXPECT_EQ(transforms("t"), std::vector<std::string>{"30x20"});
    EXPECT_EQ(statuses("t"), std::vector<std::string>{"ok "});
    EXPECT_EQ(at(5, 5), kRed);
    ASSERT_EQ(preview.layers().size(), 1u);
    EXPECT_FLOAT_EQ(preview.layers()[0].rect.w, 30);  // the preview follows the sized rectangle

    // A longer text, held in the painter: frames go on with the old picture.
    show({{"t", "abcdef", "#0000ff", Rect{0, 0, 30, 20}}});
    gate.awaitStarted(2);
    for (int i = 0; i < 3; ++i) {
        frame();  // a tick that waited for the paint would never return while the gate is shut
        EXPECT_TRUE(source("t").hasPicture);
        EXPECT_TRUE(source("t").picturePending());
        EXPECT_EQ(source("t").texture.w, 30);
        EXPECT_EQ(at(5, 5), kRed);
        EXPECT_EQ(at(45, 5), kBlack);
    }
    EXPECT_EQ(transforms("t").size(), 1u);

    gate.letThrough();
    painter.waitIdle();
    frame();
    EXPECT_FALSE(source("t").picturePending());
    EXPECT_EQ(source("t").texture.w, 60);
    EXPECT_EQ(at(5, 5), kBlue);
    EXPECT_EQ(at(45, 5), kBlue);
    // The user's scale (1) is kept with the new aspect; the status stays "ok".
    EXPECT_EQ(transforms("t"), (std::vector<std::string>{"30x20", "60x20"}));
    EXPECT_EQ(statuses("t"), std::vector<std::string>{"ok "});
    EXPECT_FLOAT_EQ(preview.layers()[0].rect.w, 60);
}

TEST_F(TextOffTheRenderThread, OnlyTheNewestConfigsPictureAppears) {
    gate.open();
    show({{"t", "ab", "#ff0000"}});
    painter.waitIdle();
    frame();
    ASSERT_EQ(transforms("t"), std::vector<std::string>{"20x20"});
    struct Case {
        const char* name;
        bool finishFirst;  // the superseded paint is finished (not yet taken) before the newest request
    } cases[] = {{"superseded while painting", false}, {"superseded once finished", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gate.reset();
        events.clear();
        const int widthBefore = source("t").texture.w;
        // Each with an empty rectangle, so every picture that arrives is told.
        show({{"t", "one", "#ff0000"}});
        gate.awaitStarted(1);
        if (c.finishFirst) {
            gate.letThrough();
            painter.waitIdle();
        } else {
            // While "one" is held, "two!" waits and is replaced before it starts.
            show({{"t", "two!", "#ff0000"}});
        }
        show({{"t", "three", "#0000ff"}});
        if (!c.finishFirst) gate.letThrough();
        gate.awaitStarted(2);  // "one" is over, "three" held
        frame();
        EXPECT_TRUE(transforms("t").empty()) << "the picture of \"one\" is dropped";
        EXPECT_EQ(source("t").texture.w, widthBefore);

        gate.open();
        painter.waitIdle();
        frame();
        EXPECT_EQ(gate.started(), (std::vector<std::string>{"one", "three"}));
        EXPECT_EQ(transforms("t"), std::vector<std::string>{"50x20"});
        EXPECT_EQ(source("t").texture.w, 50);
        EXPECT_EQ(at(5, 5), kBlue);
    }
}

TEST_F(TextOffTheRenderThread, ASourceCanGoWhileItsPaintIsInFlight) {
    // "a" is being painted, "b" waits behind it; both go.
    show({{"a", "aaa", "#ff0000"}, {"b", "bbb", "#ff0000"}});
    gate.awaitStarted(1);
    show({});
    gate.open();
    painter.waitIdle();
    frame();
    EXPECT_EQ(gate.started(), std::vector<std::string>{"aaa"}) << "nothing is painted for a source that is gone";
    EXPECT_TRUE(events.named("source.transform").empty());
    EXPECT_TRUE(events.named("source.status").empty());
    EXPECT_EQ(at(5, 5), kBlack);

    // The painter goes on for the sources that come next.
    show({{"c", "cc", "#0000ff"}});
    painter.waitIdle();
    frame();
    EXPECT_EQ(transforms("c"), std::vector<std::string>{"20x20"});
    EXPECT_EQ(at(5, 5), kBlue);
}

TEST_F(TextOffTheRenderThread, AFailedPaintIsReportedOnceAndRetriedASecondLater) {
    gate.open();
    show({{"t", "abc", "#ff0000"}});
    painter.waitIdle();
    frame();
    ASSERT_TRUE(source("t").hasPicture);

    // The old picture is drawn until the failure is in; then nothing is.
    show({{"t", "fail", "#ff0000", Rect{0, 0, 30, 20}}});
    painter.waitIdle();
    const int64_t before = monotonicTicks();
    frame();
    EXPECT_FALSE(source("t").hasPicture);
    EXPECT_FALSE(source("t").texture.exists());
    EXPECT_EQ(at(5, 5), kBlack);
    EXPECT_EQ(statuses("t"), (std::vector<std::string>{"ok ", kFailed}));
    const int64_t retryAt = source("t").retryAt;
    EXPECT_GE(retryAt, before + ticksPerSecond());

    frame(retryAt - 1);
    EXPECT_FALSE(source("t").picturePending());
    EXPECT_EQ(gate.started().size(), 2u);
    frame(retryAt);
    EXPECT_TRUE(source("t").picturePending());
    painter.waitIdle();
    frame(retryAt);
    EXPECT_EQ(gate.started().size(), 3u);
    EXPECT_EQ(statuses("t"), (std::vector<std::string>{"ok ", kFailed})) << "the same failure is not told twice";
    EXPECT_GT(source("t").retryAt, retryAt);
}

}  // namespace

// Message cards share the painter: a card waits behind a text paint, a
// card asked for again while it waits is painted once at its newest size,
// the shown card stays until its successor is in, and its source can go
// while it is painted.
class CardsOnThePainter : public TextOffTheRenderThread {
protected:
    void sceneWith(const char* text, bool withCard) {
        Json list = Json::array();
        list.push(Json::object()
                      .set("id", "t")
                      .set("type", "text")
                      .set("config", Json::object().set("text", text).set("color", "#ff0000")));
        if (withCard)
            list.push(Json::object()
                          .set("id", "c")
                          .set("type", "color")
                          .set("rect", Json::object().set("x", 0).set("y", 0).set("w", 200).set("h", 100))
                          .set("config", Json::object().set("color", "#0000ff")));
        scene.apply(Json::object().set("cmd", "scene.set").set("sources", std::move(list)));
    }
    int shownCardWidth() {
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        std::vector<MessageCardOverlay> cards = visibleMessageCards(scene);
        return cards.empty() ? 0 : cards[0].textureW;
    }
};

TEST_F(CardsOnThePainter, CardsWaitTheirTurnAndTheOldCardStaysUntilTheNewOneIsIn) {
    sceneWith("abc", true);
    setSourceMessage(scene, Json::object().set("source", "c").set("title", "عنوان").set("subtitle", "سطر"));
    gate.awaitStarted(1);  // the text is held in the painter
    frame();
    EXPECT_TRUE(source("c").picturePending());
    EXPECT_FALSE(source("c").messageShown);
    for (float w : {300.0f, 400.0f}) {
        source("c").rect.w = w;
        frame();
    }
    EXPECT_EQ(shownCardWidth(), 0);
    gate.letThrough();
    painter.waitIdle();
    frame();
    EXPECT_FALSE(source("c").picturePending());
    EXPECT_TRUE(source("c").messageShown);
    EXPECT_EQ(shownCardWidth(), 400);
    EXPECT_EQ(at(5, 50), kBlue) << "the card is never drawn into the canvas";

    // A new text holds the painter again: the card of the old size stays
    // shown while the one of the new size waits.
    sceneWith("abcd", true);
    gate.awaitStarted(2);
    source("c").rect.w = 500;
    for (int i = 0; i < 3; ++i) {
        frame();
        EXPECT_TRUE(source("c").picturePending());
        EXPECT_EQ(shownCardWidth(), 400);
    }
    gate.letThrough();
    painter.waitIdle();
    frame();
    EXPECT_EQ(shownCardWidth(), 500);

    // The card's source goes while its card is painted.
    sceneWith("abcde", true);
    gate.awaitStarted(3);
    setSourceMessage(scene, Json::object().set("source", "c").set("title", "جديد"));
    frame();
    EXPECT_TRUE(source("c").picturePending());
    sceneWith("abcde", false);
    gate.open();
    painter.waitIdle();
    frame();
    EXPECT_EQ(scene.find("c"), nullptr);
    EXPECT_EQ(shownCardWidth(), 0);
}
