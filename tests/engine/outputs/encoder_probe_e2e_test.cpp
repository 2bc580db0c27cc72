// The encoder probe seen from outside: the "encoders" event at start-up and
// the "encoders.probe" reply, with and without ffmpeg.
#include "libs/common/clock.h"
#include "support/engine_process.h"

#include <gtest/gtest.h>

namespace {

void expectFiveInOrder(const Json& list, bool ffmpegPresent) {
    const char* ids[] = {"h264_nvenc", "h264_qsv", "h264_amf", "h264_mf", "libx264"};
    // An ASSERT leaves only this helper, not the calling test, but it keeps the loop from indexing
    // past a short list.
    ASSERT_EQ(list.size(), 5u) << list.dump();
    for (size_t i = 0; i < 5; ++i) {
        const Json& e = list.items()[i];
        EXPECT_EQ(e.get("id").asString(""), ids[i]);
        EXPECT_FALSE(e.get("label").asString("").empty());
        // Indices 0 to 3 are the hardware encoders and 4 is libx264. A missing "hardware" field
        // reads as false, so it fails for the first four.
        EXPECT_EQ(e.get("hardware").asBool(false), i < 4);
        EXPECT_TRUE(e.get("probeMs").isNumber());
        // No hardware encoder exists on this machine; x264 works wherever
        // ffmpeg does.
        EXPECT_EQ(e.get("available").asBool(true), ffmpegPresent && i == 4) << e.dump();
    }
}

}  // namespace

TEST(EncoderProbeE2E, FiveEncodersInOrderAndX264Works) {
    EngineProcess engine;
    Json ready = engine.startReady();
    ASSERT_FALSE(ready.isNull());
    // The start-up list arrives without being asked for; the reply to the later request must pass
    // the same checks.
    auto ev = engine.waitForEvent("encoders", 60000);
    ASSERT_TRUE(ev);
    expectFiveInOrder(ev->get("list"), true);
    auto reply = engine.request(Json::object().set("cmd", "encoders.probe"), 60000);
    ASSERT_TRUE(reply);
    expectFiveInOrder(reply->get("list"), true);
}

TEST(EncoderProbeE2E, WithoutFfmpegEverythingIsUnavailableAtOnce) {
    EngineProcess engine;
    EngineProcess::Options o;
    o.env = {"PATH=/nonexistent"};
    // Taken before the engine starts, so the ten-second bound below covers start-up and probing
    // together, though the wait itself would allow 20 seconds.
    int64_t start = monotonicTicks();
    Json ready = engine.startReady(o);
    ASSERT_FALSE(ready.isNull());
    // With nothing found in the search path, the engine reports the bare program name and not an
    // empty string.
    EXPECT_EQ(ready.get("ffmpeg").asString(""), "ffmpeg");
    auto ev = engine.waitForEvent("encoders", 20000);
    ASSERT_TRUE(ev);
    EXPECT_LT(monotonicTicks() - start, 10 * ticksPerSecond());
    expectFiveInOrder(ev->get("list"), false);
    // A missing "probeMs" reads as 1e9 and fails the bound instead of passing as zero.
    for (const Json& e : ev->get("list").items()) EXPECT_LT(e.get("probeMs").asNumber(1e9), 1000);

    // A recording cannot start either, and says why.
    engine.send(Json::object().set("cmd", "record.start").set("path", "/tmp/never-written.mp4"));
    // Matches a "record.state" of whatever state, so a "recording" reported ahead of the error
    // would be caught by the check below.
    auto err = engine.waitFor([](const Json& j) { return j.get("ev").asString("") == "record.state"; }, 10000);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->get("state").asString(""), "error");
    EXPECT_EQ(err->get("message").asString(""), "تعذر تشغيل ffmpeg. تأكد من وجود ffmpeg.exe بجانب التطبيق.");
}
