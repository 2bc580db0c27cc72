// The native encode session on the fake NVIDIA driver (no GPU here; the fake
// encodes with libx264 on a worker thread and holds B-frames like NVENC): the
// configuration it asks for, the slots and their reuse, the order and time
// stamps of what it hands out, bitrate changes, and failures that stick.
#include "outputs/nvenc_encoder.h"

#include "libs/common/process.h"
#include "support/engine_process.h"
#include "support/fake_nvenc.h"
#include "support/media_fixtures.h"
#include "support/media_probe.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

constexpr uint32_t kW = 160, kH = 120;
constexpr size_t kPicture = kW * kH * 3 / 2;

// A flat picture whose luma tells it apart.
std::vector<uint8_t> picture(int luma) {
    std::vector<uint8_t> p(kPicture, 128);
    std::fill(p.begin(), p.begin() + kW * kH, static_cast<uint8_t>(luma));
    return p;
}

struct Pes {
    int64_t pts = -1, dts = -1;
    bool randomAccess = false;
};

int64_t stamp(const uint8_t* p) {
    return (int64_t{p[0] & 0x0E} << 29) | (int64_t{p[1]} << 22) | (int64_t{p[2] >> 1} << 15) | (int64_t{p[3]} << 7) |
           (p[4] >> 1);
}

// The PES headers of the video PID, in order.
std::vector<Pes> pesHeaders(const std::vector<uint8_t>& ts) {
    std::vector<Pes> out;
    for (size_t at = 0; at + kTsPacketSize <= ts.size(); at += kTsPacketSize) {
        const uint8_t* p = ts.data() + at;
        const int pid = ((p[1] & 0x1F) << 8) | p[2];
        if (pid != kTsVideoPid || !(p[1] & 0x40)) continue;
        size_t payload = 4;
        bool ra = false;
        if (p[3] & 0x20) {
            ra = p[4] > 0 && (p[5] & 0x40);
            payload = 5 + p[4];
        }
        const uint8_t* pes = p + payload;
        out.push_back({stamp(pes + 9), stamp(pes + 14), ra});
    }
    return out;
}

class NvencEncoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fake.ok());
        api = FakeNvenc::load();
        ASSERT_TRUE(api->loaded) << api->error;
    }

    bool openSession(NvencEncoder& e, bool stream = false, int kbps = 2000) {
        Result<> opened = e.open(kW, kH, 30, kbps, stream);
        EXPECT_TRUE(opened) << opened.failure().reason;
        return opened.ok();
    }

    // Collects until the encoder says there is no more.
    std::vector<std::vector<uint8_t>> drainAll(NvencEncoder& e) {
        std::vector<std::vector<uint8_t>> got;
        std::atomic<bool> stop{false};
        std::vector<uint8_t> out;
        while (e.lockOutput(out, stop)) got.push_back(out);
        return got;
    }

    FakeNvenc fake;
    std::unique_ptr<NvencApi> api;
};

TEST_F(NvencEncoderTest, SessionIsConfiguredForRecordingsAndStreams) {
    struct Case {
        bool stream;
        int64_t vbv, vbvDelay, filler;
    };
    // A recording keeps two seconds of data and the preset's initial delay;
    // a stream one second for both and filler data to hold its rate.
    for (const Case& c : {Case{false, 12000000, 777, 0}, Case{true, 6000000, 6000000, 1}}) {
        SCOPED_TRACE(c.stream ? "stream" : "recording");
        NvencEncoder e(*api);
        ASSERT_TRUE(openSession(e, c.stream, 6000));
        EXPECT_EQ(fake.value("width"), kW);
        EXPECT_EQ(fake.value("height"), kH);
        EXPECT_EQ(fake.value("fps"), 30);
        EXPECT_EQ(fake.value("async"), 0);  // Linux has no asynchronous mode
        EXPECT_EQ(fake.value("ptd"), 1);
        EXPECT_EQ(fake.value("highProfile"), 1);
        EXPECT_EQ(fake.value("gop"), 60);
        EXPECT_EQ(fake.value("idrPeriod"), 60);
        EXPECT_EQ(fake.value("frameIntervalP"), 3);
        EXPECT_EQ(fake.value("rc"), NV_ENC_PARAMS_RC_CBR);
        EXPECT_EQ(fake.value("averageBitRate"), 6000000);
        EXPECT_EQ(fake.value("maxBitRate"), 6000000);
        EXPECT_EQ(fake.value("vbvBufferSize"), c.vbv);
        EXPECT_EQ(fake.value("vbvInitialDelay"), c.vbvDelay);
        EXPECT_EQ(fake.value("filler"), c.filler);
        EXPECT_EQ(fake.value("repeatSPSPPS"), 1);
        EXPECT_EQ(fake.value("bt709"), 1);
    }
}

TEST_F(NvencEncoderTest, OpenFailuresNameTheirCauseAndReleaseWhatWasMade) {
    struct Case {
        const char* point;
        int status;
        int after;
        std::string error;
        bool sessionMade;
    };
    const Case cases[] = {
        {"cuda", 100, 0, "CUDA device failed (100): no NVIDIA GPU", false},
        {"session", NV_ENC_ERR_NO_ENCODE_DEVICE, 0,
         "NVENC session failed (" + std::to_string(NV_ENC_ERR_NO_ENCODE_DEVICE) +
             "): the engine's GPU may not be an NVIDIA GPU",
         false},
        {"preset", NV_ENC_ERR_UNSUPPORTED_PARAM, 0,
         "NVENC preset query failed (" + std::to_string(NV_ENC_ERR_UNSUPPORTED_PARAM) + ")", true},
        {"init", NV_ENC_ERR_OUT_OF_MEMORY, 0,
         "NVENC initialise failed (" + std::to_string(NV_ENC_ERR_OUT_OF_MEMORY) + ")", true},
        {"input", NV_ENC_ERR_OUT_OF_MEMORY, 5,
         "NVENC input buffer failed (" + std::to_string(NV_ENC_ERR_OUT_OF_MEMORY) + ")", true},
        {"bitstream", NV_ENC_ERR_GENERIC, 7,
         "NVENC bitstream buffer failed (" + std::to_string(NV_ENC_ERR_GENERIC) + ")", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        fake.clearFailures();
        fake.fail(c.point, c.status, c.after);
        auto count = [&](const char* key) { return std::max<int64_t>(0, fake.value(key)); };
        const int64_t destroyed = count("destroyed"), contexts = count("contextsDestroyed");
        NvencEncoder e(*api);
        Result<> opened = e.open(kW, kH, 30, 2000, false);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.failure().reason, c.error);
        EXPECT_FALSE(e.isOpen());
        EXPECT_EQ(count("destroyed") - destroyed, c.sessionMade ? 1 : 0);
        if (c.sessionMade) {
            EXPECT_EQ(count("contextsDestroyed") - contexts, 1);
        }
        EXPECT_FALSE(e.encode(picture(16).data(), kPicture, 0));
    }
    fake.clearFailures();
    // A driver that was never loaded, and sizes no session takes.
    NvencApi missing;
    missing.error = "libnvidia-encode.so.1 not found (no NVIDIA driver)";
    NvencEncoder none(missing);
    Result<> opened = none.open(kW, kH, 30, 2000, false);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.failure().reason, missing.error);
    NvencEncoder odd(*api);
    opened = odd.open(161, 120, 30, 2000, false);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.failure().reason, "NVENC picture size 161x120 not supported");
}

TEST_F(NvencEncoderTest, PicturesComeOutInSlotOrderWithTheirTimeStamps) {
    NvencEncoder e(*api);
    ASSERT_TRUE(openSession(e));
    const int count = 12;
    // Collected while submitting, as the output's pump does: eight slots
    // would not hold them all.
    std::vector<std::vector<uint8_t>> got;
    std::thread collector([&] { got = drainAll(e); });
    for (int i = 0; i < count; ++i) {
        std::vector<uint8_t> p = picture(20 + 18 * i);
        ASSERT_TRUE(e.encode(p.data(), p.size(), 2000)) << i;
        EXPECT_EQ(e.slotFrame(i % NvencEncoder::kSlots), i);
        // Pictures held for the B-frames count as submitted.
        EXPECT_EQ(e.submitted(), i + 1);
    }
    e.finish();
    collector.join();
    EXPECT_FALSE(e.encode(picture(16).data(), kPicture, 0));
    ASSERT_EQ(got.size(), static_cast<size_t>(count));
    EXPECT_EQ(e.queued(), 0);

    std::vector<uint8_t> ts;
    std::vector<Pes> pes;
    for (const auto& one : got) {
        std::vector<Pes> h = pesHeaders(one);
        ASSERT_EQ(h.size(), 1u);
        pes.push_back(h[0]);
        ts.insert(ts.end(), one.begin(), one.end());
    }
    // Output order I0 P3 B1 B2 P6 B4 B5 ...: the stream a second late, decoding
    // two pictures behind the output index.
    EXPECT_EQ(pes[0].pts, 90000);
    EXPECT_EQ(pes[0].dts, 84000);
    EXPECT_TRUE(pes[0].randomAccess);
    EXPECT_EQ(pes[1].pts, 99000);
    EXPECT_EQ(pes[1].dts, 87000);
    EXPECT_EQ(pes[2].pts, 93000);
    EXPECT_EQ(pes[2].dts, 90000);
    for (size_t i = 1; i < pes.size(); ++i) {
        EXPECT_LE(pes[i].dts, pes[i].pts);
        EXPECT_GT(pes[i].dts, pes[i - 1].dts);
        EXPECT_FALSE(pes[i].randomAccess);
    }

    // ffmpeg reads every picture back, in display order, with what was sent.
    TempDir dir;
    const std::string tsPath = dir.file("out.ts"), raw = dir.file("out.nv12");
    ASSERT_TRUE(writeFileBytes(tsPath, std::string(ts.begin(), ts.end())));
    ASSERT_TRUE(makeMedia({"-i", tsPath, "-f", "rawvideo", "-pix_fmt", "nv12"}, raw));
    std::string decoded;
    ASSERT_TRUE(readFileBytes(raw, &decoded));
    ASSERT_EQ(decoded.size(), kPicture * count);
    for (int i = 0; i < count; ++i) {
        const uint8_t centre = static_cast<uint8_t>(decoded[kPicture * i + kW * (kH / 2) + kW / 2]);
        EXPECT_NEAR(centre, 20 + 18 * i, 4) << "picture " << i;
    }
    const std::string mp4 = dir.file("out.mp4");
    ASSERT_TRUE(makeMedia({"-i", tsPath, "-c", "copy"}, mp4));
    ProbedMedia m = probeMedia(mp4);
    ASSERT_TRUE(m.ok) << m.error;
    ASSERT_TRUE(m.first("video"));
    EXPECT_EQ(m.first("video")->frames, count);
}

TEST_F(NvencEncoderTest, BusySlotRefusesUntilCollectedPassedItByTwo) {
    NvencEncoder e(*api);
    ASSERT_TRUE(openSession(e));
    std::vector<uint8_t> p = picture(80);
    for (int i = 0; i < NvencEncoder::kSlots; ++i) ASSERT_TRUE(e.encode(p.data(), p.size(), 0));
    // Slot 0 still holds picture 0: refused at once, nothing submitted.
    EXPECT_FALSE(e.encode(p.data(), p.size(), 0));
    EXPECT_EQ(e.submitted(), NvencEncoder::kSlots);

    std::atomic<bool> stop{false};
    std::vector<uint8_t> out;
    for (int collected = 1; collected <= 3; ++collected) {
        ASSERT_TRUE(e.lockOutput(out, stop));
        if (collected < 3) {
            EXPECT_FALSE(e.encode(p.data(), p.size(), 0)) << "collected " << collected;
            EXPECT_EQ(e.slotFrame(0), 0);
        }
    }
    // Picture 0 + 2 < 3 collected: its slot is free again.
    ASSERT_TRUE(e.encode(p.data(), p.size(), 0));
    EXPECT_EQ(e.slotFrame(0), NvencEncoder::kSlots);
    EXPECT_EQ(e.slotFrame(1), 1);

    // Waiting for a slot another thread frees: slot 1 needs 4 collected.
    std::thread collector([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        e.lockOutput(out, stop);
    });
    EXPECT_TRUE(e.encode(p.data(), p.size(), 2000));
    collector.join();
    EXPECT_EQ(e.slotFrame(1), NvencEncoder::kSlots + 1);
    e.finish();
    EXPECT_EQ(drainAll(e).size(), static_cast<size_t>(NvencEncoder::kSlots + 2 - 4));
}

TEST_F(NvencEncoderTest, CollectingWaitsAndObeysTheStopFlag) {
    NvencEncoder e(*api);
    ASSERT_TRUE(openSession(e));
    std::atomic<bool> stop{false};
    std::vector<uint8_t> out{1, 2, 3};
    // Nothing finished and nothing submitted: the stop flag ends the wait.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.store(true);
    });
    EXPECT_FALSE(e.lockOutput(out, stop));
    EXPECT_TRUE(out.empty());
    stopper.join();
    stop.store(false);
    // After the end of stream with nothing pending: false at once.
    e.finish();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(e.lockOutput(out, stop));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
    e.close();
    EXPECT_FALSE(e.encode(picture(16).data(), kPicture, 0));
}

TEST_F(NvencEncoderTest, BitrateChangesReconfigureWithoutReset) {
    NvencEncoder e(*api);
    ASSERT_TRUE(openSession(e, false, 6000));
    auto reconfigures = [&] { return std::max<int64_t>(0, fake.value("reconfigures")); };
    const int64_t before = reconfigures();
    EXPECT_FALSE(e.setBitrate(6000));  // already applied
    EXPECT_FALSE(e.setBitrate(0));
    EXPECT_FALSE(e.setBitrate(-300));
    EXPECT_EQ(reconfigures(), before);
    ASSERT_TRUE(e.setBitrate(3000));
    EXPECT_EQ(e.kbps(), 3000);
    EXPECT_EQ(reconfigures(), before + 1);
    EXPECT_EQ(fake.value("averageBitRate"), 3000000);
    EXPECT_EQ(fake.value("maxBitRate"), 3000000);
    EXPECT_EQ(fake.value("vbvBufferSize"), 6000000);
    EXPECT_EQ(fake.value("resetEncoder"), 0);
    EXPECT_EQ(fake.value("forceIDR"), 0);
    // A refused reconfiguration keeps the old rate and may be tried again.
    fake.fail("reconfigure", NV_ENC_ERR_INVALID_PARAM, 0);
    EXPECT_FALSE(e.setBitrate(1500));
    EXPECT_EQ(e.kbps(), 3000);
    fake.clearFailures();
    EXPECT_TRUE(e.setBitrate(1500));
    EXPECT_EQ(fake.value("averageBitRate"), 1500000);
    e.finish();
    EXPECT_FALSE(e.setBitrate(2000));
}

TEST_F(NvencEncoderTest, DriverFailuresStickAndEndBothLoops) {
    struct Case {
        const char* point;
        int after;  // calls of that point that succeed first
    };
    // map: the input buffer's lock; lock: the bitstream's; size and stamp: a
    // locked picture whose size or time stamp no picture can have.
    for (const Case& c : {Case{"map", 4}, Case{"encode", 4}, Case{"lock", 2}, Case{"size", 2}, Case{"stamp", 2}}) {
        SCOPED_TRACE(c.point);
        fake.clearFailures();
        fake.fail(c.point, NV_ENC_ERR_GENERIC, c.after);
        NvencEncoder e(*api);
        ASSERT_TRUE(openSession(e));
        std::vector<uint8_t> p = picture(100);
        int accepted = 0;
        for (int i = 0; i < 7; ++i) accepted += e.encode(p.data(), p.size(), 0);
        std::atomic<bool> stop{false};
        std::vector<uint8_t> out;
        int collected = 0;
        while (e.lockOutput(out, stop)) ++collected;
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(e.failed());
        // Sticky: nothing is taken any more, nothing more comes out.
        EXPECT_FALSE(e.encode(p.data(), p.size(), 0));
        EXPECT_FALSE(e.lockOutput(out, stop));
        EXPECT_FALSE(e.setBitrate(1000));
        const int64_t eos = fake.value("eos");
        e.finish();  // skips the end of stream of a failed session
        EXPECT_EQ(fake.value("eos"), eos);
        EXPECT_LE(collected, c.after);
        if (std::string(c.point) == "map" || std::string(c.point) == "encode") {
            EXPECT_EQ(accepted, c.after);
        }
    }
    fake.clearFailures();
}

TEST_F(NvencEncoderTest, RefusedEndOfStreamDrainsWhatIsReadyWithoutWaiting) {
    fake.fail("eos", NV_ENC_ERR_GENERIC, 0);
    NvencEncoder e(*api);
    ASSERT_TRUE(openSession(e));
    std::vector<uint8_t> p = picture(60);
    // 0 and 3 are answered; 4 and 5 stay held for their B-frames.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(e.encode(p.data(), p.size(), 0));
    e.finish();
    EXPECT_EQ(drainAll(e).size(), 4u);
    EXPECT_FALSE(e.failed());
}

}  // namespace
