// The colours a recording holds, made on either NV12 path of the engine
// (MIVORA_NV12_PATH): two colour halves recorded, one frame decoded with
// ffmpeg and compared with BT.709 limited range at the centre of each half.
#include "output_e2e_util.h"

#include "outputs/encoder_probe.h"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <thread>

using namespace outputs_e2e;

namespace {

struct Rgb {
    int r, g, b;
};

// Returns Y, U and V unrounded, from R, G and B of 0 to 255. The divisors are 2 * (1 - 0.0722) and
// 2 * (1 - 0.2126), which bring the colour differences to half the range on each side of 128. For
// #2060c0, y is 89.3, giving about 92.7, 176.6 and 96.0.
std::array<double, 3> bt709Limited(Rgb c) {
    double y = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
    return {16 + 219.0 / 255 * y, 128 + 224.0 / 255 * (c.b - y) / 1.8556, 128 + 224.0 / 255 * (c.r - y) / 1.5748};
}

// Two sources of 640 by 720 fill the picture side by side. Their colours must match the Rgb table
// in the test, in the same order.
Json halvesScene() {
    Json list = Json::array();
    const char* colours[2] = {"#2060c0", "#e0a040"};
    for (int k = 0; k < 2; ++k)
        list.push(Json::object()
                      .set("id", k ? "right" : "left")
                      .set("type", "color")
                      .set("rect", Json::object().set("x", 640 * k).set("y", 0).set("w", 640).set("h", 720))
                      .set("config", Json::object().set("color", colours[k])));
    return Json::object().set("cmd", "scene.set").set("sources", std::move(list));
}

class PicturePathE2E : public ::testing::TestWithParam<const char*> {};

TEST_P(PicturePathE2E, RecordedColoursAreBt709LimitedRange) {
    TempDir dir;
    EngineProcess engine;
    EngineProcess::Options o;
    o.env = {"MIVORA_STUDIO_DATA=" + dir.path(), std::string("MIVORA_NV12_PATH=") + GetParam()};
    ASSERT_FALSE(engine.startReady(o).isNull());
    engine.send(halvesScene());
    const std::string path = dir.file("halves.mkv");
    engine.send(Json::object().set("cmd", "record.start").set("path", path).set("container", "mkv"));
    ASSERT_TRUE(waitState(engine, "record.state", "recording", 20000)) << engine.logText();
    // The recording must hold at least 21 pictures, since the filter below takes the first one
    // numbered 20 or higher.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    engine.send(Json::object().set("cmd", "record.stop"));
    ASSERT_TRUE(waitState(engine, "record.state", "stopped", 30000)) << engine.logText();
    // The colours alone would also pass if the engine had used the other path, so the log has to
    // name the one asked for.
    const std::string wantLog = std::string("NV12 pictures converted on the ") + (GetParam() == std::string("cpu") ? "CPU" : "GPU");
    EXPECT_NE(engine.logText().find(wantLog), std::string::npos) << engine.logText();

    const std::string raw = dir.file("frame.nv12");
    // The backslash keeps the comma inside gte() from ending the filter. The frame is written as
    // NV12, so its samples are compared without a trip through RGB.
    RunResult r = runProcess({findFfmpeg(), "-v", "error", "-nostdin", "-i", path, "-vf", "select=gte(n\\,20)",
                              "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "nv12", "-y", raw},
                             30000, true);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::ifstream in(raw, std::ios::binary);
    std::vector<uint8_t> px((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int W = 1280, H = 720;
    ASSERT_EQ(px.size(), static_cast<size_t>(W) * H * 3 / 2);
    const Rgb colours[2] = {{0x20, 0x60, 0xc0}, {0xe0, 0xa0, 0x40}};
    for (int k = 0; k < 2; ++k) {
        const int x = 320 + 640 * k, y = 360;
        auto want = bt709Limited(colours[k]);
        // The chroma plane follows the luma plane, with half as many rows of the same width and U
        // and V in turn; clearing the lowest bit of x lands on U. For the left half that is 921600
        // + 180 * 1280 + 320 = 1152320.
        const uint8_t* uv = &px[static_cast<size_t>(W) * H + static_cast<size_t>(y / 2) * W + (x & ~1)];
        EXPECT_NEAR(px[static_cast<size_t>(y) * W + x], want[0], 2.5) << "luma of half " << k;
        EXPECT_NEAR(uv[0], want[1], 2.5) << "U of half " << k;
        EXPECT_NEAR(uv[1], want[2], 2.5) << "V of half " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, PicturePathE2E, ::testing::Values("gpu", "cpu"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
