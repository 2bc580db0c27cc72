// The thread of one window (the preview's, the projector's): an X connection
// of its own, the window's event loop, and work that other threads post to
// it. Every Xlib call for the window runs here, so no request of another
// thread is ever interleaved with the loop's; the render thread draws
// through EGL on the engine's own connection.
#pragma once

#include "libs/common/task_loop.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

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

class X11Connection;

class WindowThread {
public:
    // Runs on the window thread; the display is null when the connection
    // could not be opened or has closed (the task must then report failure
    // to whoever waits on it).
    using Task = std::function<void(_XDisplay*)>;
    // Every event read on the window thread's connection.
    using EventHandler = std::function<void(_XDisplay*, _XEvent&)>;

    WindowThread(std::string name, EventHandler onEvent);
    ~WindowThread();  // join()
    WindowThread(const WindowThread&) = delete;
    WindowThread& operator=(const WindowThread&) = delete;

    // Starts the thread and opens its connection there; later calls do
    // nothing. Any thread.
    void start();
    // Queues a task, run in order on the window thread (after the
    // connection has opened, when posted before start). False once the
    // thread is quitting (the task is dropped).
    bool post(Task task);
    // Any thread, the window thread included: the tasks posted before still
    // run, each followed by the events it brought; then the connection
    // closes and the thread ends. A connection that cannot open quits by
    // itself.
    void quit();
    // quit() and wait for the thread's end; never from the window thread
    // itself. Every task is a few requests to the local X server, so the
    // wait has no bound.
    void join();
    bool onThread() const { return loop_.onLoopThread(); }

private:
    // Window thread.
    _XDisplay* display();
    void readEvents();
    void closeConnection();

    const std::string name_;
    const EventHandler onEvent_;
    // Window thread only: the connection, opened by the first task.
    std::unique_ptr<X11Connection> x_;
    bool opened_ = false;  // the opening was tried (it is never tried again)
    // The thread, last: its tasks use the fields above.
    TaskLoop loop_;
};
