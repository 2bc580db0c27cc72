// Slow work off the reading thread: the "worker" commands of the table and
// the engine's own start-up jobs (the encoder announcement). Each job runs
// on a TaskLoop of its own, so a plug-in scan of minutes never holds up a
// parameter change; the loops belong to this object, which joins them at
// shut-down.
#pragma once

#include "libs/common/failure.h"
#include "libs/common/task_loop.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CommandWorkers {
public:
    CommandWorkers() = default;
    // stop() without a bound: waits for every job still running.
    ~CommandWorkers();
    CommandWorkers(const CommandWorkers&) = delete;
    CommandWorkers& operator=(const CommandWorkers&) = delete;

    // Any thread: runs job on a new thread named `name`; the thread ends
    // with the job. A failure when the thread cannot start or the workers
    // have stopped (the job is dropped).
    Result<> run(const std::string& name, std::function<void()> job);

    // Main thread at shut-down: later jobs are refused; waits at most
    // `timeout` in all for the jobs that run. False when one is still held
    // (a call it cannot interrupt: a plug-in scan, a hung encoder probe); its
    // thread is then left behind, and whatever the job uses must outlive it.
    bool stop(TaskLoop::Millis timeout);

    // Jobs whose threads have not been joined yet (finished ones are joined
    // when the next job starts).
    size_t running();

private:
    struct Job {
        std::unique_ptr<TaskLoop> loop;
        std::shared_ptr<std::atomic<bool>> done;  // set by the job's thread as its last step
    };
    void reapFinished();  // mutex_ held

    // Guards jobs_ and stopped_. A leaf lock, never held while a job runs;
    // the joins of finished jobs under it wait only for a thread that is
    // leaving its loop.
    std::mutex mutex_;
    std::vector<Job> jobs_;
    bool stopped_ = false;
};
