/*
 * Runs descriptor handlers and posted tasks on one thread. runOnce() waits in epoll and calls the
 * handler of each ready descriptor, or runPosted() when the eventfd wake_ is the one ready. post()
 * and quit() change the shared state under the mutex and then write to wake_, which ends a
 * sleeping wait.
 */
#include "shell/event_loop.h"

#include "libs/common/clock.h"

#include <algorithm>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

EventLoop::EventLoop() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
}

EventLoop::~EventLoop() {
    ::close(wake_);
    ::close(epoll_);
}

bool EventLoop::watch(int fd, uint32_t events, Handler handler) {
    if (fd < 0) return false;
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    // epoll refuses to add a descriptor twice, so a second watch modifies it. The old handler
    // stays if epoll fails.
    int op = handlers_.count(fd) ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(epoll_, op, fd, &ev) != 0) return false;
    handlers_[fd] = std::move(handler);
    return true;
}

void EventLoop::unwatch(int fd) {
    if (handlers_.erase(fd)) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

void EventLoop::post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_, &one, sizeof one);
    (void)ignored;
}

void EventLoop::quit() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_, &one, sizeof one);
    (void)ignored;
}

void EventLoop::runPosted() {
    uint64_t count;
    // One read resets the counter for all posts so far. Reading before draining means a later post
    // wakes the loop again.
    ssize_t ignored = ::read(wake_, &count, sizeof count);
    (void)ignored;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (tasks_.empty() || quit_) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs unlocked, so a task may itself call post() or quit().
        task();
    }
}

void EventLoop::runOnce(int timeoutMs) {
    epoll_event events[16];
    int n = ::epoll_wait(epoll_, events, 16, timeoutMs);
    for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_) {
            runPosted();
            continue;
        }
        // Looked up at dispatch, so a descriptor unwatched earlier in this batch is skipped.
        auto it = handlers_.find(fd);
        // A handler may unwatch (and close) descriptors, its own included:
        // call a copy.
        if (it != handlers_.end()) {
            Handler h = it->second;
            h(events[i].events);
        }
    }
}

void EventLoop::run() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (quit_) return;
        }
        runOnce(-1);
    }
}

bool EventLoop::runUntil(const std::function<bool()>& done, int timeoutMs) {
    const uint64_t deadline = monotonicMs() + static_cast<uint64_t>(timeoutMs);
    while (!done()) {
        uint64_t now = monotonicMs();
        if (now >= deadline) return false;
        // Waits 50 ms at most, so done() is tested again even when nothing wakes the loop.
        runOnce(static_cast<int>(std::min<uint64_t>(deadline - now, 50)));
    }
    return true;
}
