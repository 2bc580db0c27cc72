// The microphone program's capture loop against the engine's real writer,
// both on one clock the test moves: silence at the real-time rate without
// an engine, the clock mapping with the published delay, resyncs on delay
// changes of 5 ms or more and on a new engine, the enabled switch, and the
// counters written back.
#include "libs/protocol/protocol_test_util.h"
#include "libs/protocol/virtual_audio_shm.h"
#include "vaudio/capture_reader.h"

#include <gtest/gtest.h>

namespace {

struct Buffer {
    std::vector<float> samples;
    bool discontinuity;
};

class CaptureTest : public ::testing::Test {
protected:
    CaptureTest() : names("vaudio-capture"), capture(clock, VaudioCapture::Options{names.mapping, 480}) {}

    int cycle() {
        return capture.cycle([this](const float* s, int n, bool disc) {
            got.push_back(Buffer{std::vector<float>(s, s + 2 * n), disc});
            return true;
        });
    }
    // The engine's mixer: blocks of 480 frames on its sample clock up to the
    // clock's now, each sample holding its own position (left) and its
    // negation (right).
    void mix(VirtualAudioShm& writer, int64_t startTicks, int64_t* next) {
        const int64_t until = (clock.now() - startTicks) * 48000 / ticksPerSecond();
        float block[960];
        while (*next + 480 <= until) {
            for (int i = 0; i < 480; ++i) {
                block[2 * i] = float(*next + i);
                block[2 * i + 1] = -float(*next + i);
            }
            writer.onAudio(block, 480, *next);
            *next += 480;
        }
    }

    ManualClock clock;
    TestShmNames names;
    VaudioCapture capture;
    std::vector<Buffer> got;
};

}  // namespace

TEST_F(CaptureTest, WithoutAnEngineSilenceComesAtTheRealTimeRate) {
    cycle();
    const size_t first = got.size();
    for (int i = 0; i < 250; ++i) {  // one second in 4 ms steps
        clock.advanceMs(4);
        cycle();
    }
    EXPECT_NEAR(double(got.size() - first), 100.0, 1.0);
    for (const Buffer& b : got) {
        for (float v : b.samples) ASSERT_EQ(v, 0.0f);
    }
    EXPECT_FALSE(capture.mapped());
}

TEST_F(CaptureTest, PlaysTheRingDelayedOnTheEngineClockAndCountsItsBuffers) {
    const int64_t start = clock.now();
    VirtualAudioShm writer(clock, names.mapping, start);
    writer.setActive(true);
    int64_t next = 0;
    clock.advanceMs(500);
    mix(writer, start, &next);
    cycle();
    ASSERT_TRUE(capture.mapped());
    ASSERT_TRUE(capture.live());
    EXPECT_EQ(capture.delayMs(), 60);  // the writer's first delay, adopted at once
    got.clear();
    for (int i = 0; i < 50; ++i) {
        clock.advanceMs(4);
        mix(writer, start, &next);
        cycle();
    }
    ASSERT_GT(got.size(), 15u);
    for (size_t k = 0; k < got.size(); ++k) {
        const float p = got[k].samples[0];
        // Contiguous buffers, each sample its own position.
        if (k > 0) {
            EXPECT_EQ(p, got[k - 1].samples[0] + 480);
        }
        for (int i = 0; i < 480; ++i) {
            ASSERT_EQ(got[k].samples[2 * i], p + float(i));
        }
        EXPECT_FALSE(got[k].discontinuity);
    }
    // The newest buffer ends at most one buffer behind now − 60 ms.
    const double target = double(clock.now() - start) / ticksPerSecond() * 48000 - 60 * 48;
    const double end = got.back().samples[0] + 480;
    EXPECT_LE(end, target + 1);
    EXPECT_GE(end, target - 480 - 192 - 1);  // a 4 ms step is 192 frames

    ShmMapping view;
    int err = 0;
    ASSERT_TRUE(view.open(names.mapping, kVaudioShmSize, &err));
    auto* h = static_cast<VaudioShmHeader*>(view.data());
    EXPECT_GT(vaudioField(h->readerBlocks).load(), int64_t(got.size()));
    EXPECT_EQ(vaudioField(h->readerHeartbeat).load(), clock.ms());
    EXPECT_EQ(writer.stats().get("reading").asBool(false), true);

    // Switched off: silence, counted as silent buffers.
    writer.setEnabled(false);
    const int64_t silentBefore = vaudioField(h->readerSilent).load();
    got.clear();
    for (int i = 0; i < 10; ++i) {
        clock.advanceMs(4);
        mix(writer, start, &next);
        cycle();
    }
    ASSERT_FALSE(got.empty());
    for (const Buffer& b : got) EXPECT_EQ(b.samples[0], 0.0f);
    EXPECT_EQ(vaudioField(h->readerSilent).load(), silentBefore + int64_t(got.size()));
}

TEST_F(CaptureTest, DelayChangesBelowFiveMillisecondsAreIgnoredLargerOnesResync) {
    const int64_t start = clock.now();
    VirtualAudioShm writer(clock, names.mapping, start);
    writer.setActive(true);
    ShmMapping view;
    int err = 0;
    int64_t next = 0;
    clock.advanceMs(500);
    mix(writer, start, &next);
    cycle();
    ASSERT_TRUE(view.open(names.mapping, kVaudioShmSize, &err));
    auto* h = static_cast<VaudioShmHeader*>(view.data());
    struct Step {
        int published;
        int inUse;
        bool resync;
    };
    const Step steps[] = {{63, 60, false}, {65, 65, true}, {-20, 0, true}, {1500, 1000, true}, {997, 1000, false}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.published);
        vaudioField(h->delayMs).store(s.published);
        got.clear();
        clock.advanceMs(4);
        mix(writer, start, &next);
        cycle();
        clock.advanceMs(20);
        mix(writer, start, &next);
        cycle();
        EXPECT_EQ(capture.delayMs(), s.inUse);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front().discontinuity, s.resync);
    }
}

TEST_F(CaptureTest, ANewEngineRestartsTheClockAndAGoneOneLeavesSilence) {
    int64_t start = clock.now();
    int64_t next = 0;
    {
        VirtualAudioShm writer(clock, names.mapping, start);
        writer.setActive(true);
        clock.advanceMs(300);
        mix(writer, start, &next);
        cycle();
        ASSERT_TRUE(capture.live());
    }  // closed: heartbeat 0, the reader is at once without a writer
    got.clear();
    clock.advanceMs(10);
    cycle();
    EXPECT_FALSE(capture.live());
    EXPECT_TRUE(got.empty() || got.front().discontinuity);

    // Another engine (another clock origin) takes the block over.
    clock.advanceMs(700);
    start = clock.now();
    next = 0;
    VirtualAudioShm second(clock, names.mapping, start);
    second.setActive(true);
    clock.advanceMs(200);
    mix(second, start, &next);
    got.clear();
    clock.advanceMs(1000);  // the reader reopens at most once a second
    mix(second, start, &next);
    cycle();
    ASSERT_TRUE(capture.live());
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got.front().discontinuity);
    // Positions now follow the second engine's clock.
    const double target = double(clock.now() - start) / ticksPerSecond() * 48000 - 60 * 48;
    EXPECT_NEAR(got.back().samples[0] + 480, target, 480 + 1);
}
