// The threads of one owner that each run one job to its end: a job starts
// at once on a thread of its own (a slow request never holds another
// back, a picker waits for the user alone), and the owner joins them when
// it stops. Finished threads are joined as later jobs start.
//
// A job that blocks must be told to end by its owner first (a request
// cancelled, a picker closed, a socket closed); joinAll then waits for it.
// One that still does not end within the bound (a call it cannot
// interrupt) is left behind, detached: it must hold nothing but state it
// shares, and reach its owner only through a closed HookGate.
//
// Threads: start, running and joinAll from any thread but a job's own.
// `mutex_` guards threads_ and closed_ and is taken before the shared
// state's mutex; no job runs and no thread is joined under either.
#pragma once

#include "libs/common/failure.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class JobThreads {
public:
    // name: the threads' name (at most 15 bytes are kept), for debuggers.
    explicit JobThreads(std::string name);
    // joinAll without a bound: the jobs must have been told to end.
    ~JobThreads();
    JobThreads(const JobThreads&) = delete;
    JobThreads& operator=(const JobThreads&) = delete;

    // Runs job on a new thread. Fails when no thread can be made, or once
    // joinAll began (the job is dropped).
    Result<> start(std::function<void()> job);
    // Jobs started and not finished yet.
    size_t running() const;
    // No job starts any more; waits at most `timeout` for the running ones
    // and joins them. False when some were left behind.
    bool joinAll(std::chrono::milliseconds timeout);

private:
    struct Shared;
    struct Entry {
        std::thread thread;
        std::shared_ptr<bool> done;  // guarded by the shared state's mutex
    };

    std::string name_;
    std::shared_ptr<Shared> shared_;
    mutable std::mutex mutex_;
    std::vector<Entry> threads_;
    bool closed_ = false;
};
