// The shell's UI thread: one epoll loop over the descriptors that bring it
// work (posted tasks, signals, the X connection, the single-instance socket).
// Other threads never touch the shell's state; they post tasks here, as a
// window procedure receives posted messages.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

class EventLoop {
public:
    using Handler = std::function<void(uint32_t events)>;

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // UI thread only. The handler is called with the epoll events of the fd.
    bool watch(int fd, uint32_t events, Handler handler);
    void unwatch(int fd);

    // Any thread: the task runs on the loop's thread, in posting order.
    void post(std::function<void()> task);

    // Runs until quit(). UI thread.
    void run();
    // Runs until `done` holds or timeoutMs passed (tests); true when it held.
    bool runUntil(const std::function<bool()>& done, int timeoutMs);
    // Any thread.
    void quit();

private:
    void runOnce(int timeoutMs);
    void runPosted();

    int epoll_ = -1;
    int wake_ = -1;  // eventfd: posted tasks wait
    std::map<int, Handler> handlers_;  // UI thread only
    std::mutex mutex_;  // guards tasks_ and quit_
    std::deque<std::function<void()>> tasks_;
    bool quit_ = false;
};
