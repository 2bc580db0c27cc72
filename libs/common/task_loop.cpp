/*
 * Runs tasks, timers and descriptor handlers from a single epoll loop. Callers on any thread
 * change the shared State under its mutex and write to an eventfd, which ends the loop's
 * epoll_wait so it sees the change. A round runs the due timers, tests for the end, sleeps until
 * the next timer or event, then drains the queued tasks or calls handlers. User code is called
 * with the mutex released, so it can post, cancel, watch or quit from inside. Once quit is set,
 * new work is refused, and the loop leaves when the queue is empty.
 */
#include "libs/common/task_loop.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <unordered_map>

namespace {
using SteadyTime = std::chrono::steady_clock::time_point;
}

// Shared by the TaskLoop and its thread, so a thread left behind at
// quitAndJoin never outlives what it reads.
struct TaskLoop::State {
    struct Timer {
        Task task;
        Millis interval{0};  // 0: once
        SteadyTime due;
    };

    std::string name;
    int epoll = -1;
    int wake = -1;  // eventfd: tasks queued, timers changed, quit asked

    // mutex guards everything below (a leaf lock: never held while a task,
    // timer or handler runs).
    mutable std::mutex mutex;
    std::deque<Task> tasks;
    std::map<TimerId, Timer> timers;
    std::multimap<SteadyTime, TimerId> due;  // stale entries are skipped
    std::unordered_map<int, FdHandler> fds;
    TimerId nextTimer = 1;
    bool quitting = false;
    bool ended = false;  // the owned thread left its loop
    std::condition_variable endedCv;

    // Holds a default id, which equals no running thread's id, while no thread is inside the loop.
    std::atomic<std::thread::id> loopThread{};

    State() {
        epoll = ::epoll_create1(EPOLL_CLOEXEC);
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = wake;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &ev);
    }
    ~State() {
        ::close(wake);
        ::close(epoll);
    }

    // Makes the eventfd readable. Writes add up in its counter, so several signals before one read
    // cause a single wake. A write that fails because the counter is full can be ignored: the
    // descriptor is readable already.
    void signal() const {
        uint64_t one = 1;
        ssize_t ignored = ::write(wake, &one, sizeof one);
        (void)ignored;
    }

    // Runs the timers that are due; returns the wait until the next one
    // (-1: none). Loop thread.
    int runTimers() {
        for (;;) {
            Task task;
            {
                std::lock_guard<std::mutex> lock(mutex);
                const SteadyTime now = std::chrono::steady_clock::now();
                while (!due.empty()) {
                    auto first = due.begin();
                    auto it = timers.find(first->second);
                    // cancel() removes a timer from `timers` only, so its entry here stays until
                    // it reaches the front and is dropped.
                    if (it == timers.end() || it->second.due != first->first) {
                        due.erase(first);  // cancelled or moved
                        continue;
                    }
                    if (first->first > now) {
                        // Rounded up, since epoll_wait counts whole milliseconds: with 0.4 ms
                        // left, rounding down would give 0 and spin until the timer is due. The
                        // cap of one day keeps the value within int; a longer wait just wakes
                        // early and is computed again.
                        const auto wait = std::chrono::ceil<Millis>(first->first - now).count();
                        return static_cast<int>(std::min<int64_t>(wait, 24 * 3600 * 1000));
                    }
                    due.erase(first);
                    // With an interval of 10 ms, a run due at 100 and picked up at 135 is next due
                    // at max(110, 135) = 135, so one run follows at once instead of three for 110,
                    // 120 and 130. The new due time is set before the task runs, so a task that
                    // cancels its own timer finds it in `timers`.
                    if (it->second.interval.count() > 0) {
                        // A late wake does not bunch the runs that were missed.
                        it->second.due = std::max(it->second.due + it->second.interval, now);
                        due.emplace(it->second.due, it->first);
                        task = it->second.task;
                    } else {
                        task = std::move(it->second.task);
                        timers.erase(it);
                    }
                    break;
                }
                if (!task) return -1;
            }
            task();
        }
    }
};

TaskLoop::TaskLoop(std::string name) : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
}

TaskLoop::~TaskLoop() {
    quitAndJoin(Millis::max());
}

void TaskLoop::loop(const std::shared_ptr<State>& state, const std::function<bool()>* done, SteadyTime deadline) {
    State& s = *state;
    // The former value is put back at the end, so a loop run from inside a task of the same loop
    // leaves onLoopThread() true for the outer one.
    const std::thread::id previous = s.loopThread.exchange(std::this_thread::get_id());
    epoll_event events[16];
    for (;;) {
        int timeout = s.runTimers();
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            // Tested after the timers and before sleeping. With tasks still queued the loop goes
            // on: the eventfd is still signalled for them, so the wait below returns at once.
            if (s.quitting && s.tasks.empty()) break;
        }
        if (done) {
            if ((*done)()) break;
            const auto left = std::chrono::ceil<Millis>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            // done() is checked after every wake, and at least every 50 ms.
            const int bound = static_cast<int>(std::min<int64_t>(left, 50));
            timeout = timeout < 0 ? bound : std::min(timeout, bound);
        }
        // A timeout of -1 sleeps until an event. When a signal interrupts the wait, n is -1, the
        // for loop is skipped and the next round computes the timeout afresh.
        const int n = ::epoll_wait(s.epoll, events, 16, timeout);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == s.wake) {
                uint64_t count;
                // Resets the counter to 0. It comes before the tasks are counted, so a signal sent
                // after this point causes another wake.
                ssize_t ignored = ::read(s.wake, &count, sizeof count);
                (void)ignored;
                // The tasks present now; those they post wait for the next
                // round, so timers and descriptors are not starved.
                size_t pending;
                {
                    std::lock_guard<std::mutex> lock(s.mutex);
                    pending = s.tasks.size();
                }
                for (; pending > 0; --pending) {
                    Task task;
                    {
                        std::lock_guard<std::mutex> lock(s.mutex);
                        if (s.tasks.empty()) break;
                        task = std::move(s.tasks.front());
                        s.tasks.pop_front();
                    }
                    task();
                }
                std::lock_guard<std::mutex> lock(s.mutex);
                // post() signals only when the queue was empty, so tasks left here have no signal
                // of their own once the counter is reset; without this one they could wait for an
                // unrelated event.
                if (!s.tasks.empty()) s.signal();
                continue;
            }
            // A handler may unwatch (and close) descriptors, its own
            // included: call a copy, and skip one unwatched meanwhile.
            FdHandler handler;
            {
                std::lock_guard<std::mutex> lock(s.mutex);
                auto it = s.fds.find(fd);
                if (it != s.fds.end()) handler = it->second;
            }
            if (handler) handler(events[i].events);
        }
    }
    s.loopThread.store(previous);
    std::lock_guard<std::mutex> lock(s.mutex);
    // Skipped when runUntil ends by its condition or deadline: timers and watches then stay for
    // the next run.
    if (s.quitting) {
        s.timers.clear();
        s.due.clear();
        for (auto& [fd, handler] : s.fds) ::epoll_ctl(s.epoll, EPOLL_CTL_DEL, fd, nullptr);
        s.fds.clear();
    }
}

bool TaskLoop::start() {
    std::lock_guard<std::mutex> threadLock(threadMutex_);
    if (thread_.joinable()) return true;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->quitting) return false;
    }
    try {
        // The thread holds its own reference to the state, not to the TaskLoop, so it can be
        // detached and still finish after the TaskLoop is gone.
        thread_ = std::thread([state = state_] {
            // Linux allows 16 bytes with the terminating zero; a longer name would be refused as a
            // whole, not cut.
            std::string name = state->name.substr(0, 15);
            pthread_setname_np(pthread_self(), name.c_str());
            loop(state, nullptr, SteadyTime::max());
            std::lock_guard<std::mutex> lock(state->mutex);
            state->ended = true;
            state->endedCv.notify_all();
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void TaskLoop::run() {
    loop(state_, nullptr, SteadyTime::max());
}

bool TaskLoop::runUntil(const std::function<bool()>& done, Millis timeout) {
    loop(state_, &done, std::chrono::steady_clock::now() + timeout);
    // Asked again because the loop may have ended at the deadline or by quit().
    return done();
}

bool TaskLoop::post(Task task) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->quitting) return false;
    state_->tasks.push_back(std::move(task));
    // A longer queue was already signalled by the post that made it non-empty, or is signalled
    // again by the loop after its drain.
    if (state_->tasks.size() == 1) state_->signal();
    return true;
}

TaskLoop::TimerId TaskLoop::postAfter(Millis delay, Task task) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->quitting) return 0;
    const TimerId id = state_->nextTimer++;
    State::Timer timer{std::move(task), Millis(0), std::chrono::steady_clock::now() + std::max(delay, Millis(0))};
    state_->due.emplace(timer.due, id);
    state_->timers.emplace(id, std::move(timer));
    // The loop may be asleep on a timeout computed before this timer existed, so it has to wake
    // and compute a shorter one.
    state_->signal();
    return id;
}

TaskLoop::TimerId TaskLoop::every(Millis interval, Task task) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->quitting) return 0;
    const TimerId id = state_->nextTimer++;
    // At least 1 ms, because runTimers takes an interval of 0 as a one-time timer.
    interval = std::max(interval, Millis(1));
    State::Timer timer{std::move(task), interval, std::chrono::steady_clock::now() + interval};
    state_->due.emplace(timer.due, id);
    state_->timers.emplace(id, std::move(timer));
    state_->signal();
    return id;
}

void TaskLoop::cancel(TimerId id) {
    Task dropped;  // destroyed outside the lock: it may own objects whose end posts
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->timers.find(id);
    if (it == state_->timers.end()) return;
    dropped = std::move(it->second.task);
    state_->timers.erase(it);
}

bool TaskLoop::watchFd(int fd, uint32_t events, FdHandler handler) {
    if (fd < 0) return false;
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->quitting) return false;
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    // epoll refuses to add a descriptor twice, so a known one is modified. If epoll_ctl fails, the
    // handler map is left as it was.
    const bool known = state_->fds.count(fd) > 0;
    if (::epoll_ctl(state_->epoll, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    state_->fds[fd] = std::move(handler);
    return true;
}

void TaskLoop::unwatchFd(int fd) {
    // Declared before the lock, so it is destroyed after the unlock and a destructor that calls
    // back into the loop does not deadlock.
    FdHandler dropped;
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->fds.find(fd);
    if (it == state_->fds.end()) return;
    dropped = std::move(it->second);
    state_->fds.erase(it);
    ::epoll_ctl(state_->epoll, EPOLL_CTL_DEL, fd, nullptr);
}

bool TaskLoop::onLoopThread() const {
    return state_->loopThread.load() == std::this_thread::get_id();
}

void TaskLoop::quit() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->quitting = true;
    state_->signal();
}

bool TaskLoop::quitting() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->quitting;
}

bool TaskLoop::quitAndJoin(Millis timeout) {
    quit();
    std::lock_guard<std::mutex> threadLock(threadMutex_);
    if (!thread_.joinable()) return true;
    if (thread_.get_id() == std::this_thread::get_id()) {
        // Asked from one of its own tasks: the loop ends after it.
        thread_.detach();
        return true;
    }
    bool ended;
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        // Waits without a deadline, since adding Millis::max() to the current time would overflow.
        if (timeout == Millis::max()) {
            state_->endedCv.wait(lock, [&] { return state_->ended; });
        } else {
            state_->endedCv.wait_for(lock, timeout, [&] { return state_->ended; });
        }
        ended = state_->ended;
    }
    // `ended` is set as the thread's last step, so this join returns almost at once.
    if (ended) {
        thread_.join();
        return true;
    }
    // Held by a task that does not return: leave it; it keeps the state.
    thread_.detach();
    return false;
}
