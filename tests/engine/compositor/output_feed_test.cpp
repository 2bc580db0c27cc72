// Deletion of ended outputs and stream reconnection, on fake times with a
// fake stream start (no encoder child is involved).
#include "compositor/output_feed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Ticks per second of the fake clock. A frame is kFreq / 30 = 333333 ticks after integer division,
// so 90 frames make 29999970 ticks, just short of 3 s, and a 3 s wait ends on the 91st frame.
constexpr int64_t kFreq = 10000000;

// Drives reapOutputs with a clock moved by hand and records what comes back through its two
// callbacks. The stream and retry state lives in globals, so two Harness objects must not overlap:
// constructing the second would wipe the stream of the first. A test arms a stream, ends it with
// drop(), advances time with step() or run(), then reads `starts` and `events`.
struct Harness {
    std::vector<Json> events;
    std::vector<int64_t> starts;  // times of the start calls
    bool startSucceeds = true;
    int64_t now = 100 * kFreq;

    Harness() { reset(); }
    ~Harness() { reset(); }
    // Needed at both ends of a test because the globals outlive it: leftover settings or a
    // leftover retry time could start an attempt in the next one.
    static void reset() {
        recordOutput.reset();
        streamOutput.reset();
        lastStreamStart = Json();
        streamRetryCount = 0;
        streamRetryAt = 0;
    }
    void armStream() {
        lastStreamStart = Json::object().set("cmd", "stream.start").set("url", "rtmp://127.0.0.1/live");
        streamRetryCount = 0;
        streamRetryAt = 0;
        runningStream();
    }
    static void runningStream() {
        streamOutput = std::make_unique<Output>("stream");
        streamOutput->running = true;
        streamOutput->state = 2;
    }
    // Needs an existing streamOutput and changes just its flags; the object stays until a later
    // step() deals with it. State 4 is an ending that leads to a reconnect, 0 one that does not,
    // and 3 is still stopping.
    static void drop(int state = 4) {
        streamOutput->running = false;
        streamOutput->state = state;
    }
    void step() {
        reapOutputs(
            now, kFreq,
            [this](const Json& settings) {
                EXPECT_EQ(settings.get("url").asString(), "rtmp://127.0.0.1/live");
                starts.push_back(now);
                // Replaces streamOutput while reapOutputs is still running, so that function
                // cannot rely on the pointer staying the same across this call.
                if (startSucceeds) runningStream();
                return startSucceeds;
            },
            [this](const Json& ev) { events.push_back(ev); });
    }
    // Runs frames of 1/30 s until `seconds` have passed.
    void run(double seconds) {
        int frames = static_cast<int>(seconds * 30);
        for (int i = 0; i < frames; ++i) {
            now += kFreq / 30;
            step();
        }
    }
    std::vector<std::string> states() const {
        std::vector<std::string> out;
        for (const Json& e : events) {
            std::string s = e.get("state").asString();
            if (s == "reconnecting") s += std::to_string(e.get("attempt").asInt(0));
            out.push_back(s);
        }
        return out;
    }
};

TEST(StreamReconnect, FiveAttemptsThreeSecondsApartThenGiveUp) {
    Harness h;
    h.armStream();
    h.step();
    EXPECT_TRUE(h.events.empty());
    for (int attempt = 1; attempt <= 5; ++attempt) {
        Harness::drop();
        // The drop is noticed in the first frame of the next run(), so the wait counts from that
        // frame. run(2.9) is 87 frames, 86 of them after the notice; the 6 frames of run(0.2) then
        // include the 91st, where the attempt is due.
        int64_t droppedAt = h.now + kFreq / 30;
        h.run(2.9);
        ASSERT_EQ(h.starts.size(), static_cast<size_t>(attempt - 1)) << "no attempt before 3 s";
        h.run(0.2);
        ASSERT_EQ(h.starts.size(), static_cast<size_t>(attempt));
        EXPECT_GE(h.starts.back() - droppedAt, 3 * kFreq);
        EXPECT_LT(h.starts.back() - droppedAt, 3 * kFreq + kFreq / 15);
    }
    Harness::drop();
    // More than three times the retry delay, so a sixth attempt would show up in `starts`.
    h.run(10);
    EXPECT_EQ(h.starts.size(), 5u);
    EXPECT_EQ(h.states(), (std::vector<std::string>{"reconnecting1", "reconnecting2", "reconnecting3", "reconnecting4",
                                                    "reconnecting5", "error"}));
    EXPECT_EQ(h.events.back().get("message").asString(), kStreamGiveUpMessage);
    EXPECT_TRUE(lastStreamStart.isNull());
    EXPECT_EQ(streamRetryCount, 0);
    EXPECT_FALSE(streamOutput);
}

TEST(StreamReconnect, AnAttemptThatFailsAtOnceDoesNotEndTheSeries) {
    Harness h;
    h.armStream();
    h.startSucceeds = false;
    Harness::drop();
    h.run(20);
    // Every attempt fails without an output: still five attempts, 3 s apart.
    ASSERT_EQ(h.starts.size(), 5u);
    for (size_t i = 1; i < h.starts.size(); ++i) {
        EXPECT_GE(h.starts[i] - h.starts[i - 1], 3 * kFreq);
        EXPECT_LT(h.starts[i] - h.starts[i - 1], 3 * kFreq + kFreq / 15);
    }
    EXPECT_EQ(h.states().back(), "error");
    EXPECT_EQ(h.states().size(), 6u);
}

TEST(StreamReconnect, LiveResetsTheCount) {
    Harness h;
    h.armStream();
    Harness::drop();
    h.run(3.1);
    Harness::drop();
    h.run(3.1);
    ASSERT_EQ(streamRetryCount, 2);
    streamOutput->live = true;
    h.step();
    EXPECT_EQ(streamRetryCount, 0);
    // The next drop starts a fresh series of five.
    Harness::drop();
    h.step();
    EXPECT_EQ(h.states().back(), "reconnecting1");
}

TEST(StreamReconnect, StreamStopWinsOverAScheduledAttempt) {
    for (bool clearRetryAt : {true, false}) {
        Harness h;
        h.armStream();
        Harness::drop();
        h.step();
        ASSERT_NE(streamRetryAt, 0);
        // What "stream.stop" does; even if only the settings are forgotten,
        // the due attempt must not start.
        lastStreamStart = Json();
        if (clearRetryAt) streamRetryAt = 0;
        h.run(5);
        EXPECT_TRUE(h.starts.empty()) << clearRetryAt;
        EXPECT_FALSE(streamOutput);
    }
}

TEST(StreamReconnect, EndedOutputsAreDeletedAndUserStopsDoNotReconnect) {
    Harness h;
    h.armStream();
    Harness::drop(0);  // stopped by the user
    // Longer than the 3 s delay, so a reconnect scheduled by mistake would have fired by now.
    h.run(5);
    EXPECT_FALSE(streamOutput);
    EXPECT_TRUE(h.starts.empty());
    EXPECT_TRUE(h.events.empty());

    struct Case {
        bool running;
        int state;
        bool kept;
    };
    for (Case c : {Case{true, 2, true}, Case{false, 1, true}, Case{false, 3, true}, Case{false, 0, false},
                   Case{false, 4, false}}) {
        recordOutput = std::make_unique<Output>("record");
        recordOutput->running = c.running;
        recordOutput->state = c.state;
        h.step();
        EXPECT_EQ(static_cast<bool>(recordOutput), c.kept) << c.state;
    }
    // A stream still stopping (state 3) is kept until it ends.
    Harness::runningStream();
    Harness::drop(3);
    h.step();
    EXPECT_TRUE(streamOutput);
}

}  // namespace
