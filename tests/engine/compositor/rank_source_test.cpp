// The "mivora-rank" source in a scene ticked by the test on a fake clock:
// the size rule, the fade (a repaint on every frame for 400 ms, one at full
// opacity, then none), the data command, the old picture kept while a
// paint is on its way and a failed paint retried a second later; painted
// at once and on the text painter's thread.
#include "libs/common/clock.h"
#include "compositor/rank_source.h"
#include "compositor/scene.h"
#include "compositor/text_paint.h"
#include "compositor/text_painter.h"
#include "support/fake_services.h"
#include "support/gpu_context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>

namespace {

TEST(RankSourceMath, SizeIsTheRectangleRoundedAwayFromZeroAndAtLeastSixteen) {
    struct Case {
        Rect rect;
        int w, h;
    } cases[] = {
        {{0, 0, 520, 360}, 520, 360},
        {{3, 4, 100.5f, 200.5f}, 101, 201},
        {{0, 0, 100.49f, 60.4f}, 100, 60},
        {{0, 0, 10, 300}, 16, 300},  // narrower than 16 paints at 16
        {{0, 0, 16.4f, 15.9f}, 16, 16},
        {{0, 0, 0, 0}, 16, 16},      // a source given no rectangle
        {{0, 0, -50, NAN}, 16, 16},
        {{0, 0, 1e30f, INFINITY}, 1 << 20, 1 << 20},  // no overflow
    };
    for (const Case& c : cases) {
        RankSize size = rankWidgetSize(c.rect);
        EXPECT_EQ(size.w, c.w) << c.rect.w;
        EXPECT_EQ(size.h, c.h) << c.rect.h;
    }
}

TEST(RankSourceMath, FadeRisesFromAQuarterToFullOver400Ms) {
    const int64_t ms = ticksPerSecond() / 1000, start = 1000 * ticksPerSecond();
    struct Case {
        int64_t now;
        int64_t transitionStart;
        double progress;
    } cases[] = {
        {start, start, 0.25},
        {start + 200 * ms, start, 0.625},
        {start + 399 * ms, start, 0.25 + 0.75 * 399 / 400},
        {start + 400 * ms, start, 1},
        {start + 3600 * 1000 * ms, start, 1},
        {start - 5 * ms, start, 0.25},  // a frame due just before the command
        {start, 0, 1},                  // no fade asked for
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(rankFadeProgress(c.now, c.transitionStart), c.progress) << (c.now - start) / ms << " ms";
}

// Holds the painter's thread in a job of its own until released, so a
// rank paint asked for meanwhile waits in the queue. The job shares only
// the gate, which outlives the block when the job ends after it.
class PainterBlock {
public:
    explicit PainterBlock(TextPainter& painter)
        : slot_(std::make_shared<TextPaintSlot>()), gate_(std::make_shared<Gate>()) {
        painter.requestJob(slot_, [gate = gate_](TextureCanvas&) -> Result<> {
            std::unique_lock<std::mutex> lock(gate->mutex);
            gate->started = true;
            gate->changed.notify_all();
            gate->changed.wait(lock, [&] { return gate->released; });
            return Failure{"blocker", ""};
        });
        std::unique_lock<std::mutex> lock(gate_->mutex);
        gate_->changed.wait(lock, [this] { return gate_->started; });
    }
    ~PainterBlock() {
        std::lock_guard<std::mutex> lock(gate_->mutex);
        gate_->released = true;
        gate_->changed.notify_all();
    }

private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool started = false;
        bool released = false;
    };
    std::shared_ptr<TextPaintSlot> slot_;
    std::shared_ptr<Gate> gate_;
};

// A scene of one "mivora-rank" source, ticked on the test's thread with the
// GPU device current and a fake clock; with a text painter when `threaded`.
class RankSourceScene : public ::testing::TestWithParam<bool> {
protected:
    static constexpr int64_t kMs = 10000;  // engine ticks
    const int64_t t0 = 5000 * ticksPerSecond();

    void SetUp() override {
        ASSERT_TRUE(ensureTestGpu());
        if (GetParam()) painter = std::make_unique<TextPainter>();
        services = std::make_unique<SourceServices>(SourceServices{events, canvas, audio, painter.get()});
        scene = std::make_unique<Scene>(*services);
        setScene(R"({"k":1})", 260, 180);
    }
    void TearDown() override {
        if (!scene) return;
        std::lock_guard<std::mutex> lock(scene->stateMutex);
        scene->release();
    }

    void setScene(const char* config, double w, double h) {
        Json list = Json::array();
        list.push(Json::object()
                      .set("id", "rank")
                      .set("type", "mivora-rank")
                      .set("autoFit", true)
                      .set("rect", Json::object().set("x", 10).set("y", 20).set("w", w).set("h", h))
                      .set("config", Json::parse(config)));
        scene->apply(Json::object().set("cmd", "scene.set").set("sources", std::move(list)));
    }
    void data(Json cmd, int64_t now) {
        cmd.set("cmd", "rank.data");
        if (!cmd.has("source")) cmd.set("source", "rank");
        setRankData(*scene, cmd, now);
    }
    Json rows() {
        return Json::parse(R"({"title":"الأوائل","metricLabel":"نقاط","primary":"#ff4020",
            "rows":[{"name":"سارة","amount":1500},{"name":"علي","amount":900},{"name":"منى","amount":12}]})");
    }
    // One frame at `now`; with a painter, the paint it asked for is then
    // finished (and taken by the next frame).
    void tickAt(int64_t now) {
        {
            std::lock_guard<std::mutex> lock(scene->stateMutex);
            scene->tick(now, frame++);
        }
        if (painter) painter->waitIdle();
    }
    // Frames at `now` until no paint is on its way.
    void settle(int64_t now) {
        for (int i = 0; i < 50; ++i) {
            tickAt(now);
            std::lock_guard<std::mutex> lock(scene->stateMutex);
            if (!scene->picturesPending()) return;
        }
        ADD_FAILURE() << "a paint is still on its way";
    }
    Source& source() { return *scene->find("rank"); }
    bool pending() { return source().picturePending(); }
    // The sum of the picture's alphas: it scales with the fade's opacity.
    double alphaSum() {
        const RenderTexture& t = source().texture;
        std::vector<uint8_t> px(static_cast<size_t>(t.w) * t.h * 4);
        EXPECT_TRUE(readTexturePixels(t, px.data()));
        double sum = 0;
        for (size_t i = 3; i < px.size(); i += 4) sum += px[i];
        return sum;
    }
    // Overwrites the picture with a transparent one of its size: a repaint
    // is the only thing that brings the widget back.
    void blank() {
        RenderTexture& t = source().texture;
        std::vector<uint8_t> zero(static_cast<size_t>(t.w) * t.h * 4, 0);
        ASSERT_TRUE(t.uploadBgra(zero.data(), t.w, t.h));
        ASSERT_EQ(alphaSum(), 0);
    }

    CollectingEvents events;
    RecordingAudio audio;
    CanvasConfig canvas;
    std::unique_ptr<TextPainter> painter;
    std::unique_ptr<SourceServices> services;
    std::unique_ptr<Scene> scene;
    uint32_t frame = 0;
};

TEST_P(RankSourceScene, DataPaintsTheWidgetAtTheRectangleSizeAndOnlyThen) {
    settle(t0);
    EXPECT_FALSE(source().hasPicture) << "a widget without data shows nothing";
    EXPECT_FALSE(source().texture.exists());
    ASSERT_EQ(events.named("source.status").size(), 1u);
    EXPECT_EQ(events.named("source.status")[0].get("state").asString(), "ok");

    data(rows(), t0);
    data(Json::object().set("source", "nobody").set("title", "x"), t0);  // no such source: nothing
    settle(t0 + kMs);
    EXPECT_TRUE(source().hasPicture);
    EXPECT_EQ(source().texture.w, 260);
    EXPECT_EQ(source().texture.h, 180);
    EXPECT_FALSE(source().rankRedraw);
    EXPECT_EQ(source().rankData.rows.size(), 3u);
    EXPECT_EQ(source().rankData.primary, 0xFF4020);
    EXPECT_GT(alphaSum(), 0);
    EXPECT_TRUE(events.named("source.transform").empty()) << "a widget is never auto-fitted";
    EXPECT_EQ(source().rect.w, 260);

    // Nothing changed: no repaint, frame after frame.
    blank();
    for (int i = 1; i <= 5; ++i) tickAt(t0 + i * 100 * kMs);
    EXPECT_EQ(alphaSum(), 0);

    // A new size repaints at that size; narrower than 16 paints at 16.
    source().rect.w = 10;
    source().rect.h = 100.5f;
    settle(t0 + 600 * kMs);
    EXPECT_EQ(source().texture.w, 16);
    EXPECT_EQ(source().texture.h, 101);

    // A new config restarts the source: the picture stays and is painted
    // again; the status stays "ok" and is not reported again.
    source().rect = Rect{0, 0, 300, 200};
    settle(t0 + 700 * kMs);
    blank();
    setScene(R"({"k":2})", 300, 200);
    EXPECT_TRUE(source().hasPicture);
    EXPECT_TRUE(source().rankRedraw);
    settle(t0 + 800 * kMs);
    EXPECT_GT(alphaSum(), 0);
    EXPECT_EQ(events.named("source.status").size(), 1u);
}

TEST_P(RankSourceScene, AFadeRepaintsEveryFrameFor400MsThenOnceAtFullThenNever) {
    data(rows(), t0);
    settle(t0);
    const double full = alphaSum();
    ASSERT_GT(full, 1000);

    // 30 frames a second, the first 10 ms after the "transition"; the last
    // one within the fade is due at 376.7 ms. With a painter, a frame
    // uploads the paint the frame before it asked for.
    const int64_t start = t0 + 1000 * kMs;
    Json faded = rows();
    faded.set("transition", true);
    data(faded, start);
    double previous = -1;
    const int64_t frameTicks = 100 * kMs / 3;
    for (int i = 0; i < 12; ++i) {
        const int64_t now = start + 10 * kMs + i * frameTicks;
        tickAt(now);
        const double progress = rankFadeProgress(now, start);
        ASSERT_LT(progress, 1);
        if (GetParam()) {
            if (previous >= 0) {
                EXPECT_NEAR(alphaSum() / full, previous, 0.01) << i;
            }
            EXPECT_TRUE(pending()) << "every frame of the fade asks for a paint";
        } else {
            EXPECT_NEAR(alphaSum() / full, progress, 0.01) << i;
        }
        previous = progress;
    }
    ASSERT_LT(previous, 0.96);
    // The first frame past 400 ms paints the widget at full opacity...
    tickAt(start + 410 * kMs);
    if (GetParam()) tickAt(start + 443 * kMs);
    EXPECT_NEAR(alphaSum() / full, 1, 0.001);
    EXPECT_FALSE(pending());
    // ...and later frames paint nothing.
    blank();
    for (int i = 0; i < 20; ++i) tickAt(start + (450 + 33 * i) * kMs);
    EXPECT_EQ(alphaSum(), 0);
    EXPECT_FALSE(pending());

    // Data without "transition" shows at once; during a running fade it
    // keeps the fade's time.
    data(rows(), start + 2000 * kMs);
    settle(start + 2000 * kMs);
    EXPECT_NEAR(alphaSum() / full, 1, 0.001);
    const int64_t second = start + 3000 * kMs;
    faded.set("transition", true);
    data(faded, second);
    data(rows(), second + 100 * kMs);
    tickAt(second + 200 * kMs);
    if (!GetParam()) {
        EXPECT_NEAR(alphaSum() / full, 0.625, 0.01);
    }
}

TEST_P(RankSourceScene, AFailedPaintKeepsTheOldPictureAndIsRetriedASecondLater) {
    data(rows(), t0);
    settle(t0);
    ASSERT_TRUE(source().hasPicture);
    const int64_t second = ticksPerSecond();

    source().rect.w = kMaxTextureSide + 1.0f;
    const int64_t t1 = t0 + 10 * kMs;
    tickAt(t1);
    EXPECT_TRUE(source().hasPicture) << "the previous picture stays drawn";
    EXPECT_EQ(source().texture.w, 260);
    EXPECT_TRUE(source().rankRedraw);
    EXPECT_EQ(source().rankRetryAt, t1 + second);
    EXPECT_FALSE(pending()) << "refused without asking the painter";
    tickAt(t1 + second - 1);
    EXPECT_EQ(source().rankRetryAt, t1 + second) << "not retried before its second";
    tickAt(t1 + second);
    EXPECT_EQ(source().rankRetryAt, t1 + 2 * second);

    // New data does not hurry the retry; a size that can be painted does.
    data(rows(), t1 + second + 1);
    tickAt(t1 + second + 2);
    EXPECT_EQ(source().rankRetryAt, t1 + 2 * second);
    source().rect.w = 320.5f;
    settle(t1 + second + 3);
    EXPECT_EQ(source().texture.w, 321);
    EXPECT_EQ(source().rankRetryAt, 0);
    EXPECT_FALSE(source().rankRedraw);
}

TEST(RankSourceThreaded, TheOldPictureStaysDrawnWhileTheNewOneIsPainted) {
    ASSERT_TRUE(ensureTestGpu());
    CollectingEvents events;
    RecordingAudio audio;
    CanvasConfig canvas;
    TextPainter painter;
    SourceServices services{events, canvas, audio, &painter};
    Scene scene(services);
    scene.apply(Json::parse(R"({"cmd":"scene.set","sources":[
        {"id":"rank","type":"mivora-rank","rect":{"x":0,"y":0,"w":200,"h":120}}]})"));
    std::unique_lock<std::mutex> lock(scene.stateMutex, std::defer_lock);
    auto tick = [&](int64_t now) {
        lock.lock();
        scene.tick(now, 0);
        lock.unlock();
    };
    const int64_t t = 100 * ticksPerSecond();
    setRankData(scene, Json::parse(R"({"source":"rank","title":"a"})"), t);
    tick(t);
    painter.waitIdle();
    tick(t);
    Source& s = *scene.find("rank");
    ASSERT_TRUE(s.hasPicture);

    {
        PainterBlock block(painter);
        s.rect.w = 400;
        setRankData(scene, Json::parse(R"({"source":"rank","title":"b","design":"mivora-strip"})"), t);
        for (int i = 1; i <= 3; ++i) tick(t + i);
        EXPECT_TRUE(s.picturePending());
        EXPECT_TRUE(s.hasPicture);
        EXPECT_EQ(s.texture.w, 200) << "the render thread never waits for the painter";
        // Another size while the paint waits: asked for once it is in.
        s.rect.w = 300;
        tick(t + 4);
    }
    painter.waitIdle();
    tick(t + 5);
    EXPECT_EQ(s.texture.w, 400);
    painter.waitIdle();
    tick(t + 6);
    EXPECT_EQ(s.texture.w, 300);
    EXPECT_FALSE(s.picturePending());
    EXPECT_EQ(s.rankData.design, "mivora-strip");

    // A source released while its paint is on its way takes nothing with it.
    {
        PainterBlock block(painter);
        s.rect.w = 100;
        tick(t + 7);
        EXPECT_TRUE(s.picturePending());
        lock.lock();
        scene.release();
        lock.unlock();
    }
    painter.waitIdle();
}

INSTANTIATE_TEST_SUITE_P(PaintedAtOnceOrOnThePainter, RankSourceScene, ::testing::Bool());

}  // namespace
