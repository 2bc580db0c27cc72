// The thread of one window (the preview's, the projector's): an X connection
// of its own, the window's event loop, and work that other threads post to
// it. Every Xlib call for the window runs here, so no request of another
// thread is ever interleaved with the loop's; the render thread draws
// through EGL on the engine's own connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Xlib's types, named without its header (whose macros collide with the
// engine's names): Display and XEvent.
struct _XDisplay;
union _XEvent;

// A one-shot result handed from a window thread to a thread that waits for
// it a bounded time. Shared by both sides (std::shared_ptr), so a thread that
// comes late still signals into a living object; the waiter may give up
// first, and the late side then learns that nobody took its result.
class ReadyLatch {
public:
    // Any thread. True when the value was taken: signalled before the waiter
    // gave up. The first value stays.
    bool signal(bool value);
    // Waits at most `ms`; true with the value in `out` when signalled.
    bool wait(int ms, bool* out);
    // The waiter stops waiting for good. False when the value came in the
    // meantime (then `out` holds it and stands).
    bool abandon(bool* out);
    bool signalled();

private:
    std::mutex mutex_;  // guards the three fields below; a leaf lock
    std::condition_variable cv_;
    bool signalled_ = false;
    bool value_ = false;
    bool abandoned_ = false;
};

class WindowThread {
public:
    // Runs on the window thread; the display is null when the connection
    // could not be opened or the thread has ended (the task must then
    // report failure to whoever waits on it).
    using Task = std::function<void(_XDisplay*)>;
    // Every event read on the window thread's connection.
    using EventHandler = std::function<void(_XDisplay*, _XEvent&)>;

    WindowThread(std::string name, EventHandler onEvent);
    ~WindowThread();  // quit() and join()
    WindowThread(const WindowThread&) = delete;
    WindowThread& operator=(const WindowThread&) = delete;

    // Starts the thread once; later calls do nothing. Any thread.
    void start();
    bool started() const { return started_; }
    // Queues a task, run in order on the window thread. False when the
    // thread has ended (the task is dropped).
    bool post(Task task);
    // Ends the loop after the task running now (any thread, the window
    // thread included).
    void quit();
    // Waits for the thread's end; never from the window thread itself.
    void join();
    bool onThread() const { return std::this_thread::get_id() == id_.load(); }

private:
    void run();
    void wake();

    const std::string name_;
    const EventHandler onEvent_;
    std::thread thread_;
    std::atomic<std::thread::id> id_{};
    bool started_ = false;  // the owner's thread only
    int wakeFd_ = -1;       // eventfd: posted tasks and quit wake the loop
    std::mutex mutex_;      // guards tasks_ and ended_; a leaf lock, never held while a task runs
    std::vector<Task> tasks_;
    bool ended_ = false;
    std::atomic<bool> quit_{false};
};
