/*
 * Runs one thread whose loop waits in poll on a wake-up descriptor, the added file descriptors and
 * the nearest timer, then works off queued tasks, ready descriptors, due timers and the idle tick,
 * in that order. post starts the thread at need, queues the task and writes to the wake-up
 * descriptor, which ends the wait. The queue and the start state have their own mutexes; the
 * descriptor and timer lists have none, so they may be touched on the loop's thread alone.
 * quitAndJoin sets a flag that the loop tests at the top of each round.
 */
#include "audio/vst_thread.h"

#include "audio/vst_guard.h"
#include "libs/common/log.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

VstThread& vstThread() {
    // Not deleted at exit, so that a thread quitAndJoin left behind still finds its members.
    static VstThread* one = new VstThread();  // lives to the end of the process
    return *one;
}

VstThread::VstThread() = default;

VstThread::~VstThread() {
    // Destroying a joinable std::thread ends the process, hence the detach.
    if (thread_.joinable()) thread_.detach();
}

bool VstThread::started() {
    std::lock_guard<std::mutex> lock(startMutex_);
    return started_;
}

bool VstThread::start() {
    std::lock_guard<std::mutex> lock(startMutex_);
    if (started_) return true;
    if (quitting_) return false;
    // Kept when the thread fails to start, so a later try reuses the descriptor.
    if (wakeFd_ < 0) {
        wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd_ < 0) {
            logLine("vst: cannot make the plug-in thread's wake-up descriptor (errno %d)", errno);
            return false;
        }
    }
    std::promise<int> ready;
    std::future<int> readyFuture = ready.get_future();
    try {
        thread_ = std::thread([this, &ready] { run(&ready); });
    } catch (const std::system_error& e) {
        // Marked not started: the next post tries again.
        logLine("vst: cannot start the plug-in thread: %s", e.what());
        return false;
    }
    // startMutex_ is held during this wait, so run must report ready before it first takes that
    // mutex; the other way round both would wait for good. selfId_ is set by then too, which makes
    // onThread right for whoever gets past start.
    readyFuture.wait();
    started_ = true;
    return true;
}

void VstThread::wake() {
    uint64_t one = 1;
    ssize_t n = ::write(wakeFd_, &one, sizeof one);
    (void)n;  // a full counter already wakes the loop
}

bool VstThread::post(Task task) {
    if (!start()) {
        // After the end of the thread the task stays queued, never run.
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.push_back(std::move(task));
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.push_back(std::move(task));
    }
    wake();
    return true;
}

void VstThread::setIdle(Task idle) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    idle_ = std::move(idle);
}

void VstThread::drainQueue() {
    for (;;) {
        Task task;
        {
            // Held for the pop alone: the task runs unlocked and may itself post.
            std::lock_guard<std::mutex> lock(queueMutex_);
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        if (uint32_t code = guarded(task)) logLine("vst: a plug-in call faulted (0x%08X)", code);
        // A task abandoned by a fault is still destroyed here: what it held
        // (an instance reference, a call's result slot) is let go.
    }
}

void VstThread::addFd(const void* owner, int fd, FdCallback callback) {
    fds_.push_back(FdEntry{owner, fd, std::move(callback)});
}

void VstThread::removeFds(const void* owner) {
    fds_.erase(std::remove_if(fds_.begin(), fds_.end(), [&](const FdEntry& e) { return e.owner == owner; }),
               fds_.end());
}

void VstThread::addTimer(const void* owner, int intervalMs, TimerCallback callback) {
    intervalMs = std::max(intervalMs, 1);
    timers_.push_back(TimerEntry{owner, intervalMs,
                                 std::chrono::steady_clock::now() + std::chrono::milliseconds(intervalMs),
                                 std::move(callback)});
}

void VstThread::removeTimers(const void* owner) {
    timers_.erase(
        std::remove_if(timers_.begin(), timers_.end(), [&](const TimerEntry& e) { return e.owner == owner; }),
        timers_.end());
}

void VstThread::run(std::promise<int>* ready) {
    pthread_setname_np(pthread_self(), "vst");
    selfId_ = std::this_thread::get_id();
    using Clock = std::chrono::steady_clock;
    Clock::time_point nextIdle = Clock::now() + std::chrono::milliseconds(kIdleMs);
    ready->set_value(1);  // the starter's promise dies once it returns
    std::vector<pollfd> polls;
    std::vector<std::pair<const void*, int>> pollOwners;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(startMutex_);
            if (quitting_) break;
        }
        Clock::time_point due = nextIdle;
        for (const TimerEntry& t : timers_) due = std::min(due, t.due);
        // Whole milliseconds, cut toward zero, and negative once the due time has passed; the
        // clamp at the poll turns that into 0. With a timer due in 12 ms and the idle tick in 40,
        // the wait is 12.
        auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
        polls.clear();
        pollOwners.clear();
        polls.push_back(pollfd{wakeFd_, POLLIN, 0});
        for (const FdEntry& e : fds_) {
            polls.push_back(pollfd{e.fd, POLLIN, 0});
            pollOwners.emplace_back(e.owner, e.fd);
        }
        int n = ::poll(polls.data(), polls.size(), int(std::clamp<int64_t>(waitMs, 0, kIdleMs)));
        if (n < 0 && errno != EINTR) logLine("vst: poll failed (errno %d)", errno);
        if (n > 0 && (polls[0].revents & POLLIN)) {
            // Reading sets the counter back to zero and comes before the drain: a post during the
            // drain raises it again, and the next poll returns at once.
            uint64_t count;
            ssize_t r = ::read(wakeFd_, &count, sizeof count);
            (void)r;
            drainQueue();
        }
        // Handlers may add or remove entries as they run: each is looked up
        // again by owner and descriptor before it is called.
        for (size_t i = 1; n > 0 && i < polls.size(); ++i) {
            if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const void* owner = pollOwners[i - 1].first;
            const int fd = pollOwners[i - 1].second;
            auto it = std::find_if(fds_.begin(), fds_.end(),
                                   [&](const FdEntry& e) { return e.owner == owner && e.fd == fd; });
            if (it == fds_.end()) continue;
            // A copy, since the callback may remove its own entry while it runs.
            FdCallback cb = it->callback;
            if (uint32_t code = guarded([&] { cb(fd); }))
                logLine("vst: a plug-in call faulted (0x%08X)", code);
        }
        Clock::time_point now = Clock::now();
        for (size_t i = 0; i < timers_.size(); ++i) {
            if (timers_[i].due > now) continue;
            // Moved on before the call, because the callback may change the list. Counted from
            // now, so missed ticks are not made up: a 20 ms timer due at 100 and served at 170 is
            // next due at 190.
            timers_[i].due = now + std::chrono::milliseconds(timers_[i].intervalMs);
            TimerCallback cb = timers_[i].callback;
            if (uint32_t code = guarded(cb)) logLine("vst: a plug-in call faulted (0x%08X)", code);
        }
        if (now >= nextIdle) {
            nextIdle = now + std::chrono::milliseconds(kIdleMs);
            Task idle;
            {
                std::lock_guard<std::mutex> lock(queueMutex_);
                idle = idle_;
            }
            if (idle) guarded(idle);  // a fault here is ignored: the next tick runs again
        }
    }
    // Tasks still queued when the quit was seen run here, before the end is reported.
    drainQueue();
    std::lock_guard<std::mutex> lock(endedMutex_);
    ended_ = true;
    endedCv_.notify_all();
}

void VstThread::quitAndJoin(int timeoutMs) {
    {
        std::lock_guard<std::mutex> lock(startMutex_);
        if (quitting_) return;
        quitting_ = true;
        if (!started_) return;
    }
    wake();
    std::unique_lock<std::mutex> lock(endedMutex_);
    // std::thread::join has no time limit, so the timed wait is on ended_ and the join follows
    // once run is about to return.
    if (endedCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return ended_; })) {
        lock.unlock();
        thread_.join();
    } else {
        logLine("vst: the plug-in thread did not end within %d ms; left behind", timeoutMs);
        lock.unlock();
        thread_.detach();
    }
}
