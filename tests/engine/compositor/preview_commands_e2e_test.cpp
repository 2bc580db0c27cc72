// The preview's commands through the real engine, before any window
// exists: they answer nothing, change nothing visible, and the rate they
// store is the one "stats" reports.
#include "support/engine_process.h"

#include <gtest/gtest.h>

namespace {

TEST(PreviewCommandsE2E, RateIsStoredAndNothingIsPresentedWithoutAWindow) {
    EngineProcess engine;
    ASSERT_TRUE(engine.startReady().isObject());
    ASSERT_TRUE(engine.request(Json::parse(R"({"cmd":"scene.set","sources":[
        {"id":"a","type":"color","rect":{"x":0,"y":0,"w":640,"h":360},"config":{"color":"#ff0000"}}]})")));
    engine.send(Json::parse(R"({"cmd":"preview.config","fps":99,"id":"c1"})"));
    engine.send(Json::parse(R"({"cmd":"preview.rect","x":0,"y":0,"w":0,"h":0,"id":"c2"})"));
    engine.send(Json::parse(R"({"cmd":"source.select","id":"a"})"));
    engine.send(Json::parse(R"({"cmd":"source.rect","id":"a","rect":{"x":1,"y":2,"w":3,"h":4}})"));
    // Two reports later every command above has run (they run at the start
    // of the next frame).
    ASSERT_TRUE(engine.waitForEvent("stats", 5000));
    auto stats = engine.waitForEvent("stats", 5000);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->get("previewTarget").asInt(0), 60);
    EXPECT_EQ(stats->get("previewFps").asInt(-1), 0);  // no window: nothing presented

    engine.send(Json::parse(R"({"cmd":"preview.config","fps":-4})"));
    ASSERT_TRUE(engine.waitForEvent("stats", 5000));
    stats = engine.waitForEvent("stats", 5000);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->get("previewTarget").asInt(-1), 0);

    // None of them replied or sent an event of its own.
    for (const Json& j : engine.history()) {
        const std::string ev = j.get("ev").asString();
        EXPECT_TRUE(ev != "reply" || j.get("cmd").asString() == "scene.set") << j.dump();
        EXPECT_NE(ev, "source.selected");
        EXPECT_NE(ev, "source.transform");
    }
}

}  // namespace
