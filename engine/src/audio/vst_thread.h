// The plug-in thread: every call into a VST 3 plug-in except its audio
// processing runs here, one task at a time, inside a fault guard. The same
// loop services the editor windows' X connection, the plug-ins' run-loop
// file descriptors and timers, and a 50 ms idle tick.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class VstThread {
public:
    using Task = std::function<void()>;
    // Run on the plug-in thread when its descriptor is readable, or when its
    // timer is due. Handles are compared by their owner pointer.
    using FdCallback = std::function<void(int fd)>;
    using TimerCallback = std::function<void()>;

    VstThread();
    ~VstThread();  // detaches a thread that still runs (shutdown joins it)
    VstThread(const VstThread&) = delete;
    VstThread& operator=(const VstThread&) = delete;

    // Any thread: queues the task and returns; the first post starts the
    // thread and waits until it runs. False when the thread cannot start.
    bool post(Task task);

    // Runs fn on the plug-in thread and waits at most timeoutMs for its
    // result: true with out set, false at the time-out (the task still runs
    // later; its result is dropped). On the plug-in thread itself fn runs
    // at once. An exception fn throws reaches the caller.
    template <typename T, typename F>
    bool call(F&& fn, T& out, int timeoutMs);

    // The idle callback, run every 50 ms (a fault there is ignored). Any
    // thread, before or after the start.
    void setIdle(Task idle);

    bool onThread() const { return std::this_thread::get_id() == selfId_; }
    bool started();

    // Plug-in thread only: the run loop that plug-ins and the editor windows
    // use. owner tells handlers apart for removal.
    void addFd(const void* owner, int fd, FdCallback callback);
    void removeFds(const void* owner);
    void addTimer(const void* owner, int intervalMs, TimerCallback callback);
    void removeTimers(const void* owner);

    // Main thread at exit: ends the loop after the queued tasks and waits at
    // most timeoutMs for it; a thread held by a hung plug-in is left behind.
    // Later posts stay queued forever.
    void quitAndJoin(int timeoutMs);

    // Idle tick period.
    static constexpr int kIdleMs = 50;

private:
    void run(std::promise<int>* ready);
    bool start();
    void drainQueue();
    void wake();

    struct FdEntry {
        const void* owner;
        int fd;
        FdCallback callback;
    };
    struct TimerEntry {
        const void* owner;
        int intervalMs;
        std::chrono::steady_clock::time_point due;
        TimerCallback callback;
    };

    // startMutex guards the start and stop state (a leaf lock, never held
    // while a task runs).
    std::mutex startMutex_;
    bool started_ = false;
    bool quitting_ = false;
    std::thread thread_;
    std::atomic<std::thread::id> selfId_{};
    int wakeFd_ = -1;  // eventfd: tasks queued or quit asked
    std::mutex endedMutex_;
    std::condition_variable endedCv_;
    bool ended_ = false;

    // queueMutex guards queue_ and idle_ (a leaf lock, held only to push or
    // pop one task).
    std::mutex queueMutex_;
    std::deque<Task> queue_;
    Task idle_;

    // Plug-in thread only.
    std::vector<FdEntry> fds_;
    std::vector<TimerEntry> timers_;
};

// The one plug-in thread of the process.
VstThread& vstThread();

namespace vst_detail {
// The result of one call: filled by the task, read by the waiter; the last
// of the two to let go frees it.
template <typename T>
struct CallState {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
};
}  // namespace vst_detail

template <typename T, typename F>
bool VstThread::call(F&& fn, T& out, int timeoutMs) {
    if (onThread()) {
        out = fn();
        return true;
    }
    auto state = std::make_shared<vst_detail::CallState<T>>();
    // A task that faults sets nothing: the waiter runs into its time-out.
    bool posted = post([state, fn = std::forward<F>(fn)]() mutable {
        std::optional<T> v;
        std::exception_ptr e;
        try {
            v.emplace(fn());
        } catch (...) {
            e = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(state->mutex);
        state->value = std::move(v);
        state->error = e;
        state->done = true;
        state->cv.notify_all();
    });
    if (!posted) return false;
    std::unique_lock<std::mutex> lock(state->mutex);
    if (!state->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return state->done; })) return false;
    if (state->error) std::rethrow_exception(state->error);
    out = std::move(*state->value);
    return true;
}
