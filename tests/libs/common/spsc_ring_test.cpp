#include "libs/common/spsc_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using Ring = SpscRing<int>;

// Writes `values` in one go; false when the ring did not offer room for all.
bool write(Ring& ring, const std::vector<int>& values) {
    Ring::Regions r = ring.prepareWrite(values.size());
    if (r.size() != values.size()) return false;
    for (size_t i = 0; i < values.size(); ++i) r[i] = values[i];
    ring.finishWrite(values.size());
    return true;
}

std::vector<int> read(Ring& ring, size_t wanted) {
    Ring::Regions r = ring.prepareRead(wanted);
    std::vector<int> out;
    for (size_t i = 0; i < r.size(); ++i) out.push_back(r[i]);
    ring.finishRead(r.size());
    return out;
}

// Moves both positions on by n, a capacity at a time at most.
void moveOn(Ring& ring, size_t n) {
    while (n > 0) {
        size_t step = std::min(n, ring.capacity());
        ASSERT_TRUE(write(ring, std::vector<int>(step, 0)));
        ASSERT_EQ(read(ring, step).size(), step);
        n -= step;
    }
}

}  // namespace

TEST(SpscRingTest, RegionsSplitWhereTheRunPassesTheLastSlot) {
    struct Case {
        size_t capacity;
        size_t start;   // where both positions stand first
        size_t wanted;  // asked of prepareWrite, then of prepareRead
        size_t first, second;
        size_t firstSlot;
    };
    const Case cases[] = {
        {8, 0, 5, 5, 0, 0},
        {8, 3, 5, 5, 0, 3},    // ends exactly on the last slot: one region
        {8, 6, 5, 2, 3, 6},    // wraps
        {8, 6, 20, 2, 6, 6},   // more than the room: everything, in two parts
        {8, 13, 5, 3, 2, 5},   // positions past one capacity index the same slots
        {8, 16, 8, 8, 0, 0},   // and past two they come round again
        {7, 23, 7, 5, 2, 2},   // a size that is not a power of two
        {1, 0, 3, 1, 0, 0},
        {1, 3, 1, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", start " << c.start << ", wanted " << c.wanted);
        Ring ring(c.capacity);
        moveOn(ring, c.start);
        Ring::Regions w = ring.prepareWrite(c.wanted);
        ASSERT_EQ(w.first.count, c.first);
        ASSERT_EQ(w.second.count, c.second);
        Ring::Regions probe = ring.prepareRead(1);
        EXPECT_EQ(probe.size(), 0u);  // nothing published yet
        EXPECT_EQ(w.first.data, probe.first.data) << "the write starts where the read stands";
        if (c.second > 0) {
            EXPECT_EQ(w.second.data + c.firstSlot, w.first.data) << "the second part is slot 0";
        }
        for (size_t i = 0; i < w.size(); ++i) w[i] = 100 + static_cast<int>(i);
        ring.finishWrite(w.size());

        Ring::Regions r = ring.prepareRead(c.wanted);
        ASSERT_EQ(r.first.count, c.first);
        ASSERT_EQ(r.second.count, c.second);
        EXPECT_EQ(r.first.data, w.first.data);
        EXPECT_EQ(r.second.data, w.second.data);
        for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i], 100 + static_cast<int>(i)) << i;
        ring.finishRead(r.size());
        EXPECT_EQ(ring.readable(), 0u);
    }
}

TEST(SpscRingTest, FullAndEmptyAreTold) {
    for (size_t start : {0u, 3u, 5u, 10u}) {
        SCOPED_TRACE(testing::Message() << "start " << start);
        Ring ring(5);
        moveOn(ring, start);
        EXPECT_EQ(ring.readable(), 0u);
        EXPECT_EQ(ring.writable(), 5u);
        EXPECT_EQ(ring.prepareRead(5).size(), 0u);
        EXPECT_EQ(ring.prepareWrite(0).size(), 0u);

        // Every slot is usable, and a full ring is not mistaken for an empty
        // one: equal slot indices, different positions.
        ASSERT_TRUE(write(ring, {1, 2, 3, 4, 5}));
        EXPECT_EQ(ring.readable(), 5u);
        EXPECT_EQ(ring.writable(), 0u);
        EXPECT_EQ(ring.prepareWrite(1).size(), 0u);
        EXPECT_FALSE(write(ring, {6}));

        // What is given back is room again, and order holds across the wrap.
        EXPECT_EQ(read(ring, 2), (std::vector<int>{1, 2}));
        EXPECT_EQ(ring.writable(), 2u);
        EXPECT_EQ(ring.prepareWrite(3).size(), 2u);
        ASSERT_TRUE(write(ring, {6, 7}));
        EXPECT_EQ(read(ring, 10), (std::vector<int>{3, 4, 5, 6, 7}));
        EXPECT_EQ(ring.readable(), 0u);

        // Publishing nothing changes nothing.
        ring.prepareWrite(3);
        ring.finishWrite(0);
        EXPECT_EQ(ring.readable(), 0u);
        ring.finishRead(0);
        EXPECT_EQ(ring.writable(), 5u);
    }
}

TEST(SpscRingTest, TwoThreadsPassEveryElementOnceAndInOrder) {
    // A small odd size and runs of every length keep both sides wrapping and
    // meeting at every offset; the loop ends when all has arrived.
    constexpr uint64_t kCount = 300000;
    SpscRing<uint64_t> ring(7);
    std::thread producer([&] {
        uint64_t next = 0;
        size_t run = 1;
        while (next < kCount) {
            auto w = ring.prepareWrite(std::min<uint64_t>(run, kCount - next));
            for (size_t i = 0; i < w.size(); ++i) w[i] = next + i;
            ring.finishWrite(w.size());
            next += w.size();
            run = run % 9 + 1;
            if (w.size() == 0) std::this_thread::yield();
        }
    });
    uint64_t expected = 0;
    uint64_t wrong = 0;
    size_t run = 1;
    while (expected < kCount) {
        auto r = ring.prepareRead(run);
        for (size_t i = 0; i < r.size(); ++i)
            if (r[i] != expected + i) ++wrong;
        ring.finishRead(r.size());
        expected += r.size();
        run = run % 11 + 1;
        if (r.size() == 0) std::this_thread::yield();
    }
    producer.join();
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(expected, kCount);
    EXPECT_EQ(ring.readable(), 0u);
}
