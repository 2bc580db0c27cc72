// The reaper of media threads: threads run under their names, are joined
// as they end, and a wait for one name is not held by another.
#include "libs/media/thread_reaper.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

namespace {

using std::chrono::milliseconds;

TEST(ThreadReaper, ThreadsRunUnderTheirNamesAndAWaitIsForItsNameOnly) {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::string seenName;
    ThreadReaper reaper("reaper-test");
    ASSERT_TRUE(reaper.run("held", [&] {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
    }));
    // A name longer than a thread's keeps its first 15 bytes there, all of
    // it for the wait.
    ASSERT_TRUE(reaper.run("a-very-long-thread-name", [&] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard<std::mutex> lock(mutex);
        seenName = name;
    }));
    EXPECT_TRUE(reaper.waitFor("a-very-long-thread-name", milliseconds(10000)));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(seenName, "a-very-long-thr");
    }
    EXPECT_FALSE(reaper.waitFor("held", milliseconds(50)));
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
    EXPECT_TRUE(reaper.waitFor("held", milliseconds(10000)));
    EXPECT_TRUE(reaper.waitFor("never-ran", milliseconds(0)));
}

TEST(ThreadReaper, ManyShortThreadsAreAllJoined) {
    ThreadReaper reaper("reaper-test");
    std::atomic<int> ran{0};
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(reaper.run("short", [&] { ran.fetch_add(1); }));
    EXPECT_TRUE(reaper.waitFor("short", milliseconds(10000)));
    EXPECT_EQ(ran.load(), 200);
}

}  // namespace
