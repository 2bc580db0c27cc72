/*
 * Runs pushes, trims and takes through small rings and checks which stereo frames survive and how
 * far the consumed position moves. Each frame carries its own running number as its sample value,
 * so a lost, repeated or misplaced frame shows up as a wrong number. The last test checks sample
 * repair on its own.
 */
#include "audio/audio_ring.h"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>

namespace {

std::vector<float> frames(int from, int n) {
    std::vector<float> s(2 * size_t(n));
    for (int i = 0; i < n; ++i) s[2 * i] = s[2 * i + 1] = float(from + i);
    return s;
}

}  // namespace

TEST(AudioRingTest, FullRingKeepsTheNewestFramesAndCountsTheRest) {
    struct Case {
        std::vector<int> pushes;  // sizes pushed in order, numbered on
        // Overwritten frames count as consumed too: pushing 8 then 4 into 10 places drops frames 0
        // and 1, so taking 10 starts at 2 and ends at position 12.
        int take;
        int firstTaken;
        uint64_t consumedAfter;
    } cases[] = {
        {{3, 4}, 5, 0, 5},          // fits
        {{8, 4}, 10, 2, 12},        // two overwritten
        {{25}, 10, 15, 25},         // one push larger than the ring
        {{6, 6, 25}, 10, 27, 37},   // wraps, then floods
    };
    for (const Case& c : cases) {
        AudioRing ring(10);
        int next = 0;
        for (int n : c.pushes) {
            auto s = frames(next, n);
            ring.push(s.data(), uint64_t(n));
            next += n;
        }
        std::vector<float> out(20, -1);
        uint64_t n = ring.take(out.data(), uint64_t(c.take));
        ASSERT_EQ(n, uint64_t(c.take));
        for (int i = 0; i < c.take; ++i) ASSERT_EQ(out[2 * i], float(c.firstTaken + i)) << i;
        EXPECT_EQ(ring.consumed(), c.consumedAfter);
    }
}

TEST(AudioRingTest, SilenceTrimAndReset) {
    AudioRing ring(8);
    auto s = frames(1, 6);
    ring.push(s.data(), 6);
    ring.push(nullptr, 2, true);
    EXPECT_EQ(ring.count(), 8u);
    // Trimming drops the oldest: of 1 to 6 and two silent frames, 6 and the silence stay. Asking
    // for more than is held drops nothing.
    EXPECT_EQ(ring.trimTo(3), 5u);
    EXPECT_EQ(ring.trimTo(5), 0u);
    float out[6];
    uint64_t before = 99;
    EXPECT_EQ(ring.take(out, 5, &before), 3u);
    // The position before the take already includes the 5 trimmed frames.
    EXPECT_EQ(before, 5u);
    EXPECT_EQ(out[0], 6.0f);
    EXPECT_EQ(out[2], 0.0f);
    ring.reset();
    EXPECT_EQ(ring.count(), 0u);
    EXPECT_EQ(ring.consumed(), 0u);
}

TEST(AudioRingTest, SaneSamplesMendsOnlyWhatIsNotFiniteOrFarTooLoud) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> in, out;
    } cases[] = {
        {{0.5f, -1.0f, 16.0f, -16.0f}, {0.5f, -1.0f, 16.0f, -16.0f}},
        {{nan, 0.25f, -nan, 1.0f}, {0.0f, 0.25f, 0.0f, 1.0f}},
        {{inf, -inf, 1e30f, -17.0f}, {16.0f, -16.0f, 16.0f, -16.0f}},
    };
    for (const Case& c : cases) {
        std::vector<float> scratch;
        const float* got = saneSamples(c.in.data(), c.in.size() / 2, scratch);
        // NaN becomes 0 and anything beyond 16 either way is clamped, so -17 gives -16.
        for (size_t i = 0; i < c.out.size(); ++i) EXPECT_EQ(got[i], c.out[i]) << i;
        // Sound that needs nothing is passed through without a copy.
        EXPECT_EQ(got == c.in.data(), c.in == c.out);
    }
}
