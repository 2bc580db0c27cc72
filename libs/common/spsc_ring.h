// A fixed-size ring that hands elements from one thread to another without
// locks: the writer fills regions of free slots, the reader empties regions
// of filled slots, each in place, and every slot is allocated up front.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <memory>

// Threads: exactly one producer (prepareWrite, finishWrite) and one consumer
// (prepareRead, finishRead) at any time. No mutex: the two positions are the
// only shared state, each written by one side (release) and read by the
// other (acquire), so slots a position covers are fully written, or fully
// read, before the other side sees them. Several threads may take turns as
// the producer, or as the consumer, only when something else orders their
// turns (a mutex held across each turn, say). Never allocates, locks or
// waits after construction; it never sleeps either, so a side that finds no
// room or nothing to read has to come back later on its own.
template <typename T>
class SpscRing {
public:
    // A run of consecutive slots.
    struct Span {
        T* data = nullptr;
        size_t count = 0;
    };
    // What prepareWrite or prepareRead offers: `first`, then `second` when
    // the run wraps past the last slot to slot 0.
    struct Regions {
        Span first, second;
        size_t size() const { return first.count + second.count; }
        T& operator[](size_t i) const { return i < first.count ? first.data[i] : second.data[i - first.count]; }
    };

    // All `capacity` slots are usable (at least 1), value-initialised here.
    explicit SpscRing(size_t capacity)
        : capacity_(std::max<size_t>(capacity, 1)), slots_(std::make_unique<T[]>(capacity_)) {}
    SpscRing(const SpscRing&) = delete;
    SpscRing& operator=(const SpscRing&) = delete;

    size_t capacity() const { return capacity_; }

    // Producer: up to `wanted` free slots (fewer when the ring holds less
    // room); fill them, then publish how many with finishWrite.
    Regions prepareWrite(size_t wanted) {
        const size_t w = write_.load(std::memory_order_relaxed);
        // Acquire: the consumer is done with every slot it gave back.
        const size_t r = read_.load(std::memory_order_acquire);
        return regionsAt(w, std::min(wanted, capacity_ - distance(r, w)));
    }
    // Producer: n at most what the last prepareWrite offered.
    void finishWrite(size_t n) {
        const size_t w = write_.load(std::memory_order_relaxed);
        assert(n <= capacity_ - distance(read_.load(std::memory_order_acquire), w));
        write_.store(advance(w, n), std::memory_order_release);
    }

    // Consumer: up to `wanted` filled slots, oldest first; read them, then
    // give them back with finishRead.
    Regions prepareRead(size_t wanted) {
        const size_t r = read_.load(std::memory_order_relaxed);
        // Acquire: everything the producer wrote into these slots is visible.
        const size_t w = write_.load(std::memory_order_acquire);
        return regionsAt(r, std::min(wanted, distance(r, w)));
    }
    // Consumer: n at most what the last prepareRead offered.
    void finishRead(size_t n) {
        const size_t r = read_.load(std::memory_order_relaxed);
        assert(n <= distance(r, write_.load(std::memory_order_acquire)));
        read_.store(advance(r, n), std::memory_order_release);
    }

    // Either side, or anyone for a figure: exact for the side that calls it
    // about its own work, a snapshot otherwise.
    size_t readable() const {
        return distance(read_.load(std::memory_order_acquire), write_.load(std::memory_order_acquire));
    }
    size_t writable() const { return capacity_ - readable(); }

private:
    // Positions run over [0, 2 * capacity), so equal positions mean empty and
    // positions one capacity apart mean full, with no slot left unused and no
    // counter that could ever overflow.
    size_t distance(size_t from, size_t to) const { return to >= from ? to - from : to + 2 * capacity_ - from; }
    size_t advance(size_t pos, size_t n) const {
        pos += n;
        return pos >= 2 * capacity_ ? pos - 2 * capacity_ : pos;
    }
    Regions regionsAt(size_t pos, size_t n) const {
        const size_t index = pos >= capacity_ ? pos - capacity_ : pos;
        Regions out;
        out.first = Span{&slots_[index], std::min(n, capacity_ - index)};
        if (n > out.first.count) out.second = Span{&slots_[0], n - out.first.count};
        return out;
    }

    const size_t capacity_;
    const std::unique_ptr<T[]> slots_;
    // Apart, so the two sides do not keep taking one cache line from each
    // other.
    alignas(64) std::atomic<size_t> write_{0};  // written by the producer only
    alignas(64) std::atomic<size_t> read_{0};   // written by the consumer only
};
