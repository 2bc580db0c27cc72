#include "libs/media/thread_reaper.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

ThreadReaper::ThreadReaper(std::string name) : loop_(std::make_shared<TaskLoop>(std::move(name))) {
    loop_->start();
}

ThreadReaper::~ThreadReaper() {
    loop_->quitAndJoin(TaskLoop::Millis::max());
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, entry] : threads_) {
        // Still in its work at the reaper's end (the process is ending): a
        // library call it cannot leave; the process takes it down.
        if (entry.thread.joinable()) entry.thread.detach();
    }
}

Result<> ThreadReaper::run(const std::string& name, std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = nextId_++;
    Entry entry{name, {}};
    try {
        // Started under mutex_, so its join cannot run before it is listed.
        entry.thread = std::thread([this, id, loop = loop_, name = name.substr(0, 15), work = std::move(work)] {
            pthread_setname_np(pthread_self(), name.c_str());
            work();
            loop->post([this, id] { join(id); });
        });
    } catch (const std::system_error& e) {
        return Failure{e.what(), ""};
    }
    threads_.emplace(id, std::move(entry));
    return {};
}

void ThreadReaper::join(uint64_t id) {
    std::thread* thread = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = threads_.find(id);
        if (it == threads_.end()) return;
        thread = &it->second.thread;  // map nodes stay put; only this loop erases them
    }
    // The thread posted this as its last act: the join is immediate.
    thread->join();
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.erase(id);
    ended_.notify_all();
}

bool ThreadReaper::waitFor(const std::string& name, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return ended_.wait_for(lock, timeout, [&] {
        return std::none_of(threads_.begin(), threads_.end(), [&](const auto& t) { return t.second.name == name; });
    });
}

ThreadReaper& mediaThreadReaper() {
    static ThreadReaper reaper("mediareap");
    return reaper;
}
