// The browser host's thread without a browser: the order of its tasks, a
// task that throws, and its end (the pages' own life is the e2e tests').
#include "browser/browser_host.h"
#include "support/captured_log.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(BrowserHost, TasksRunInOrderOnOneThreadAndOneThatThrowsIsLogged) {
    CapturedLog log;
    BrowserHost host(BrowserHost::Options{});
    std::vector<int> order;  // host thread only until the promise below
    std::thread::id first, last;
    std::promise<void> done;
    ASSERT_TRUE(host.post([&] {
        first = std::this_thread::get_id();
        order.push_back(1);
    }));
    ASSERT_TRUE(host.post([] { throw std::runtime_error("broken page"); }));
    ASSERT_TRUE(host.post([&] {
        last = std::this_thread::get_id();
        order.push_back(2);
        done.set_value();
    }));
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(first, last);
    EXPECT_NE(first, std::this_thread::get_id());
    host.shutDown();
    EXPECT_EQ(CapturedLog::count(log.text(), "browser: host task failed (broken page)"), 1);
}

TEST(BrowserHost, ShutDownRunsWhatWasQueuedAndRefusesWhatComesAfter) {
    BrowserHost host(BrowserHost::Options{});
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    int ran = 0;  // host thread until shutDown() returns
    ASSERT_TRUE(host.post([gate] { gate.wait(); }));
    ASSERT_TRUE(host.post([&ran] { ++ran; }));
    std::thread releaser([&release] { release.set_value(); });
    host.shutDown();
    releaser.join();
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(host.post([&ran] { ++ran; }));
    host.shutDown();  // a second call does nothing
    EXPECT_EQ(ran, 1);
}

TEST(BrowserHost, ShutDownOfAHostThatNeverStartedEndsAtOnce) {
    BrowserHost host(BrowserHost::Options{});
    host.shutDown();
    EXPECT_FALSE(host.post([] {}));
}

}  // namespace
