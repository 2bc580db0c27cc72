// The threads a module owns for its jobs: joined at its end, and one that
// does not end within the bound left behind without holding the owner up.
#include "shell/job_threads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>

namespace {

TEST(JobThreads, JoinsItsJobsAndLeavesBehindOnlyOneThatDoesNotEnd) {
    JobThreads threads("test-jobs");
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(threads.start([&] { ++done; }).ok());
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    auto held = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(threads.start([&mutex, &cv, &release, held] {
                           std::unique_lock lock(mutex);
                           cv.wait(lock, [&] { return release; });
                           held->store(true);
                       }).ok());
    // The held job is still running at the bound: left behind, not waited for.
    EXPECT_FALSE(threads.joinAll(std::chrono::milliseconds(50)));
    EXPECT_EQ(done.load(), 4);
    EXPECT_FALSE(threads.start([] {}).ok()) << "nothing starts once the owner stops";
    // What was left behind is not waited for again (the owner's destructor joins once more).
    EXPECT_TRUE(threads.joinAll(std::chrono::milliseconds::max()));
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    for (int i = 0; i < 500 && !held->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(held->load()) << "the thread left behind ran on to its end";
    for (int i = 0; i < 500 && threads.running() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(threads.running(), 0u);
}

}  // namespace
