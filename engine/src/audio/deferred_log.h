// DeferredLog: log lines of the real-time mixer, handed to another thread to
// write (a log write may block on the terminal or a pipe). A fixed ring of
// fixed lines, one producer and one consumer, no locks and no allocation; a
// line that finds the ring full is dropped and counted.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

class DeferredLog {
public:
    // Producer (the mixer thread).
    void post(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        const uint32_t head = head_.load(std::memory_order_relaxed);
        if (head - tail_.load(std::memory_order_acquire) >= kLines) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(lines_[head % kLines], kLineBytes, fmt, ap);
        va_end(ap);
        head_.store(head + 1, std::memory_order_release);
    }
    // Consumer: writes every waiting line through `write`.
    template <typename F>
    void drain(F&& write) {
        uint32_t tail = tail_.load(std::memory_order_relaxed);
        while (tail != head_.load(std::memory_order_acquire)) {
            write(lines_[tail % kLines]);
            tail_.store(++tail, std::memory_order_release);
        }
    }
    uint32_t dropped() const { return dropped_.load(); }

private:
    static constexpr uint32_t kLines = 16;
    static constexpr int kLineBytes = 256;
    char lines_[kLines][kLineBytes] = {};
    std::atomic<uint32_t> head_{0}, tail_{0}, dropped_{0};
};
