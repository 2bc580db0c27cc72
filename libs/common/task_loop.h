// One way to run work on a thread: a loop that runs posted tasks in order,
// timers and descriptor watches, and ends by one rule. A subsystem that needs
// a thread of its own owns a TaskLoop instead of writing its own queue,
// timer list or wake-up pipe.
//
// The loop runs either on a thread it owns (start) or on the caller's thread
// (run, runUntil: the shell's UI thread, tests). Tasks, timers and fd
// handlers run on the loop thread only, one at a time.
//
// Shut-down: quit() lets the tasks already queued run, then the loop ends;
// timers and watches are dropped. Tasks posted after quit() are discarded.
// quitAndJoin(timeout) waits for the owned thread; a thread held by a task
// that does not return (a library call that cannot be interrupted, a hung
// plug-in) is left behind detached. Its state stays alive through shared
// ownership, so leaving it is memory-safe for the loop itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

class TaskLoop {
public:
    using Task = std::function<void()>;
    // Called on the loop thread with the epoll events of the descriptor.
    using FdHandler = std::function<void(uint32_t events)>;
    using TimerId = uint64_t;
    using Millis = std::chrono::milliseconds;
    // What call() gives back: fn's result, or true for a fn returning void.
    template <typename F>
    using CallResult = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, bool, std::invoke_result_t<F&>>;

    // name: the thread's name (at most 15 bytes are kept), for debuggers.
    explicit TaskLoop(std::string name);
    // Quits and joins (waiting as long as the running task takes).
    ~TaskLoop();
    TaskLoop(const TaskLoop&) = delete;
    TaskLoop& operator=(const TaskLoop&) = delete;

    // Starts the owned thread; true when it runs (or already ran). A loop
    // that quit does not start again.
    bool start();
    // Runs the loop on the calling thread until quit().
    void run();
    // Runs the loop on the calling thread until done() holds (checked after
    // every wake) or timeout passes; true when done() held. Tests.
    bool runUntil(const std::function<bool()>& done, Millis timeout);

    // Any thread. False once the loop quit (the task is dropped).
    bool post(Task task);
    // Any thread: runs task once after delay, or every interval until
    // cancelled. 0 when the loop quit.
    TimerId postAfter(Millis delay, Task task);
    TimerId every(Millis interval, Task task);
    // Any thread; a timer cancelled from its own task does not run again.
    void cancel(TimerId id);

    // Any thread: handler runs on the loop thread while fd has any of the
    // events (EPOLLIN, EPOLLOUT...). Watching a watched fd replaces its
    // handler. The loop never closes fd; unwatch before closing it.
    bool watchFd(int fd, uint32_t events, FdHandler handler);
    void unwatchFd(int fd);

    // Runs fn on the loop thread and waits at most timeout for its result:
    // the result, or nothing at the time-out or when the loop has quit (the
    // task may still run later; its result is dropped). On the loop thread
    // itself fn runs at once. An exception fn throws reaches the caller.
    template <typename F>
    auto call(F&& fn, Millis timeout) -> std::optional<CallResult<F>>;

    bool onLoopThread() const;
    // Any thread: the loop ends once the tasks queued before have run.
    void quit();
    // Any thread but the loop's: quit() and wait at most timeout for the
    // owned thread. False when it is still held by a task; it is then left
    // behind, detached.
    bool quitAndJoin(Millis timeout);
    bool quitting() const;


private:
    struct State;
    template <typename T>
    struct CallSlot {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
    };
    static void loop(const std::shared_ptr<State>& state, const std::function<bool()>* done,
                     std::chrono::steady_clock::time_point deadline);

    std::shared_ptr<State> state_;
    std::thread thread_;
    std::mutex threadMutex_;  // guards thread_ (start against quitAndJoin); a leaf lock
};

template <typename F>
auto TaskLoop::call(F&& fn, Millis timeout) -> std::optional<CallResult<F>> {
    using R = CallResult<F>;
    constexpr bool isVoid = std::is_void_v<std::invoke_result_t<F&>>;
    auto invoke = [](auto& f) -> R {
        if constexpr (isVoid) {
            f();
            return true;
        } else {
            return f();
        }
    };
    if (onLoopThread()) return invoke(fn);
    auto slot = std::make_shared<CallSlot<R>>();
    bool posted = post([slot, invoke, fn = std::forward<F>(fn)]() mutable {
        std::optional<R> value;
        std::exception_ptr error;
        try {
            value.emplace(invoke(fn));
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(slot->mutex);
        slot->value = std::move(value);
        slot->error = error;
        slot->done = true;
        slot->cv.notify_all();
    });
    if (!posted) return std::nullopt;
    std::unique_lock<std::mutex> lock(slot->mutex);
    if (!slot->cv.wait_for(lock, timeout, [&] { return slot->done; })) return std::nullopt;
    if (slot->error) std::rethrow_exception(slot->error);
    return std::move(slot->value);
}
