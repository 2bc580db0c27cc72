// The camera program's frame pump against the engine's real writer, both on
// one clock the test moves: the request and its heartbeat, pacing, standby
// pictures while no engine writes, live pictures without duplicates, and
// the schedule after a stall.
#include "libs/protocol/heartbeat.h"
#include "libs/protocol/virtual_camera_shm.h"
#include "libs/protocol/protocol_test_util.h"
#include "vcam/frame_pump.h"
#include "vcam/nv12_picture.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

struct CollectingSink final : FrameSink {
    std::vector<std::vector<uint8_t>> frames;
    bool open = true;
    bool deliver(const uint8_t* nv12, int w, int h) override {
        frames.emplace_back(nv12, nv12 + size_t(w) * h * 3 / 2);
        return open;
    }
};

class FramePumpTest : public ::testing::Test {
protected:
    FramePump::Options options(int w, int h, double fps) {
        FramePump::Options o;
        o.width = w;
        o.height = h;
        o.fps = fps;
        o.mappingName = names.mapping;
        o.eventName = names.event;
        return o;
    }
    // The engine publishes one picture whose every luma byte is `y`.
    void publish(VirtualCameraShm& writer, uint8_t y) {
        int w = 0, h = 0;
        ASSERT_TRUE(writer.pollClient(true, &w, &h));
        uint8_t* area = writer.beginFrame(w, h);
        ASSERT_NE(area, nullptr);
        std::memset(area, y, size_t(w) * h);
        std::memset(area + size_t(w) * h, 128, size_t(w) * h / 2);
        writer.commitFrame();
    }
    TestShmNames names{"pump"};
    ManualClock clock;
    CollectingSink sink;
};

}  // namespace

TEST_F(FramePumpTest, StandbyAtTheFrameRateUntilAnEngineWritesThenLivePicturesWithoutDuplicates) {
    FramePump pump(clock, sink, options(64, 36, 30));
    ASSERT_EQ(pump.cycle(), FramePump::Cycle::Standby);
    ASSERT_TRUE(pump.channelOpen());
    ShmMapping view;
    int err = 0;
    ASSERT_TRUE(view.open(names.mapping, kVcamShmSize, &err));
    auto* h = static_cast<VcamShmHeader*>(view.data());
    EXPECT_EQ(checkVcamLayout(h, view.size()), VcamLayoutCheck::Ok);
    const VcamRequest r = readVcamRequest(h);
    EXPECT_EQ(r.width, 64);
    EXPECT_EQ(r.height, 36);
    EXPECT_EQ(r.fps, 30);
    EXPECT_EQ(r.heartbeat, clock.ms());
    EXPECT_EQ(sink.frames.back()[0], kStandbyY);

    // Period 33.3 ms, a quarter early at most.
    clock.advanceMs(20);
    EXPECT_EQ(pump.cycle(), FramePump::Cycle::Waiting);
    clock.advanceMs(6);
    EXPECT_EQ(pump.cycle(), FramePump::Cycle::Standby);
    EXPECT_EQ(vcamField(h->readerPlaceholder).load(), 2);

    VirtualCameraShm writer(clock, VcamNames{names.mapping, names.event});
    publish(writer, 77);
    clock.advanceMs(34);
    ASSERT_EQ(pump.cycle(), FramePump::Cycle::Live);
    EXPECT_EQ(sink.frames.back()[0], 77);
    EXPECT_EQ(vcamField(h->readerFrames).load(), 1);
    // Due again, but nothing new: no duplicate goes out.
    clock.advanceMs(34);
    EXPECT_EQ(pump.cycle(), FramePump::Cycle::Waiting);
    publish(writer, 90);
    EXPECT_EQ(pump.cycle(), FramePump::Cycle::Live);
    EXPECT_EQ(sink.frames.back()[0], 90);

    // The heartbeat is refreshed every 250 ms while nothing else changes.
    clock.advanceMs(300);
    pump.cycle();
    const int64_t beat = vcamField(h->readerHeartbeat).load();
    EXPECT_EQ(beat, clock.ms());
    clock.advanceMs(100);
    pump.cycle();
    EXPECT_EQ(vcamField(h->readerHeartbeat).load(), beat);
    clock.advanceMs(160);
    pump.cycle();
    EXPECT_EQ(vcamField(h->readerHeartbeat).load(), clock.ms());

    // The writer lets go: standby at once, not 500 ms later.
    writer.closeShm();
    clock.advanceMs(34);
    EXPECT_EQ(pump.cycle(), FramePump::Cycle::Standby);
    // And a writer that stopped without letting go counts for 500 ms only.
    VirtualCameraShm crashed(clock, VcamNames{names.mapping, names.event});
    clock.advanceMs(1000);
    publish(crashed, 50);
    clock.advanceMs(34);
    EXPECT_EQ(pump.cycle(), FramePump::Cycle::Live);
    clock.advanceMs(500);
    EXPECT_EQ(pump.cycle(), FramePump::Cycle::Standby);

    pump.finish();
    EXPECT_EQ(readVcamRequest(h).width, 0);
    EXPECT_EQ(readVcamRequest(h).fps, 0);
}

TEST_F(FramePumpTest, APictureOfAnotherSizeIsScaledToTheCameraSize) {
    FramePump pump(clock, sink, options(64, 36, 30));
    pump.cycle();
    VirtualCameraShm writer(clock, VcamNames{names.mapping, names.event});
    int w = 0, h = 0;
    ASSERT_TRUE(writer.pollClient(true, &w, &h));
    // A picture of twice the size (the request is taking effect): left half 20, right half 200.
    uint8_t* area = writer.beginFrame(128, 72);
    ASSERT_NE(area, nullptr);
    for (int y = 0; y < 72; ++y)
        for (int x = 0; x < 128; ++x) area[y * 128 + x] = x < 64 ? 20 : 200;
    std::memset(area + 128 * 72, 128, 128 * 36);
    writer.commitFrame();
    clock.advanceMs(34);
    ASSERT_EQ(pump.cycle(), FramePump::Cycle::Live);
    const auto& f = sink.frames.back();
    ASSERT_EQ(f.size(), 64u * 36 * 3 / 2);
    EXPECT_EQ(f[10 * 64 + 31], 20);
    EXPECT_EQ(f[10 * 64 + 32], 200);
}

TEST_F(FramePumpTest, AfterAStallTheScheduleStartsAgainInsteadOfBursting) {
    FramePump pump(clock, sink, options(64, 36, 30));
    pump.cycle();
    clock.advanceMs(1000);
    EXPECT_EQ(pump.cycle(), FramePump::Cycle::Standby);
    EXPECT_EQ(pump.cycle(), FramePump::Cycle::Waiting);
    EXPECT_GT(pump.waitMs(), 20);
    EXPECT_LE(pump.waitMs(), 33);
}

TEST_F(FramePumpTest, RatesBelowOneRunAtOneAndAClosedSinkEndsThePump) {
    FramePump pump(clock, sink, options(64, 36, 0.5));
    pump.cycle();
    clock.advanceMs(700);
    EXPECT_EQ(pump.cycle(), FramePump::Cycle::Waiting);
    clock.advanceMs(100);
    sink.open = false;
    EXPECT_EQ(pump.cycle(), FramePump::Cycle::Ended);
}
