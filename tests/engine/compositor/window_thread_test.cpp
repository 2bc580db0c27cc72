// The window thread on a private X server (its connection, the tasks posted
// to it, the events read from it, its end), and the ready latch between a
// window thread and the thread that waits for its window a bounded time.
#include "compositor/window_thread.h"
#include "support/xvfb_server.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

namespace {

constexpr auto kLong = std::chrono::seconds(10);

// DISPLAY for the window threads of one test.
class DisplayVariable {
public:
    explicit DisplayVariable(const std::string& display) {
        if (const char* old = std::getenv("DISPLAY")) saved_ = old;
        setenv("DISPLAY", display.c_str(), 1);
    }
    ~DisplayVariable() {
        if (saved_) setenv("DISPLAY", saved_->c_str(), 1);
        else unsetenv("DISPLAY");
    }

private:
    std::optional<std::string> saved_;
};

// The event types the window thread handed over, in order.
class SeenEvents {
public:
    void add(int type) {
        std::lock_guard<std::mutex> lock(mutex_);
        types_.push_back(type);
    }
    bool has(int type) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::find(types_.begin(), types_.end(), type) != types_.end();
    }
    bool waitFor(int type) {
        const auto end = std::chrono::steady_clock::now() + kLong;
        while (!has(type)) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::vector<int> types_;
};

TEST(WindowThread, TasksAndServerEventsRunOnTheWindowThreadUntilItsEnd) {
    XvfbServer server("320x240x24");
    ASSERT_TRUE(server.ok());
    DisplayVariable display(server.display());
    SeenEvents seen;
    std::atomic<bool> eventsOnThread{true};
    WindowThread* self = nullptr;
    WindowThread thread("test-window", [&](Display*, XEvent& e) {
        if (!self->onThread()) eventsOnThread = false;
        seen.add(e.type);
    });
    self = &thread;

    // Posted before the start: run once the connection is open.
    std::promise<bool> first;
    ASSERT_TRUE(thread.post([&](Display* d) { first.set_value(d != nullptr && thread.onThread()); }));
    thread.start();
    auto firstRan = first.get_future();
    ASSERT_EQ(firstRan.wait_for(kLong), std::future_status::ready);
    EXPECT_TRUE(firstRan.get());

    // The server's MapNotify comes later, through the connection's descriptor.
    std::atomic<unsigned long> window{0};
    thread.post([&](Display* d) {
        Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 16, 16, 0, 0, 0);
        XSelectInput(d, w, StructureNotifyMask);
        XMapWindow(d, w);
        window = w;
    });
    EXPECT_TRUE(seen.waitFor(MapNotify));

    // A task that destroys the window and syncs has its DestroyNotify handled
    // before join() returns (the projector's close reports "open":false so).
    thread.post([&](Display* d) {
        XDestroyWindow(d, window.load());
        XSync(d, False);
    });
    thread.join();
    EXPECT_TRUE(seen.has(DestroyNotify));
    EXPECT_TRUE(eventsOnThread);
    EXPECT_FALSE(thread.post([](Display*) {})) << "a task posted after the end must be refused";
}

TEST(WindowThread, QuitFromATaskLetsTheTasksPostedBeforeItRun) {
    XvfbServer server("320x240x24");
    ASSERT_TRUE(server.ok());
    DisplayVariable display(server.display());
    WindowThread thread("test-quit", [](Display*, XEvent&) {});
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::vector<std::string> ran;  // window thread only until join()
    thread.post([gate](Display*) { gate.wait(); });
    thread.post([&](Display* d) {
        ran.push_back(d ? "quit" : "quit without display");
        thread.quit();
    });
    thread.post([&](Display* d) { ran.push_back(d ? "after" : "after without display"); });
    thread.start();
    release.set_value();
    thread.join();
    EXPECT_EQ(ran, (std::vector<std::string>{"quit", "after"}));
}

TEST(WindowThread, WithoutADisplayQueuedTasksLearnItAtOnceAndTheThreadEnds) {
    DisplayVariable display("");
    WindowThread thread("test-nodisplay", [](Display*, XEvent&) {});
    std::promise<bool> told;
    thread.post([&](Display* d) { told.set_value(d == nullptr); });
    thread.start();
    auto toldNone = told.get_future();
    ASSERT_EQ(toldNone.wait_for(kLong), std::future_status::ready);
    EXPECT_TRUE(toldNone.get());
    EXPECT_FALSE(thread.post([](Display*) {}));
    thread.join();
}

}  // namespace
