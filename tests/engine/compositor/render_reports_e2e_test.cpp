// What the render loop reports on its own: "transition.ended", the "stats"
// report once a second, and the automatic lowering of the preview rate.
#include "support/engine_process.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

std::vector<std::string> memberNames(const Json& j) {
    std::vector<std::string> names;
    for (const auto& m : j.members()) names.push_back(m.first);
    return names;
}

Json colorScene(const char* id, const char* color, Json transition = Json()) {
    Json src = Json::object()
                   .set("id", id)
                   .set("type", "color")
                   .set("rect", Json::parse(R"({"x":0,"y":0,"w":1280,"h":720})"))
                   .set("config", Json::object().set("color", color));
    Json cmd = Json::object().set("cmd", "scene.set").set("sources", Json::array().push(src));
    if (!transition.isNull()) cmd.set("transition", std::move(transition));
    return cmd;
}

size_t countEvents(EngineProcess& engine, const std::string& ev) {
    size_t n = 0;
    for (const Json& j : engine.history()) n += j.get("ev").asString() == ev;
    return n;
}

TEST(RenderReportsE2E, TransitionEndedOnceAndNotForAnInterruptedOne) {
    EngineProcess engine;
    ASSERT_TRUE(engine.startReady().isObject());
    ASSERT_TRUE(engine.request(colorScene("a", "#ff0000")));
    ASSERT_TRUE(engine.request(colorScene("b", "#00ff00", Json::parse(R"({"type":"fade","durationMs":100})"))));
    ASSERT_TRUE(engine.waitForEvent("transition.ended", 10000)) << engine.logText();
    // Let a few more frames pass: the event is not repeated.
    ASSERT_TRUE(engine.waitForEvent("stats", 5000));
    EXPECT_EQ(countEvents(engine, "transition.ended"), 1u);

    // A scene change during a long transition ends it without the event;
    // the new change (a cut) shows at once.
    ASSERT_TRUE(engine.request(colorScene("c", "#0000ff", Json::parse(R"({"type":"slide","durationMs":20000})"))));
    ASSERT_TRUE(engine.request(colorScene("d", "#ffffff", Json::parse(R"({"type":"cut"})"))));
    ASSERT_TRUE(engine.waitForEvent("stats", 5000));
    EXPECT_EQ(countEvents(engine, "transition.ended"), 1u);
}

TEST(RenderReportsE2E, StatsOnceASecondWithEveryMember) {
    EngineProcess engine;
    Json ready = engine.startReady();
    ASSERT_TRUE(ready.isObject());
    auto first = engine.waitForEvent("stats", 5000);
    auto second = engine.waitForEvent("stats", 5000);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(memberNames(*first),
              (std::vector<std::string>{"ev", "fps", "canvas", "frameMs", "lagged", "laggedLastSec", "previewFps",
                                        "previewTarget", "cpu", "memMB", "gpu", "outputs", "audio", "alerts", "vcam",
                                        "vaudio", "autoDegraded"}));
    EXPECT_EQ(first->get("cpu").asNumber(-1), 0);  // no earlier report to measure from
    EXPECT_EQ(first->get("canvas").dump(), R"({"w":1280,"h":720,"outW":1280,"outH":720,"fps":30})");
    EXPECT_EQ(memberNames(first->get("frameMs")), (std::vector<std::string>{"p50", "p95", "max"}));
    EXPECT_EQ(first->get("gpu").asString(), ready.get("gpu").asString());
    EXPECT_EQ(first->get("outputs").dump(), "{}");
    EXPECT_EQ(memberNames(first->get("alerts")), (std::vector<std::string>{"played", "avgLatencyMs", "primed"}));
    EXPECT_TRUE(first->get("audio").isObject());
    EXPECT_FALSE(first->get("autoDegraded").asBool(true));
    EXPECT_EQ(first->get("previewTarget").asInt(0), 30);

    // A second of frames at 30 per second (generous for a loaded machine).
    EXPECT_GT(second->get("fps").asInt(0), 10);
    EXPECT_LE(second->get("fps").asInt(0), 32);
    const Json& ms = second->get("frameMs");
    EXPECT_GT(ms.get("max").asNumber(0), 0);
    EXPECT_LE(ms.get("p50").asNumber(0), ms.get("p95").asNumber(0));
    EXPECT_LE(ms.get("p95").asNumber(0), ms.get("max").asNumber(0));
    EXPECT_GT(second->get("memMB").asNumber(0), 1);
    EXPECT_GE(second->get("cpu").asNumber(-1), 0);
}

TEST(RenderReportsE2E, AStallingRenderThreadLowersThePreviewOnce) {
    EngineProcess engine;
    ASSERT_TRUE(engine.startReady().isObject());
    // Stall the render thread for 400 ms every half second: every report
    // then counts at least 2 skipped slots. The third one degrades.
    bool degraded = false;
    for (int i = 0; i < 40 && !degraded; ++i) {
        engine.send(Json::parse(R"({"cmd":"debug.stall","thread":"render","ms":400})"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        degraded = countEvents(engine, "autoDegrade") > 0;
    }
    ASSERT_TRUE(degraded) << engine.logText();
    auto event = engine.waitForEvent("autoDegrade", 1000);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->dump(),
              R"({"ev":"autoDegrade","previewFps":10,"reason":"تأخر الرسم؛ خُفّض معدل المعاينة لحماية التسجيل والبث"})");
    // The reports before it: at least three lagging ones in a row.
    std::vector<int64_t> lags;
    for (const Json& j : engine.history()) {
        if (j.get("ev").asString() == "autoDegrade") break;
        if (j.get("ev").asString() == "stats") lags.push_back(j.get("laggedLastSec").asInt64(0));
    }
    ASSERT_GE(lags.size(), 3u);
    for (size_t i = lags.size() - 3; i < lags.size(); ++i) EXPECT_GE(lags[i], 2);
    EXPECT_TRUE(lags.size() < 4 || lags[lags.size() - 4] < 2);  // not one report later than needed

    // Later reports carry the new target; lag goes on, no second event.
    for (int i = 0; i < 3; ++i) {
        engine.send(Json::parse(R"({"cmd":"debug.stall","thread":"render","ms":400})"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    auto after = engine.waitForEvent("stats", 3000);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->get("previewTarget").asInt(0), 10);
    EXPECT_TRUE(after->get("autoDegraded").asBool(false));
    EXPECT_EQ(countEvents(engine, "autoDegrade"), 1u);
}

}  // namespace
