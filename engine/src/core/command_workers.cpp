/*
 * Runs each job on its own loop and keeps a done flag beside it, so that finished threads can be
 * joined without waiting for busy ones. Starting or counting jobs does that clean-up; stopping
 * takes the whole list and joins what is left.
 */
#include "core/command_workers.h"

#include <algorithm>
#include <atomic>
#include <chrono>

CommandWorkers::~CommandWorkers() { stop(TaskLoop::Millis::max()); }

Result<> CommandWorkers::run(const std::string& name, std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under the same lock as the push below, so no job enters the list after stop has
    // swapped it out.
    if (stopped_) return Failure{"the workers have stopped", ""};
    reapFinished();
    Job entry{std::make_unique<TaskLoop>(name), std::make_shared<std::atomic<bool>>(false)};
    if (!entry.loop->start()) return Failure{"the thread cannot start", ""};
    entry.loop->post([job = std::move(job), done = entry.done] {
        struct MarkDone {
            std::atomic<bool>& done;
            ~MarkDone() { done.store(true); }
        } mark{*done};
        job();
    });
    // The loop ends once its one job has run.
    entry.loop->quit();
    jobs_.push_back(std::move(entry));
    return {};
}

void CommandWorkers::reapFinished() {
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        if (!it->done->load()) {
            ++it;
            continue;
        }
        it->loop->quitAndJoin(TaskLoop::Millis::max());
        it = jobs_.erase(it);
    }
}

size_t CommandWorkers::running() {
    std::lock_guard<std::mutex> lock(mutex_);
    reapFinished();
    return jobs_.size();
}

bool CommandWorkers::stop(TaskLoop::Millis timeout) {
    std::vector<Job> jobs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        jobs.swap(jobs_);
    }
    // The unbounded case is kept apart because adding max() to the current time would overflow.
    const bool forever = timeout == TaskLoop::Millis::max();
    const auto deadline = forever ? std::chrono::steady_clock::time_point::max()
                                  : std::chrono::steady_clock::now() + timeout;
    bool joined = true;
    // The jobs share one deadline: with 500 ms, a first join that takes 300 leaves 200 for the
    // next, and once the time is up the rest get 0.
    for (Job& job : jobs) {
        TaskLoop::Millis left = TaskLoop::Millis::max();
        if (!forever)
            left = std::max(TaskLoop::Millis(0),
                            std::chrono::ceil<TaskLoop::Millis>(deadline - std::chrono::steady_clock::now()));
        if (!job.loop->quitAndJoin(left)) joined = false;
    }
    return joined;
}
