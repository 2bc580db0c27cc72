// The live H.264 decoder on streams that libx264 makes at test time, and
// the letterbox of its pictures.
#include "libs/media/gpu_h264.h"

#include "libs/common/paths.h"
#include "libs/common/process.h"
#include "support/captured_log.h"
#include "support/h264_access_units.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

std::vector<std::string> encode(const std::string& source, int frames, const std::string& x264Params) {
    const std::string dir = "/tmp/mivora-gpuh264-test-" + std::to_string(getpid());
    makeDirs(dir, 0700);
    const std::string out = dir + "/s.h264";
    const RunResult r = runProcess({findFfmpeg(), "-v", "error", "-y", "-f", "lavfi", "-i", source, "-frames:v",
                                    std::to_string(frames), "-vf", "scale=out_color_matrix=bt709:out_range=tv", "-c:v",
                                    "libx264", "-preset", "ultrafast", "-x264-params", x264Params, "-colorspace",
                                    "bt709", "-pix_fmt", "yuv420p", "-f", "h264", out},
                                   30000, true);
    EXPECT_TRUE(r.started && r.exitCode == 0) << r.output;
    std::ifstream f(out, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string all = ss.str();
    std::vector<std::string> units;
    for (const H264AccessUnit& u : splitAccessUnits(all)) units.push_back(all.substr(u.offset, u.size));
    std::filesystem::remove_all(dir);
    return units;
}

TEST(GpuH264, EveryAccessUnitGivesItsPictureAtOnceWithItsTime) {
    // As phones send them: no B-frames. No picture may wait for the next
    // unit (frame threads or a reorder buffer would hold one back).
    const std::vector<std::string> units = encode("testsrc2=s=128x96:r=30", 12, "aud=1:bframes=0:keyint=6");
    ASSERT_EQ(units.size(), 12u);
    GpuH264 decoder;
    std::string error;
    ASSERT_TRUE(decoder.open(error)) << error;
    std::vector<int64_t> times;
    for (size_t i = 0; i < units.size(); ++i) {
        const int64_t before = decoder.picturesOut();
        ASSERT_TRUE(decoder.decode(reinterpret_cast<const uint8_t*>(units[i].data()), units[i].size(),
                                   static_cast<int64_t>(i) * 333333,
                                   [&](const GpuH264::Pic& p) {
                                       EXPECT_EQ(p.visible, (GpuRect{0, 0, 128, 96}));
                                       EXPECT_TRUE(p.bt709);
                                       EXPECT_FALSE(p.fullRange);
                                       times.push_back(p.time);
                                   },
                                   error))
            << error;
        EXPECT_EQ(decoder.picturesOut(), before + 1) << "unit " << i << " held back";
    }
    ASSERT_EQ(times.size(), 12u);
    for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], static_cast<int64_t>(i) * 333333);
}

TEST(GpuH264, CroppedPictureKeepsItsVisibleSizeAndBlitsIntoItsRectangleOnly) {
    // 1080 x 2340 is coded as 1088 x 2352 with cropping.
    const std::vector<std::string> units = encode("color=c=red:s=1080x2340:r=30", 1, "aud=1");
    ASSERT_EQ(units.size(), 1u);
    GpuH264 decoder;
    std::string error;
    ASSERT_TRUE(decoder.open(error)) << error;
    const int bw = 320, bh = 180;
    std::vector<uint8_t> slot(static_cast<size_t>(bw) * bh * 4, 0x55);
    int pictures = 0;
    ASSERT_TRUE(decoder.decode(
        reinterpret_cast<const uint8_t*>(units[0].data()), units[0].size(), 0,
        [&](const GpuH264::Pic& p) {
            ++pictures;
            EXPECT_EQ(p.visible, (GpuRect{0, 0, 1080, 2340}));
            const GpuRect r = letterboxRect(1080, 2340, bw, bh);
            EXPECT_EQ(r, (GpuRect{119, 0, 201, 180}));
            ASSERT_TRUE(decoder.blit(p, slot.data(), bw, bh, r, error)) << error;
            // Outside stays untouched, inside is red.
            for (int x : {0, 118, 201, 319}) EXPECT_EQ(slot[(90 * bw + x) * 4], 0x55) << x;
            const uint8_t* in = &slot[(90 * bw + 160) * 4];
            EXPECT_LT(in[0], 20);
            EXPECT_LT(in[1], 20);
            EXPECT_GT(in[2], 235);
            EXPECT_EQ(in[3], 255);
            EXPECT_FALSE(decoder.blit(p, slot.data(), bw, bh, GpuRect{0, 0, bw + 2, bh}, error));
        },
        error))
        << error;
    EXPECT_EQ(pictures, 1);
}

TEST(GpuH264, StreamWithBFramesDecodesThroughItsRewrittenSps) {
    // libx264 declares 2 reordered pictures here; the rewritten set says 0
    // and every unit, rebuilt around it, is still accepted (what the
    // decoder makes of pictures that needed reordering is its own affair).
    const std::vector<std::string> units = encode("testsrc2=s=128x96:r=30", 12, "aud=1:bframes=2");
    ASSERT_EQ(units.size(), 12u);
    GpuH264 decoder;
    std::string error;
    ASSERT_TRUE(decoder.open(error));
    for (const std::string& u : units)
        ASSERT_TRUE(decoder.decode(reinterpret_cast<const uint8_t*>(u.data()), u.size(), 0,
                                   [](const GpuH264::Pic&) {}, error))
            << error;
    EXPECT_EQ(decoder.unitsIn(), 12);
    EXPECT_GT(decoder.picturesOut(), 0);
}

TEST(GpuH264, EachNewSpsIsLookedAtOnce) {
    // Two streams back to back: libx264's set without reordering (kept as
    // it is), then one with B-frames (rewritten), then the first again.
    const std::vector<std::string> plain = encode("testsrc2=s=64x48:r=30", 2, "aud=1:bframes=0");
    const std::vector<std::string> reordered = encode("testsrc2=s=96x64:r=30", 2, "aud=1:bframes=2");
    ASSERT_EQ(plain.size(), 2u);
    ASSERT_EQ(reordered.size(), 2u);
    std::vector<std::string> units;
    for (int round = 0; round < 2; ++round) {
        units.insert(units.end(), plain.begin(), plain.end());
        units.push_back(plain[0]);  // the same set again, in a unit of its own
        units.insert(units.end(), reordered.begin(), reordered.end());
    }
    std::string log;
    {
        CapturedLog capture;
        GpuH264 decoder;
        std::string error;
        ASSERT_TRUE(decoder.open(error));
        for (const std::string& u : units)
            EXPECT_TRUE(decoder.decode(reinterpret_cast<const uint8_t*>(u.data()), u.size(), 0,
                                       [](const GpuH264::Pic&) {}, error))
                << error;
        log = capture.text();
    }
    // Each change of set is looked at once: kept, rewritten, kept, rewritten.
    EXPECT_EQ(CapturedLog::count(log, "live decoder: SPS kept as it is"), 2) << log;
    EXPECT_EQ(CapturedLog::count(log, "live decoder: SPS max_num_reorder_frames 2 -> 0, max_dec_frame_buffering "), 2)
        << log;
    EXPECT_NE(log.find("live decoder: 96x64 (picture 96x64), BT.709 limited range"), std::string::npos) << log;
}

TEST(GpuH264, DamagedUnitsFailWithTheirReason) {
    GpuH264 decoder;
    std::string error;
    ASSERT_TRUE(decoder.open(error));
    // A slice that names a parameter set nobody sent.
    const uint8_t slice[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33, 0xff};
    int pictures = 0;
    const bool ok = decoder.decode(slice, sizeof slice, 0, [&](const GpuH264::Pic&) { ++pictures; }, error);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error.rfind("ProcessInput 0x", 0), 0u) << error;
    EXPECT_EQ(pictures, 0);
}

TEST(Letterbox, PicturesFitTheBoxCentredWithEvenSides) {
    struct Case {
        int32_t pw, ph;
        uint32_t bw, bh;
        GpuRect r;
    };
    const Case cases[] = {
        {1080, 1920, 1920, 1080, {656, 0, 1264, 1080}},
        {1170, 2532, 1920, 1080, {711, 0, 1209, 1080}},
        {1920, 1088, 1280, 720, {5, 0, 1275, 720}},
        {2400, 1080, 1920, 1080, {0, 108, 1920, 972}},
        {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},
        {1, 4000, 64, 64, {31, 0, 33, 64}},  // a side below 2 becomes 2
    };
    for (const Case& c : cases) {
        const GpuRect r = letterboxRect(c.pw, c.ph, c.bw, c.bh);
        EXPECT_EQ(r, c.r) << c.pw << "x" << c.ph << " -> " << r.left << "," << r.top << "," << r.right << ","
                          << r.bottom;
    }
}

}  // namespace
