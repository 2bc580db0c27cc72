// The reconnection of a stream on a fake clock: real outputs whose ffmpeg
// fails at once (the NVIDIA device is absent here), driven by the render
// loop's once-a-frame step with made-up times.
#include "outputs/outputs.h"
#include "support/fake_services.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

namespace {

// One second in the clock's ticks of 100 ns, the unit in which reap() takes its times here.
constexpr int64_t kSecond = 10'000'000;

// Drives Outputs directly, without an engine process or a render loop. Time for the retry logic
// moves only when a test calls step(), but the ffmpeg processes are real and need real time to
// fail.
class StreamReconnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings = Json::object()
                       .set("cmd", "stream.start")
                       .set("encoder", "h264_nvenc")
                       .set("nvenc", "ffmpeg")
                       .set("url", "rtmp://127.0.0.1:9/live/reconnectkey");
        // The first attempt starts here, so each test begins with an ffmpeg that is about to fail.
        outputs.startStreaming(settings, OutputFormat{});
    }
    void TearDown() override { outputs.stopStreaming(); }

    // Waits (really) until the current attempt's ffmpeg has ended.
    void waitEnded() {
        // A failed ASSERT returns from this helper only; the test itself carries on with its next
        // statement.
        ASSERT_TRUE(streamOutput);
        // Allows up to 400 * 50 ms = 20 s of wall time. The fake clock does not move meanwhile, so
        // the wait has no effect on the schedule.
        for (int i = 0; i < 400 && streamOutput->running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_FALSE(streamOutput->running());
        ASSERT_EQ(streamOutput->state(), OutputState::Ended);
    }

    // Stands in for one frame of the render loop, then refreshes `events`, so the checks after a
    // step see what that step sent.
    void step(int64_t now) {
        outputs.reap(now, kSecond, OutputFormat{});
        events = sent.named("stream.state");
    }

    // Declared before `outputs`, which is built from references to these two and so must be
    // destroyed before them.
    CollectingEvents sent;
    RecordingAudio audio;
    Outputs outputs{sent, audio};
    // A reference, not a copy: it follows each attempt as Outputs replaces or clears the pointer.
    // Null means no attempt is running.
    std::unique_ptr<Output>& streamOutput = outputs.stream;
    Json settings;
    std::vector<Json> events;
};

}  // namespace

TEST_F(StreamReconnectTest, FiveAttemptsThreeSecondsApartThenGiveUp) {
    int64_t t = 1000 * kSecond;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        waitEnded();
        step(t);
        ASSERT_FALSE(streamOutput);
        EXPECT_EQ(outputs.reconnect.count, attempt);
        EXPECT_EQ(outputs.reconnect.at, t + 3 * kSecond);
        ASSERT_EQ(events.back().get("state").asString(""), "reconnecting");
        EXPECT_EQ(events.back().get("attempt").asInt(0), attempt);
        // One tick short of the due time must start nothing, while the step three ticks-seconds
        // after the failure must, which pins the boundary exactly.
        step(t + 3 * kSecond - 1);
        EXPECT_FALSE(streamOutput) << "attempt " << attempt << " started early";
        t += 3 * kSecond;
        step(t);
        ASSERT_TRUE(streamOutput) << "attempt " << attempt << " did not start";
        // Zero stands for nothing scheduled, so the time must be cleared once the attempt has
        // started.
        EXPECT_EQ(outputs.reconnect.at, 0);
    }
    // The fifth retry has now failed as well. No further one is planned: the saved settings are
    // dropped, the count returns to zero and the user gets an error.
    waitEnded();
    step(t);
    EXPECT_FALSE(streamOutput);
    EXPECT_FALSE(outputs.reconnect.lastStart);
    EXPECT_EQ(outputs.reconnect.count, 0);
    EXPECT_EQ(events.back().get("state").asString(""), "error");
    step(t + 10 * kSecond);
    EXPECT_FALSE(streamOutput);
}

TEST_F(StreamReconnectTest, AnAttemptThatCannotStartDoesNotEndTheOthers) {
    int64_t t = 50 * kSecond;
    waitEnded();
    step(t);
    ASSERT_EQ(outputs.reconnect.count, 1);
    // Copied before setenv, which may invalidate the pointer getenv returned.
    std::string path = std::getenv("PATH");
    setenv("PATH", "/nonexistent", 1);  // no ffmpeg: the attempt fails at once
    step(t + 3 * kSecond);
    setenv("PATH", path.c_str(), 1);
    EXPECT_FALSE(streamOutput);
    EXPECT_TRUE(outputs.reconnect.lastStart);
    EXPECT_EQ(outputs.reconnect.count, 2);
    // The failed start at t + 3 s counts as attempt two and puts the next one 3 s later, at t + 6
    // s. The saved settings must survive for it.
    EXPECT_EQ(outputs.reconnect.at, t + 6 * kSecond);
    step(t + 6 * kSecond);
    EXPECT_TRUE(streamOutput) << "the third attempt must still come";
}

TEST_F(StreamReconnectTest, StopWinsOverAScheduledAttempt) {
    waitEnded();
    step(kSecond);
    ASSERT_EQ(outputs.reconnect.count, 1);
    outputs.stopStreaming();
    // Far beyond the due time of kSecond + 3 s, so a schedule that had outlived the stop would
    // show up here.
    step(100 * kSecond);
    EXPECT_FALSE(streamOutput);
    EXPECT_EQ(outputs.reconnect.at, 0);
}
