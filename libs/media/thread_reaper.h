// Threads that must not be joined by whoever lets them go: a dropped media
// player's destructor (it kills a child and joins threads), an alert's
// decoder and a camera's reader (each may sit in a read the library cannot
// end at once). The reaper owns them: each runs its work on a thread of its
// own and, as it ends, asks the reaper's TaskLoop to join it, so no caller
// ever waits and no thread is left unowned.
//
// mutex_ guards threads_ and running_ (a leaf lock, never held across a
// join of a thread that has not ended: a thread takes no lock of the reaper
// after it posts its own join).
#pragma once

#include "libs/common/failure.h"
#include "libs/common/task_loop.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class ThreadReaper {
public:
    explicit ThreadReaper(std::string name);
    // Joins what has ended; a thread still running (the process is ending,
    // and it sits in a library call nothing can end) is left detached.
    ~ThreadReaper();
    ThreadReaper(const ThreadReaper&) = delete;
    ThreadReaper& operator=(const ThreadReaper&) = delete;

    // Any thread: runs work on a new thread named `name` (at most 15 bytes
    // are kept), owned here and joined once work returns. A failure (the
    // thread cannot start; work is dropped without running) says why.
    Result<> run(const std::string& name, std::function<void()> work);
    // Any thread: waits up to timeout until no thread named `name` runs.
    // False on time-out.
    bool waitFor(const std::string& name, std::chrono::milliseconds timeout);

private:
    struct Entry {
        std::string name;
        std::thread thread;
    };
    // Reaper loop: joins the thread that has just posted its end.
    void join(uint64_t id);

    // Shared with the threads, which post their own join: a thread still
    // running when the reaper goes posts into a loop that has quit.
    std::shared_ptr<TaskLoop> loop_;
    std::mutex mutex_;
    std::condition_variable ended_;  // with mutex_: a thread was joined
    std::map<uint64_t, Entry> threads_;
    uint64_t nextId_ = 1;
};

// The process's reaper of media threads ("mediareap"), made on first use
// and ended with the process: process-wide library state, as the threads it
// owns belong to objects (players, alerts, cameras) that no one owner holds.
ThreadReaper& mediaThreadReaper();
