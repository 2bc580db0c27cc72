// The states of an output and the one way between them.
#include "outputs/output_lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using S = OutputState;

// A clean and a dirty end are separate steps because end() takes a flag that picks the final
// state: from Stopping, end(true) gives StoppedByUser and end(false) gives Ended.
enum class Step { Start, Connect, AskStop, EndClean, EndDirty };

const char* name(Step t) {
    switch (t) {
    case Step::Start: return "start";
    case Step::Connect: return "connect";
    case Step::AskStop: return "askStop";
    case Step::EndClean: return "end(clean)";
    case Step::EndDirty: return "end";
    }
    // Reached only by a value outside the enum. Without a default label, compilers that check
    // switches can point out a step added later but not named here.
    return "?";
}

// Passes on the lifecycle's own answer, which the transition table reads as "this step changed the
// state".
bool apply(OutputLifecycle& life, Step t) {
    switch (t) {
    case Step::Start: return life.start();
    case Step::Connect: return life.connect();
    case Step::AskStop: return life.askStop();
    case Step::EndClean: return life.end(true);
    case Step::EndDirty: return life.end(false);
    }
    return false;
}

// A lifecycle brought to `state` the way an output gets there.
void reach(OutputLifecycle& life, S state) {
    // Needs a freshly built lifecycle: from any later state the first start() would be refused.
    // Idle has an empty path, so nothing is applied and only the final state check runs.
    const std::vector<Step> path = [&]() -> std::vector<Step> {
        switch (state) {
        case S::Idle: return {};
        case S::Starting: return {Step::Start};
        case S::Running: return {Step::Start, Step::Connect};
        case S::Stopping: return {Step::Start, Step::Connect, Step::AskStop};
        case S::StoppedByUser: return {Step::Start, Step::Connect, Step::AskStop, Step::EndClean};
        case S::Ended: return {Step::Start, Step::EndDirty};
        }
        return {};
    }();
    // A fatal assertion leaves only this helper, not the test that called it, so after a failure
    // here the caller still runs its own checks on a lifecycle in the wrong state.
    for (Step t : path) ASSERT_TRUE(apply(life, t)) << name(t);
    ASSERT_EQ(life.state(), state);
}

}  // namespace

TEST(OutputLifecycleTest, EveryTransitionFromEveryState) {
    struct Case {
        S from;
        Step step;
        S to;  // == from: refused
    };
    // For example, {Starting, AskStop, Stopping} applies start(), then expects askStop() to return
    // true and leave Stopping. {Running, Connect, Running} expects a second connect() to return
    // false and change nothing.
    const Case cases[] = {
        {S::Idle, Step::Start, S::Starting},          {S::Idle, Step::Connect, S::Idle},
        {S::Idle, Step::AskStop, S::Idle},            {S::Idle, Step::EndDirty, S::Idle},
        {S::Starting, Step::Start, S::Starting},      {S::Starting, Step::Connect, S::Running},
        {S::Starting, Step::AskStop, S::Stopping},    {S::Starting, Step::EndDirty, S::Ended},
        {S::Starting, Step::EndClean, S::StoppedByUser},
        {S::Running, Step::Start, S::Running},        {S::Running, Step::Connect, S::Running},
        {S::Running, Step::AskStop, S::Stopping},     {S::Running, Step::EndDirty, S::Ended},
        // A stop asked before the inputs opened: they open, it stays a stop.
        {S::Stopping, Step::Connect, S::Stopping},    {S::Stopping, Step::AskStop, S::Stopping},
        {S::Stopping, Step::EndClean, S::StoppedByUser}, {S::Stopping, Step::EndDirty, S::Ended},
        // The end is final.
        {S::StoppedByUser, Step::Start, S::StoppedByUser}, {S::StoppedByUser, Step::AskStop, S::StoppedByUser},
        {S::StoppedByUser, Step::EndDirty, S::StoppedByUser}, {S::Ended, Step::Start, S::Ended},
        {S::Ended, Step::Connect, S::Ended},          {S::Ended, Step::AskStop, S::Ended},
        {S::Ended, Step::EndClean, S::Ended},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(statsNumber(c.from)) + " " + name(c.step));
        OutputLifecycle life;
        reach(life, c.from);
        // The return value and the state are checked separately, so a step that reports a refusal
        // but still moves the state fails, as does one that claims a change it did not make.
        EXPECT_EQ(apply(life, c.step), c.to != c.from);
        EXPECT_EQ(life.state(), c.to);
    }
}

TEST(OutputLifecycleTest, WhatEachStateMeansToTheThreadsAndToStats) {
    struct Case {
        S state;
        bool running, acceptsInput, stopAsked;
        int stats;
    };
    // Stopping still counts as running although it takes no more input. Idle and StoppedByUser
    // share the number 0, so stats cannot tell an output never started from one the user stopped.
    const Case cases[] = {
        {S::Idle, false, false, false, 0},    {S::Starting, true, true, false, 1},
        {S::Running, true, true, false, 2},   {S::Stopping, true, false, true, 3},
        {S::StoppedByUser, false, false, false, 0}, {S::Ended, false, false, false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stats);
        for (bool aborted : {false, true}) {
            OutputLifecycle life;
            reach(life, c.state);
            // Comes after reach(), so the state is already in place. Running then keeps running()
            // true while acceptsInput() turns false.
            if (aborted) life.abort();
            EXPECT_EQ(life.running(), c.running) << aborted;  // the abort leaves the state alone
            EXPECT_EQ(life.acceptsInput(), c.acceptsInput && !aborted) << aborted;
            EXPECT_EQ(life.inputClosed(), !life.acceptsInput());
            EXPECT_EQ(life.stopAsked(), c.stopAsked);
            EXPECT_EQ(life.abortFlag().load(), aborted);
            EXPECT_EQ(statsNumber(life.state()), c.stats);
        }
    }
}

TEST(OutputLifecycleTest, AStopAndTheEndRacingLeaveOneStory) {
    // The render thread's stop against the watcher's end of a child that
    // died at the same moment: either the stop came first (then the end is
    // the stop's), or the end did (then the stop is refused, and no
    // "stopping" may follow the final event).
    for (int i = 0; i < 2000; ++i) {
        OutputLifecycle life;
        reach(life, S::Running);
        // Both threads spin on this flag so that their calls are released together; otherwise the
        // thread created first would usually finish before the other began.
        std::atomic<bool> go{false};
        // Plain bools suffice: each is written by one thread and read only after both joins.
        bool stopped = false, ended = false;
        std::thread stopper([&] {
            while (!go.load()) {
            }
            stopped = life.askStop();
        });
        std::thread watcher([&] {
            while (!go.load()) {
            }
            ended = life.end(false);
        });
        go.store(true);
        stopper.join();
        watcher.join();
        // The end must succeed in either order, since Running and Stopping both accept end(false)
        // and both lead to Ended.
        ASSERT_TRUE(ended);
        ASSERT_EQ(life.state(), S::Ended) << stopped;
        if (!stopped) {
            // The stop lost the race, so asking again must be refused as well.
            ASSERT_FALSE(life.askStop());
        }
    }
}
