// Callbacks into an owner that may go before the threads that call them
// (a worker left behind at the shut-down): every call runs under the
// gate's shared lock, and close() waits for the calls in progress and turns
// every later one into nothing, so nothing reaches the owner once it
// returned.
//
// Threads: use() from any thread; set() and close() from the owner's.
// `mutex_` is taken last: a hook may take the locks of what it calls, never
// this gate's own (no use() inside a hook, no close() from one).
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

template <typename Hooks>
class HookGate {
public:
    HookGate() = default;
    HookGate(const HookGate&) = delete;
    HookGate& operator=(const HookGate&) = delete;

    // Replaces the hooks (a closed gate stays closed).
    void set(Hooks hooks) {
        std::unique_lock lock(mutex_);
        hooks_ = std::move(hooks);
    }
    // Calls fn(hooks) unless the gate is closed; false when it is.
    template <typename Fn>
    bool use(Fn&& fn) const {
        std::shared_lock lock(mutex_);
        if (closed_) return false;
        std::forward<Fn>(fn)(hooks_);
        return true;
    }
    void close() {
        std::unique_lock lock(mutex_);
        closed_ = true;
    }
    bool closed() const {
        std::shared_lock lock(mutex_);
        return closed_;
    }

private:
    mutable std::shared_mutex mutex_;
    Hooks hooks_{};
    bool closed_ = false;
};
