// The picture clock of media players on fake times and a fake channel clock.
#include "libs/media/media_frame_queue.h"

#include "libs/common/clock.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr int64_t F = 10000000;  // ticks per second

// The audio engine's clock as a test sets it.
class FakeChannel final : public AudioPushTarget {
public:
    int state = 1;           // -1 no channel, 0 idle, 1 playing, 2 waiting
    double position = 0;     // stream position at `anchor` (playing) or held
    int64_t anchor = 0;      // sample position of the position
    std::vector<int> raised;

    int64_t samplesAt(int64_t ticks) const override { return ticks * 48000 / F; }
    int64_t mixerLag() override { return 0; }
    void pushAudio(const std::string&, const float*, uint64_t, int64_t, bool, int) override {}
    int64_t pushBacklog(const std::string&) override { return 0; }
    int64_t resetPush(const std::string&) override { return 1; }
    void raiseLiveBuffer(const std::string&, int ms) override { raised.push_back(ms); }
    void restoreLiveBuffer(const std::string&, int) override {}
    PushClockState channelClock(const std::string&, int64_t now, double* out) override {
        if (state < 0) return PushClockState::NoChannel;
        *out = state == 1 ? position + double(now - anchor) : position;
        return static_cast<PushClockState>(state);
    }
};

MediaFrameQueue makeQueue(FakeChannel* ch, double fps, bool live = false, bool audio = true) {
    MediaFrameQueue q;
    q.audio = ch;
    q.channelId = "m";
    q.isLive = live;
    q.hasAudio = audio;
    q.frameWidth = 2;
    q.frameHeight = 2;
    q.setRate(fps);
    return q;
}

void queueAt(MediaFrameQueue& q, int64_t t) {
    std::vector<uint8_t> px(16, 1);
    q.queueFrame(px, t);
}

TEST(MediaFrameQueue, StampsFollowTheEarliestArrivalsThroughBurstsLateRunsAndEarlyJumps) {
    // Bursts: three pictures at once every three frame times still get
    // evenly spaced due times (the first of each burst sets the base).
    {
        MediaFrameQueue q = makeQueue(nullptr, 30);
        const double ft = q.frameTicks;
        const int64_t t0 = 100 * F;
        for (int b = 0; b < 10; ++b)
            for (int i = 0; i < 3; ++i) queueAt(q, t0 + int64_t(b * 3 * ft));
        for (size_t i = 1; i < q.frameQueue.size(); ++i)
            EXPECT_NEAR(q.frameQueue[i].due - q.frameQueue[i - 1].due, ft, ft * 0.01) << i;
    }
    // One picture 5 frames late leaves the base (but for its drift).
    {
        MediaFrameQueue q = makeQueue(nullptr, 60);
        const double ft = q.frameTicks;
        const int64_t t0 = 100 * F;
        for (int i = 0; i < 10; ++i) queueAt(q, t0 + int64_t(i * ft));
        const double base = q.baseTicks;
        queueAt(q, t0 + int64_t(15 * ft));
        EXPECT_NEAR(q.baseTicks, base - F * 0.001 / 60, 1);
        EXPECT_EQ(q.lateCount, 1);
    }
    // At 60 fps, 30 late pictures in a row re-base on the earliest of them;
    // at 2 fps two suffice.
    for (double fps : {60.0, 2.0}) {
        MediaFrameQueue q = makeQueue(nullptr, fps);
        const double ft = q.frameTicks;
        const int64_t t0 = 100 * F;
        queueAt(q, t0);
        const int run = std::max(2, int(fps * 0.5));
        // Late by 10 frames, then by 8 (the earliest), then by 9.
        for (int i = 1; i <= run; ++i) {
            const double late = i == 2 ? 8 : i == 1 ? 10 : 9;
            queueAt(q, t0 + int64_t((i + late) * ft));
            if (i < run) EXPECT_LT(q.baseTicks, t0 + ft) << fps << " " << i;
        }
        EXPECT_NEAR(q.baseTicks, t0 + 8 * ft, 2) << fps;
        EXPECT_EQ(q.lateCount, 0);
    }
    // Far early (more than 4 frames): the base jumps at once.
    {
        MediaFrameQueue q = makeQueue(nullptr, 30);
        const double ft = q.frameTicks;
        const int64_t t0 = 100 * F;
        queueAt(q, t0);
        queueAt(q, t0 + int64_t(ft) - int64_t(6 * ft));
        EXPECT_NEAR(q.baseTicks, t0 - 6 * ft, 2);
    }
    // Drift: a decoder exactly on time leaves the base sinking 1 ms per
    // second of pictures, and every arrival pulls it up again.
    {
        MediaFrameQueue q = makeQueue(nullptr, 50);
        const double ft = q.frameTicks;
        queueAt(q, 100 * F);
        queueAt(q, 100 * F + int64_t(ft) - 100);  // 10 us early: below the drift of 20 us
        EXPECT_NEAR(q.baseTicks, 100 * F - 100, 1);
    }
}

TEST(MediaFrameQueue, QueueLimitsKeepTheNewestAndCirculateBuffers) {
    struct Case {
        bool live;
        uint32_t w, h;
        double fps;
        uint64_t limit;
    } cases[] = {{false, 1920, 1080, 60, 12}, {true, 1920, 1080, 60, 50}, {true, 1920, 1080, 10, 12},
                 {true, 640, 360, 60, 56}};
    for (const Case& c : cases) {
        MediaFrameQueue q = makeQueue(nullptr, c.fps, c.live);
        q.frameWidth = c.w;
        q.frameHeight = c.h;
        for (int i = 0; i < 80; ++i) queueAt(q, 100 * F + int64_t(i * q.frameTicks));
        EXPECT_EQ(q.queueLimit, c.limit) << c.w << " " << c.fps;
        EXPECT_EQ(q.frameQueue.size(), c.limit);
        EXPECT_EQ(q.frameQueue.back().index, 79);
        EXPECT_LE(q.spareBuffers.size(), MediaFrameQueue::kSpareMax);
    }
    // A dropped picture's buffer comes back to the reader.
    MediaFrameQueue q = makeQueue(nullptr, 30);
    for (int i = 0; i < 12; ++i) queueAt(q, 100 * F + i * 333333);
    std::vector<uint8_t> px(16, 7);
    q.queueFrame(px, 100 * F + 12 * 333333);
    EXPECT_EQ(px.size(), 16u);  // the oldest one's buffer, handed back
}

TEST(MediaFrameQueue, PicturesFollowTheChannelClock) {
    FakeChannel ch;
    MediaFrameQueue q = makeQueue(&ch, 30);
    for (int i = 0; i < 10; ++i) queueAt(q, 100 * F);
    ch.state = 1;
    ch.position = 0;
    ch.anchor = 0;
    VideoFrame f;
    // Frame k is due when k <= round(position * 30 / 48000).
    struct Step {
        double position;
        bool shown;
        uint8_t firstByteIndex;  // not used: index checked through the queue
        int64_t nextIndex;       // oldest left in the queue
    } steps[] = {{0, true, 0, 1}, {799, false, 0, 1}, {800, true, 0, 2}, {1599, false, 0, 2}, {4800, true, 0, 4}};
    for (const Step& s : steps) {
        ch.position = s.position;
        ch.anchor = ch.samplesAt(100 * F);
        EXPECT_EQ(q.takeFrame(f, 100 * F), s.shown) << s.position;
        EXPECT_EQ(q.frameQueue.front().index, s.nextIndex) << s.position;
        if (s.shown) q.recycleFrame(f);
    }
    // Three due at once: the newest is shown, the two older buffers are
    // spare again.
    EXPECT_EQ(q.spareBuffers.size(), 4u);
    q.spareBuffers.clear();
    ch.position = 7 * 1600;  // frame 7
    EXPECT_TRUE(q.takeFrame(f, 100 * F));
    EXPECT_EQ(q.frameQueue.front().index, 8);
    EXPECT_EQ(q.spareBuffers.size(), 3u);  // frames 4, 5, 6
    EXPECT_EQ(f.width, 2);
    // A waiting channel holds its position: nothing more is due (within
    // half a second of the pictures' own times: an underrun).
    ch.state = 2;
    EXPECT_FALSE(q.takeFrame(f, 100 * F + F / 2));
}

TEST(MediaFrameQueue, PicturesOfAFileGoOnWhenItsSoundEndsFirst) {
    for (bool live : {false, true}) {
        FakeChannel ch;
        MediaFrameQueue q = makeQueue(&ch, 10, live);
        const int64_t t0 = 100 * F;
        ch.state = 1;
        ch.anchor = ch.samplesAt(t0);
        queueAt(q, t0);
        VideoFrame f;
        EXPECT_TRUE(q.takeFrame(f, t0));
        // The sound ran out at frame 2: the clock waits there for good.
        ch.state = 2;
        ch.position = 2 * 4800;
        // The decoder goes on: frames 1..12 arrive on time; the queue fills
        // while the clock holds them (frame 2 and before are shown).
        int64_t now = t0;
        for (int i = 1; i <= 12; ++i) {
            now = t0 + i * F / 10;
            queueAt(q, now);
            q.takeFrame(f, now);
        }
        EXPECT_FALSE(q.soundNeverStarted) << live;
        for (int i = 13; i <= 16; ++i) {
            now = t0 + i * F / 10;
            queueAt(q, now);
            q.takeFrame(f, now);
        }
        // A file's pictures keep their own pace once the queue is full and
        // overdue; a live input keeps waiting for its sound (an underrun).
        EXPECT_EQ(q.soundNeverStarted, !live) << live;
        if (!live) EXPECT_TRUE(q.frameQueue.empty());
    }
}

TEST(MediaFrameQueue, IdleSoundShowsTheFirstPictureThenFallsBackToItsOwnClock) {
    for (bool live : {false, true}) {
        FakeChannel ch;
        ch.state = 0;
        MediaFrameQueue q = makeQueue(&ch, 10, live);
        const int64_t t0 = 100 * F;
        for (int i = 0; i < 10; ++i) queueAt(q, t0 + i * F / 10);
        VideoFrame f;
        EXPECT_TRUE(q.takeFrame(f, t0));  // index 0 while the sound has not begun
        EXPECT_FALSE(q.takeFrame(f, t0 + F / 2));
        const int64_t wait = live ? 4 * F : F;
        EXPECT_FALSE(q.takeFrame(f, t0 + wait));  // not yet past the wait
        EXPECT_FALSE(q.soundNeverStarted);
        // Past it: its own clock, every picture due by its stamp.
        EXPECT_TRUE(q.takeFrame(f, t0 + wait + 1));
        EXPECT_TRUE(q.soundNeverStarted);
        EXPECT_TRUE(q.frameQueue.empty());
        // Own clock is final: a sound clock that starts now holds nothing back.
        ch.state = 1;
        ch.position = 0;
        const int64_t t1 = t0 + wait + F;
        queueAt(q, t1);
        EXPECT_TRUE(q.takeFrame(f, t1 + 1));
    }
    // No channel at all: the own clock at once.
    FakeChannel none;
    none.state = -1;
    MediaFrameQueue q = makeQueue(&none, 30);
    queueAt(q, 100 * F);
    queueAt(q, 100 * F);
    VideoFrame f;
    EXPECT_TRUE(q.takeFrame(f, 100 * F));
    EXPECT_TRUE(q.soundNeverStarted);
    EXPECT_FALSE(q.takeFrame(f, 100 * F + 100));
}

TEST(MediaFrameQueue, LiveQueueAtItsLimitStillShowsAPicturePerFrameAndLagRaisesTheBuffer) {
    FakeChannel ch;
    ch.state = 1;
    ch.position = 0;
    MediaFrameQueue q = makeQueue(&ch, 10, true);
    const int64_t t0 = 100 * F;
    for (int i = 0; i < 20; ++i) queueAt(q, t0 + i * F / 10);
    ASSERT_EQ(q.frameQueue.size(), q.queueLimit);
    VideoFrame f;
    ch.anchor = ch.samplesAt(t0);
    // The clock stands before the oldest queued index: forced picks.
    ch.state = 2;
    ch.position = 0;
    EXPECT_TRUE(q.takeFrame(f, t0));
    EXPECT_FALSE(q.takeFrame(f, t0));  // below the limit now

    // Lag: the picture stays more than one frame behind its sound on two
    // checks a second apart, with at most one queued: the buffer is raised
    // by 20 ms + the lag.
    FakeChannel lag;
    MediaFrameQueue l = makeQueue(&lag, 10, true);
    lag.state = 1;
    int64_t now = t0;
    queueAt(l, now);
    lag.position = 0;
    lag.anchor = lag.samplesAt(now);
    ASSERT_TRUE(l.takeFrame(f, now));  // firstShownAt
    // The pictures arrive 5 frames behind the sound from then on.
    int64_t frame = 1;
    for (int tick = 1; tick <= 60; ++tick) {
        now = t0 + tick * F / 10;
        queueAt(l, now);
        ++frame;
        lag.position = double(frame + 5) * 4800;
        lag.anchor = lag.samplesAt(now);
        l.takeFrame(f, now);
    }
    ASSERT_FALSE(lag.raised.empty());
    // diff = newest - target = -5 (or -6 as frames are counted): 20 + 500 ms.
    EXPECT_GE(lag.raised[0], 520);
    EXPECT_LE(lag.raised[0], 620);
}

TEST(MediaFrameQueue, SampledClockShowsTheFirstPictureAndDropsLateOnes) {
    FakeChannel ch;
    ch.state = 0;
    MediaFrameQueue q = makeQueue(&ch, 25);
    for (int i = 0; i < 4; ++i) q.queueSampled(std::vector<uint8_t>(16), i * 1920.0, i);
    VideoFrame f;
    const int64_t t0 = 100 * F;
    EXPECT_TRUE(q.takeFrameSampled(f, t0));  // the first at once
    EXPECT_FALSE(q.takeFrameSampled(f, t0 + F / 10));
    // Sound plays: frame k is due when position + half a frame reaches it.
    ch.state = 1;
    ch.anchor = ch.samplesAt(t0);
    ch.position = 1920 - 960;
    EXPECT_TRUE(q.takeFrameSampled(f, t0));
    EXPECT_EQ(q.frameQueue.front().index, 2);
    // 1.5 frames before now the clock was past frame 3: frame 2 is dropped.
    ch.position = 3 * 1920 + 1440;
    ch.anchor = ch.samplesAt(t0);
    q.dropLateSampled(t0 + F * 3 / 50);
    ASSERT_EQ(q.frameQueue.size(), 1u);
    EXPECT_EQ(q.frameQueue.front().index, 3);

    // Without sound, the own clock re-bases when the oldest picture falls
    // more than 250 ms behind (the times of a new loop pass).
    MediaFrameQueue own = makeQueue(&ch, 25, false, false);
    own.queueSampled(std::vector<uint8_t>(16), 0, 0);
    own.queueSampled(std::vector<uint8_t>(16), 1920, 1);
    EXPECT_TRUE(own.takeFrameSampled(f, t0));
    EXPECT_FALSE(own.takeFrameSampled(f, t0 + F / 100));  // frame 1 is due half a frame early
    EXPECT_TRUE(own.takeFrameSampled(f, t0 + F / 25));
    own.queueSampled(std::vector<uint8_t>(16), 0, 0);  // far behind
    EXPECT_TRUE(own.takeFrameSampled(f, t0 + 10 * F));
}

TEST(MediaFrameQueue, LatencyPercentile) {
    EXPECT_EQ(latencyPercentile({4, 1, 3, 2}, 0.5), 3);
    EXPECT_EQ(latencyPercentile({4, 1, 3, 2}, 0.95), 4);
    EXPECT_EQ(latencyPercentile({}, 0.5), 0);
}

}  // namespace
