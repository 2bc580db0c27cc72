// Deletion of ended outputs and stream reconnection, on fake times with a
// fake stream start (no encoder child is involved).
#include "outputs/outputs.h"
#include "support/fake_services.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Clock ticks per second. One frame is kFreq / 30 = 333333 ticks with the remainder dropped, so 90
// frames make 29999970 ticks, just short of 3 s, and a wait of 3 s ends on the 91st.
constexpr int64_t kFreq = 10000000;

// Drives one Outputs by hand. The sinks are declared before it because it is built from them, and
// the start callback captures this, so a Harness must stay where it was made.
struct Harness {
    CollectingEvents sent;
    RecordingAudio audio;
    Outputs outputs{sent, audio};
    std::vector<Json> events;
    std::vector<int64_t> starts;  // times of the start calls
    bool startSucceeds = true;
    int64_t now = 100 * kFreq;

    Harness() {
        // Stands in for a real start: it notes the time, and only a success puts a running output
        // in the stream slot. A failure leaves the slot as it was, which is how a start that fails
        // at once looks to reap().
        outputs.startStreamAttempt = [this](const OutputSettings& settings, const OutputFormat&) {
            EXPECT_EQ(settings.urls, std::vector<std::string>{"rtmp://127.0.0.1/live"});
            starts.push_back(now);
            if (startSucceeds) runningStream();
            return startSucceeds;
        };
    }
    // An output without a child, moved to `state` by its own transitions.
    std::unique_ptr<Output> made(const char* name, OutputState state) {
        auto o = std::make_unique<Output>(name, sent, audio);
        moveTo(*o, state);
        return o;
    }
    // Walks the lifecycle through its real steps, since a state cannot be set directly: start()
    // gives Starting, connect() gives Running, and end(true) or end(false) gives StoppedByUser or
    // Ended. It returns void because ASSERT_EQ needs that.
    static void moveTo(Output& o, OutputState state) {
        OutputLifecycle& life = o.lifecycle;
        if (state == OutputState::Idle) return;
        life.start();
        if (state == OutputState::Starting) return;
        life.connect();
        if (state == OutputState::Stopping) life.askStop();
        if (state == OutputState::StoppedByUser || state == OutputState::Ended) life.end(state == OutputState::StoppedByUser);
        ASSERT_EQ(o.state(), state);
    }
    // Puts the outputs where an accepted "stream.start" would leave them: the settings to repeat
    // are kept, no attempt is counted or due, and a stream runs.
    void armStream() {
        Result<OutputSettings> settings =
            parseOutputSettings(Json::object().set("cmd", "stream.start").set("url", "rtmp://127.0.0.1/live"), true);
        ASSERT_TRUE(settings);
        outputs.reconnect = {*settings, 0, 0};
        runningStream();
    }
    void runningStream() { outputs.stream = made("stream", OutputState::Running); }
    // Needs a stream in the slot. It only changes the state; deletion and scheduling wait for the
    // next step().
    void drop(OutputState state = OutputState::Ended) {
        if (state == OutputState::Stopping) {
            outputs.stream->lifecycle.askStop();
        } else {
            outputs.stream->lifecycle.end(state == OutputState::StoppedByUser);
        }
        ASSERT_EQ(outputs.stream->state(), state);
    }
    void step() {
        outputs.reap(now, kFreq, OutputFormat{});
        // The whole list is fetched again each time, so states() tells the story since the Harness
        // was made, not since the last step.
        events = sent.named("stream.state");
    }
    // Runs frames of 1/30 s until `seconds` have passed.
    void run(double seconds) {
        // The cast cuts part frames off: 2.9 s gives 87 frames and 0.2 s gives 6.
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
        h.drop();
        // The first reap() after the drop comes one frame later, so the 3 s count from that frame.
        // The 87 frames of run(2.9) end 86 frames after it, too early for an attempt.
        int64_t droppedAt = h.now + kFreq / 30;
        h.run(2.9);
        ASSERT_EQ(h.starts.size(), static_cast<size_t>(attempt - 1)) << "no attempt before 3 s";
        h.run(0.2);
        ASSERT_EQ(h.starts.size(), static_cast<size_t>(attempt));
        EXPECT_GE(h.starts.back() - droppedAt, 3 * kFreq);
        // Two frames of slack, because an attempt can only start on a frame.
        EXPECT_LT(h.starts.back() - droppedAt, 3 * kFreq + kFreq / 15);
    }
    h.drop();
    h.run(10);
    EXPECT_EQ(h.starts.size(), 5u);
    EXPECT_EQ(h.states(), (std::vector<std::string>{"reconnecting1", "reconnecting2", "reconnecting3", "reconnecting4",
                                                    "reconnecting5", "error"}));
    EXPECT_EQ(h.events.back().get("message").asString(), kStreamGiveUpMessage);
    EXPECT_FALSE(h.outputs.reconnect.lastStart);
    EXPECT_EQ(h.outputs.reconnect.count, 0);
    EXPECT_FALSE(h.outputs.stream);
}

TEST(StreamReconnect, AnAttemptThatFailsAtOnceDoesNotEndTheSeries) {
    Harness h;
    h.armStream();
    h.startSucceeds = false;
    h.drop();
    // Five waits of 3 s take a little over 15 s, so 20 s would also show a sixth attempt.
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
    h.drop();
    h.run(3.1);
    h.drop();
    h.run(3.1);
    // Both attempts gave a running output, yet the count stands at 2: a start that succeeds does
    // not reset it, only going live does.
    ASSERT_EQ(h.outputs.reconnect.count, 2);
    h.outputs.stream->live = true;
    h.step();
    EXPECT_EQ(h.outputs.reconnect.count, 0);
    // The next drop starts a fresh series of five.
    h.drop();
    h.step();
    EXPECT_EQ(h.states().back(), "reconnecting1");
}

TEST(StreamReconnect, StreamStopWinsOverAScheduledAttempt) {
    for (bool clearRetryAt : {true, false}) {
        Harness h;
        h.armStream();
        h.drop();
        h.step();
        // Without a due attempt here, the empty list of starts below would prove nothing.
        ASSERT_NE(h.outputs.reconnect.at, 0);
        // What "stream.stop" does; even if only the settings are forgotten,
        // the due attempt must not start.
        h.outputs.reconnect.lastStart.reset();
        if (clearRetryAt) h.outputs.reconnect.at = 0;
        h.run(5);
        EXPECT_TRUE(h.starts.empty()) << clearRetryAt;
        EXPECT_FALSE(h.outputs.stream);
    }
}

TEST(StreamReconnect, EndedOutputsAreDeletedAndUserStopsDoNotReconnect) {
    Harness h;
    h.armStream();
    h.drop(OutputState::StoppedByUser);  // stopped by the user
    h.run(5);
    EXPECT_FALSE(h.outputs.stream);
    EXPECT_TRUE(h.starts.empty());
    EXPECT_TRUE(h.events.empty());

    struct Case {
        OutputState state;
        bool kept;
    };
    // An Idle output is deleted like an ended one; only Starting, Running and Stopping keep the
    // slot filled.
    for (Case c : {Case{OutputState::Running, true}, Case{OutputState::Starting, true},
                   Case{OutputState::Stopping, true}, Case{OutputState::StoppedByUser, false},
                   Case{OutputState::Ended, false}, Case{OutputState::Idle, false}}) {
        h.outputs.record = h.made("record", c.state);
        h.step();
        EXPECT_EQ(static_cast<bool>(h.outputs.record), c.kept) << statsNumber(c.state);
    }
    // A stream still stopping is kept until it ends.
    h.runningStream();
    h.drop(OutputState::Stopping);
    h.step();
    EXPECT_TRUE(h.outputs.stream);
}

}  // namespace
