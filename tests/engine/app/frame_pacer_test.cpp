// Frame pacing and the per-frame command intake on a fake clock.
#include "app/frame_pacer.h"
#include "core/command_queue.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Time moves only when the pacer sleeps (to the deadline, plus an optional
// overshoot) or when the test says so. Hooks run inside a sleep, where the
// reading thread would queue commands.
class FakeClock final : public Clock {
public:
    int64_t t = 5000000;
    int64_t overshoot = 0;
    std::vector<int64_t> sleeps;
    std::function<void()> duringSleep;
    int64_t now() override { return t; }
    void sleepUntil(int64_t ticks) override {
        sleeps.push_back(ticks);
        if (duringSleep) duringSleep();
        if (ticks > t) t = ticks + overshoot;
    }
    std::vector<int64_t> looseSleeps;
    void sleepUntilLoose(int64_t ticks) override {
        looseSleeps.push_back(ticks);
        if (ticks > t) t = ticks + overshoot;
    }
};

// Without a reader of the frame the wait is loose (no spin), on the same
// slots; a late loose wake still skips and counts whole slots.
TEST(FramePacer, LooseWaitsKeepTheSlotsAndTheirAccounting) {
    FakeClock clock;
    FramePacer pacer(clock);
    pacer.restart(30);
    const int64_t start = clock.t;
    const bool precise[] = {true, false, false, true, false};
    for (int i = 0; i < 5; ++i) {
        FramePacer::Slot s = pacer.waitForSlot(precise[i]);
        EXPECT_EQ(s.due, pacer.dueOf(i));
        pacer.frameDone();
    }
    // Slot 0 is due at once: no sleep at all.
    EXPECT_EQ(clock.sleeps, (std::vector<int64_t>{pacer.dueOf(3)}));
    EXPECT_EQ(clock.looseSleeps, (std::vector<int64_t>{pacer.dueOf(1), pacer.dueOf(2), pacer.dueOf(4)}));
    clock.overshoot = 700000;  // 70 ms: two whole slots
    FramePacer::Slot s = pacer.waitForSlot(false);
    EXPECT_EQ(s.late, 2);
    EXPECT_EQ(s.due - start, pacer.dueOf(7) - start);
    EXPECT_EQ(pacer.laggedTotal(), 2);
}

TEST(FramePacer, DueTimesComeFromTheFrameIndex) {
    FakeClock clock;
    FramePacer pacer(clock);
    pacer.restart(30);
    const int64_t start = clock.t;
    const int64_t want[] = {0, 333333, 666666, 1000000, 1333333, 1666666, 2000000};
    for (int64_t offset : want) {
        FramePacer::Slot s = pacer.waitForSlot();
        EXPECT_EQ(s.due - start, offset);
        EXPECT_EQ(s.late, 0);
        EXPECT_EQ(s.start, s.due);  // slept exactly to the deadline
        pacer.frameDone();
    }
    // Small overshoots of the sleep never accumulate: the next due time is
    // still computed from the index.
    clock.overshoot = 20000;  // 2 ms
    for (int i = 0; i < 30; ++i) {
        FramePacer::Slot s = pacer.waitForSlot();
        EXPECT_EQ(s.due, pacer.dueOf(pacer.index()));
        EXPECT_EQ(s.late, 0);
        pacer.frameDone();
    }
    EXPECT_EQ(pacer.dueOf(60) - start, 20000000);
    EXPECT_EQ(pacer.laggedTotal(), 0);
}

TEST(FramePacer, LateFramesSkipWholeSlotsAndCountThem) {
    FakeClock clock;
    FramePacer pacer(clock);
    pacer.restart(30);
    const int64_t start = clock.t;
    pacer.waitForSlot();
    pacer.frameDone();
    // The frame of slot 1 starts 2.5 intervals after its due time.
    clock.t = start + 333333 + 833333;
    FramePacer::Slot s = pacer.waitForSlot();
    EXPECT_EQ(s.late, 2);
    EXPECT_EQ(pacer.index(), 3);
    EXPECT_EQ(s.due - start, 1000000);
    EXPECT_EQ(pacer.laggedTotal(), 2);
    pacer.frameDone();
    s = pacer.waitForSlot();  // back on time: slot 4
    EXPECT_EQ(s.late, 0);
    EXPECT_EQ(s.due - start, 1333333);
    // Just under one interval late is on time.
    pacer.frameDone();
    clock.t = start + 1666666 + 333332;
    s = pacer.waitForSlot();
    EXPECT_EQ(s.late, 0);
    EXPECT_EQ(pacer.laggedTotal(), 2);
}

TEST(FramePacer, RateChangeRestartsWithoutCatchUp) {
    FakeClock clock;
    FramePacer pacer(clock);
    pacer.restart(30);
    for (int i = 0; i < 10; ++i) {
        pacer.waitForSlot();
        pacer.frameDone();
    }
    clock.t += 50000000;  // 5 s pass
    pacer.restart(60);
    const int64_t start = clock.t;
    FramePacer::Slot s = pacer.waitForSlot();
    EXPECT_EQ(s.due, start);
    EXPECT_EQ(s.late, 0);
    pacer.frameDone();
    s = pacer.waitForSlot();
    EXPECT_EQ(s.due - start, 166666);
    EXPECT_EQ(pacer.laggedTotal(), 0);
}

TEST(FramePacer, CommandsRunOncePerFrameInArrivalOrder) {
    CommandQueue commands;
    FakeClock clock;
    FramePacer pacer(clock);
    pacer.restart(30);
    int frame = 0;
    int sent = 0;
    std::vector<std::pair<int, int>> ran;  // (frame, n)
    std::function<void(int)> queue;
    // A command queued while this frame runs its commands waits for the
    // next frame.
    const CommandDef def{"t", RunsOn::Render, [&](const Json& cmd) {
                             ran.emplace_back(frame, cmd.get("n").asInt(-1));
                             if (cmd.get("n").asInt(-1) == 1) queue(1);
                         }};
    queue = [&](int n) {
        for (int i = 0; i < n; ++i) commands.push(&def, Json::object().set("cmd", "t").set("n", sent++));
    };
    // Three commands arrive while the pacer waits for each slot.
    clock.duringSleep = [&] { queue(3); };
    for (frame = 0; frame < 4; ++frame) {
        pacer.waitForSlot();
        commands.runAll();
        pacer.frameDone();
    }
    // Frame 0 is due at once (no sleep): nothing queued yet.
    std::vector<std::pair<int, int>> want = {{1, 0}, {1, 1}, {1, 2}, {2, 3}, {2, 4}, {2, 5}, {2, 6},
                                             {3, 7}, {3, 8}, {3, 9}};
    EXPECT_EQ(ran, want);
}

}  // namespace
