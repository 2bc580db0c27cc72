// The ready latch between a window thread and the thread that waits for its
// window a bounded time.
#include "compositor/window_thread.h"

#include <gtest/gtest.h>

#include <thread>

TEST(ReadyLatch, AValueGivenBeforeOrDuringTheWaitIsTaken) {
    ReadyLatch before;
    EXPECT_TRUE(before.signal(true));
    bool v = false;
    ASSERT_TRUE(before.wait(0, &v));
    EXPECT_TRUE(v);
    // The first value stays.
    before.signal(false);
    ASSERT_TRUE(before.wait(0, &v));
    EXPECT_TRUE(v);

    ReadyLatch during;
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        during.signal(false);
    });
    v = true;
    EXPECT_TRUE(during.wait(10000, &v));
    EXPECT_FALSE(v);
    late.join();
}

// The waiter may give up first; the late side must still be able to signal
// into a living latch and learn that nobody took its result.
TEST(ReadyLatch, ALateSignalAfterTheWaiterGaveUp) {
    auto latch = std::make_shared<ReadyLatch>();
    bool v = false;
    EXPECT_FALSE(latch->wait(10, &v));
    EXPECT_TRUE(latch->abandon(&v));
    std::thread late([latch] { EXPECT_FALSE(latch->signal(true)); });
    latch.reset();  // the waiter's copy is gone; the thread's keeps it alive
    late.join();

    // A value that arrives between the time-out and giving up stands.
    ReadyLatch raced;
    EXPECT_FALSE(raced.wait(1, &v));
    EXPECT_TRUE(raced.signal(true));
    v = false;
    EXPECT_FALSE(raced.abandon(&v));
    EXPECT_TRUE(v);
}
