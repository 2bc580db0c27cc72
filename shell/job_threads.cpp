#include "shell/job_threads.h"

#include <condition_variable>
#include <pthread.h>
#include <system_error>

// Shared with every job's thread, so one left behind never outlives what it
// touches at its end.
struct JobThreads::Shared {
    std::mutex mutex;  // guards `running` and every entry's done flag; a leaf lock
    std::condition_variable ended;
    size_t running = 0;
};

JobThreads::JobThreads(std::string name) : name_(std::move(name)), shared_(std::make_shared<Shared>()) {
    if (name_.size() > 15) name_.resize(15);
}

JobThreads::~JobThreads() { joinAll(std::chrono::milliseconds::max()); }

Result<> JobThreads::start(std::function<void()> job) {
    std::vector<std::thread> finished;
    Result<> started;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return Failure{"the owner is stopping", ""};
        {
            std::lock_guard sharedLock(shared_->mutex);
            for (auto it = threads_.begin(); it != threads_.end();) {
                if (*it->done) {
                    finished.push_back(std::move(it->thread));
                    it = threads_.erase(it);
                } else {
                    ++it;
                }
            }
            ++shared_->running;
        }
        auto done = std::make_shared<bool>(false);
        try {
            std::thread thread([shared = shared_, done, name = name_, work = std::move(job)]() mutable {
                pthread_setname_np(pthread_self(), name.c_str());
                work();
                // What the job holds goes before it counts as ended.
                work = nullptr;
                std::lock_guard sharedLock(shared->mutex);
                *done = true;
                --shared->running;
                shared->ended.notify_all();
            });
            threads_.push_back(Entry{std::move(thread), std::move(done)});
        } catch (const std::system_error& e) {
            std::lock_guard sharedLock(shared_->mutex);
            --shared_->running;
            started = Failure{e.what(), ""};
        }
    }
    // These have left their job: each join returns at once.
    for (std::thread& thread : finished) thread.join();
    return started;
}

size_t JobThreads::running() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->running;
}

bool JobThreads::joinAll(std::chrono::milliseconds timeout) {
    std::vector<Entry> all;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        all.swap(threads_);
    }
    bool ended;
    {
        // Only the threads still held: one left behind by an earlier call is
        // not waited for again.
        std::unique_lock lock(shared_->mutex);
        auto allEnded = [&] {
            for (const Entry& entry : all)
                if (!*entry.done) return false;
            return true;
        };
        if (timeout == std::chrono::milliseconds::max()) shared_->ended.wait(lock, allEnded);
        else shared_->ended.wait_for(lock, timeout, allEnded);
        ended = allEnded();
        // A job that ended is joined, one still held is left behind.
        for (Entry& entry : all)
            if (!*entry.done) entry.thread.detach();
    }
    for (Entry& entry : all)
        if (entry.thread.joinable()) entry.thread.join();
    return ended;
}
