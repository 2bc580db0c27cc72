// The engine's workers: every job on a thread of its own, every thread
// joined at shut-down, and a job held past the bound left behind without
// holding the shut-down.
#include "core/command_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace std::chrono_literals;

namespace {

constexpr auto kLong = 10s;  // a bound no healthy job gets near

TEST(CommandWorkers, AJobThatWaitsHoldsUpNoOther) {
    CommandWorkers workers;
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<bool> slowDone{false};
    ASSERT_TRUE(workers.run("slow", [gate, &slowDone] {
        gate.wait();
        slowDone = true;
    }));
    std::promise<std::thread::id> quick;
    ASSERT_TRUE(workers.run("quick", [&quick] { quick.set_value(std::this_thread::get_id()); }));
    auto ranOn = quick.get_future();
    ASSERT_EQ(ranOn.wait_for(kLong), std::future_status::ready) << "the quick job waited for the slow one";
    EXPECT_NE(ranOn.get(), std::this_thread::get_id());
    EXPECT_FALSE(slowDone);
    release.set_value();
    EXPECT_TRUE(workers.stop(kLong));
    EXPECT_TRUE(slowDone) << "stop() returned before the job it joins had ended";
}

TEST(CommandWorkers, StopJoinsTheJobsThenRefusesNewOnes) {
    CommandWorkers workers;
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> finished{0};
    ASSERT_TRUE(workers.run("job", [&started, gate, &finished] {
        started.set_value();
        gate.wait();
        ++finished;
    }));
    started.get_future().wait();
    release.set_value();
    EXPECT_TRUE(workers.stop(kLong));
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(workers.running(), 0u);

    std::atomic<bool> ran{false};
    Result<> late = workers.run("late", [&ran] { ran = true; });
    EXPECT_FALSE(late);
    EXPECT_TRUE(workers.stop(kLong));
    EXPECT_FALSE(ran);
}

TEST(CommandWorkers, AJobHeldPastTheBoundIsLeftBehindAndEndsOnItsOwn) {
    // What the job uses is its own (shared), as a job left behind needs.
    struct Held {
        std::promise<void> release;
        std::shared_future<void> gate{release.get_future().share()};
        std::promise<void> ended;
    };
    auto held = std::make_shared<Held>();
    std::future<void> ended = held->ended.get_future();
    {
        CommandWorkers workers;
        ASSERT_TRUE(workers.run("held", [held] {
            held->gate.wait();
            held->ended.set_value();
        }));
        EXPECT_FALSE(workers.stop(20ms));
        EXPECT_EQ(workers.running(), 0u);
    }  // the workers are gone; the job still runs
    held->release.set_value();
    EXPECT_EQ(ended.wait_for(kLong), std::future_status::ready);
}

TEST(CommandWorkers, FinishedJobsAreJoinedWithoutWaitingForTheStop) {
    CommandWorkers workers;
    for (int i = 0; i < 20; ++i) {
        std::promise<void> done;
        auto finished = done.get_future();
        ASSERT_TRUE(workers.run("job", [&done] { done.set_value(); }));
        finished.wait();
    }
    // Every thread is joined once its job has ended, not only at stop().
    const auto end = std::chrono::steady_clock::now() + kLong;
    while (workers.running() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    EXPECT_EQ(workers.running(), 0u);
    EXPECT_TRUE(workers.stop(kLong));
}

}  // namespace
