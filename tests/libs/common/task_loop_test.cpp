// The task loop every thread of the programs runs on: order of tasks and
// timers, descriptor watches, bounded calls, and the one shut-down rule
// (queued tasks run, later ones are refused, a hung task is left behind
// without taking the caller with it).
#include "libs/common/task_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <future>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>
#include <sys/epoll.h>

using namespace std::chrono_literals;

namespace {

constexpr auto kLong = 10s;  // a bound no healthy loop gets near

TEST(TaskLoop, TasksRunInPostingOrderOnTheLoopThread) {
    TaskLoop loop("test-order");
    ASSERT_TRUE(loop.start());
    std::vector<int> seen;  // loop thread only
    std::atomic<bool> allOnLoop{true};
    // Held until all 500 are queued, so "already queued" means all of them.
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    loop.post([gate] { gate.wait(); });
    for (int i = 0; i < 500; ++i) {
        loop.post([&, i] {
            if (!loop.onLoopThread()) allOnLoop = false;
            seen.push_back(i);
            // A task posted from a task runs after everything already queued.
            if (i == 0) loop.post([&] { seen.push_back(-1); });
        });
    }
    release.set_value();
    auto done = loop.call([&] { return seen.size(); }, kLong);
    ASSERT_TRUE(done.has_value());
    EXPECT_FALSE(loop.onLoopThread());
    loop.quitAndJoin(kLong);
    ASSERT_EQ(seen.size(), 501u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_EQ(seen[500], -1);
    EXPECT_TRUE(allOnLoop);
}

TEST(TaskLoop, TimersRunByDueTimeAndRepeatUntilCancelled) {
    TaskLoop loop("test-timers");
    std::vector<std::string> seen;
    loop.postAfter(30ms, [&] { seen.push_back("late"); });
    loop.postAfter(0ms, [&] { seen.push_back("now"); });
    const auto dropped = loop.postAfter(10ms, [&] { seen.push_back("cancelled"); });
    loop.cancel(dropped);
    int ticks = 0;
    TaskLoop::TimerId repeat = 0;
    repeat = loop.every(1ms, [&] {
        // Cancelled from its own run: it never runs again.
        if (++ticks == 3) loop.cancel(repeat);
    });
    EXPECT_TRUE(loop.runUntil([&] { return seen.size() == 2 && ticks >= 3; }, kLong));
    // One more round: neither the cancelled timer nor the repeat comes back.
    loop.runUntil([] { return false; }, 20ms);
    EXPECT_EQ(seen, (std::vector<std::string>{"now", "late"}));
    EXPECT_EQ(ticks, 3);
}

TEST(TaskLoop, WatchedDescriptorCallsItsHandlerUntilUnwatched) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    TaskLoop loop("test-fd");
    std::string got;
    ASSERT_TRUE(loop.watchFd(fds[0], EPOLLIN, [&](uint32_t events) {
        EXPECT_TRUE(events & EPOLLIN);
        char buf[64];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        // A handler may unwatch itself.
        if (got == "abcdef") loop.unwatchFd(fds[0]);
    }));
    std::thread writer([&] {
        ASSERT_EQ(::write(fds[1], "abc", 3), 3);
        std::this_thread::sleep_for(5ms);
        ASSERT_EQ(::write(fds[1], "def", 3), 3);
    });
    EXPECT_TRUE(loop.runUntil([&] { return got == "abcdef"; }, kLong));
    writer.join();
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    loop.runUntil([] { return false; }, 20ms);
    EXPECT_EQ(got, "abcdef");
    EXPECT_FALSE(loop.watchFd(-1, EPOLLIN, [](uint32_t) {}));
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(TaskLoop, CallGivesTheResultTheExceptionOrNothingAtTheBound) {
    TaskLoop loop("test-call");
    ASSERT_TRUE(loop.start());
    EXPECT_EQ(loop.call([] { return 42; }, kLong), std::optional<int>(42));
    EXPECT_EQ(loop.call([] {}, kLong), std::optional<bool>(true));
    EXPECT_THROW(loop.call([]() -> int { throw std::runtime_error("plug-in said no"); }, kLong), std::runtime_error);
    // On the loop thread a call runs at once instead of waiting for itself.
    auto nested = loop.call([&] { return loop.call([] { return 7; }, 1ms).value_or(-1); }, kLong);
    EXPECT_EQ(nested, std::optional<int>(7));

    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    loop.post([gate] { gate.wait(); });
    EXPECT_FALSE(loop.call([] { return 1; }, 20ms).has_value());  // the loop is busy
    release.set_value();
    EXPECT_TRUE(loop.quitAndJoin(kLong));
    EXPECT_FALSE(loop.call([] { return 1; }, kLong).has_value());  // the loop is gone
}

TEST(TaskLoop, QuitRunsWhatWasQueuedAndRefusesTheRest) {
    TaskLoop loop("test-quit");
    ASSERT_TRUE(loop.start());
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> ran{0};
    loop.post([gate] { gate.wait(); });
    for (int i = 0; i < 10; ++i) loop.post([&] { ++ran; });
    loop.postAfter(1h, [&] { ran += 100; });  // dropped at the end, not awaited
    loop.quit();
    EXPECT_FALSE(loop.post([&] { ran += 1000; }));
    EXPECT_EQ(loop.postAfter(0ms, [] {}), 0u);
    release.set_value();
    EXPECT_TRUE(loop.quitAndJoin(kLong));
    EXPECT_EQ(ran.load(), 10);
    EXPECT_FALSE(loop.start());  // a loop that quit stays quit
}

TEST(TaskLoop, HungTaskIsLeftBehindAndTheLoopCanBeDestroyed) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<bool> finished{false};
    {
        TaskLoop loop("test-hung");
        ASSERT_TRUE(loop.start());
        loop.post([gate, &finished] {
            gate.wait();
            finished = true;
        });
        EXPECT_FALSE(loop.quitAndJoin(30ms));
    }  // destroyed while its thread is still held
    release.set_value();
    for (int i = 0; i < 1000 && !finished; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(finished);
}

TEST(TaskLoop, DestroyedFromItsOwnTask) {
    auto* loop = new TaskLoop("test-self");
    ASSERT_TRUE(loop->start());
    std::promise<void> done;
    auto ended = done.get_future();
    loop->post([loop, &done] {
        delete loop;  // quits and detaches itself instead of joining itself
        done.set_value();
    });
    EXPECT_EQ(ended.wait_for(kLong), std::future_status::ready);
}

}  // namespace
