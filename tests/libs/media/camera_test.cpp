// Cameras: the choice of the native mode, the copy of a captured buffer
// (strides, bottom-up rows, short buffers), the open errors, and pictures
// through the real reader from generated libavdevice "lavfi" sources (this
// machine has no camera; a /dev path opens the same reader with V4L2).
#include "libs/media/av_decode.h"
#include "libs/media/camera.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern "C" {
#include <libavutil/error.h>
}

namespace {

TEST(CameraModes, TheModeNearest720pWinsAndTiesGoToTheFirst) {
    struct Case {
        const char* what;
        std::vector<CameraMode> modes;
        int chosen;
    } cases[] = {
        {"720p offered", {{640, 480, "yuyv422"}, {1280, 720, "mjpeg"}, {1920, 1080, "mjpeg"}}, 1},
        {"480p nearer than 1080p (880 against 1000)", {{1920, 1080, "mjpeg"}, {640, 480, "yuyv422"}}, 1},
        {"equal distance: the first listed", {{1280, 700, "mjpeg"}, {1300, 720, "mjpeg"}, {1260, 720, "yuyv422"}}, 0},
        {"the same size in two formats: the first", {{1280, 720, "yuyv422"}, {1280, 720, "mjpeg"}}, 0},
        {"one mode", {{160, 120, "yuyv422"}}, 0},
        {"none", {}, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(chooseCameraMode(c.modes), c.chosen) << c.what;
}

// A 3 x 2 BGRA picture with a distinct value in every byte, laid out with
// rows `stride` bytes apart (bottom row first for a negative stride).
std::vector<uint8_t> layout(int stride) {
    const int w = 3, h = 2, step = std::abs(stride);
    std::vector<uint8_t> buffer(static_cast<size_t>(step) * h, 0xEE);
    for (int y = 0; y < h; ++y) {
        int memoryRow = stride < 0 ? h - 1 - y : y;
        for (int i = 0; i < w * 4; ++i) buffer[static_cast<size_t>(memoryRow) * step + i] = static_cast<uint8_t>(y * 16 + i);
    }
    return buffer;
}

TEST(CameraCopy, StridesAndBottomUpRowsGiveTheSameTopDownPicture) {
    VideoFrame packed;
    std::vector<uint8_t> tight = layout(12);
    ASSERT_TRUE(copySampleToFrame(tight.data(), tight.size(), 3, 2, 0, packed));
    ASSERT_EQ(packed.width, 3);
    ASSERT_EQ(packed.height, 2);
    ASSERT_EQ(packed.pixels.size(), 24u);
    EXPECT_EQ(packed.pixels[12], 16);  // second row, first byte
    for (int stride : {12, 16, -12, -20}) {
        std::vector<uint8_t> buffer = layout(stride);
        VideoFrame out;
        ASSERT_TRUE(copySampleToFrame(buffer.data(), buffer.size(), 3, 2, stride, out)) << stride;
        EXPECT_EQ(out.pixels, packed.pixels) << stride;
    }
}

TEST(CameraCopy, ShortBuffersAndNarrowStridesAreRefused) {
    std::vector<uint8_t> buffer = layout(-16);
    VideoFrame out;
    out.width = 7;
    EXPECT_FALSE(copySampleToFrame(buffer.data(), buffer.size() - 1, 3, 2, -16, out));
    EXPECT_FALSE(copySampleToFrame(buffer.data(), buffer.size(), 3, 3, 16, out));  // a third row is not there
    EXPECT_FALSE(copySampleToFrame(buffer.data(), buffer.size(), 3, 2, 8, out));   // rows overlap
    EXPECT_FALSE(copySampleToFrame(nullptr, 0, 3, 2, 0, out));
    EXPECT_FALSE(copySampleToFrame(buffer.data(), buffer.size(), 0, 2, 0, out));
    EXPECT_EQ(out.width, 7);  // left alone
    EXPECT_TRUE(out.pixels.empty());
}

TEST(CameraErrors, EachStageHasItsTextAndRefusedAccessItsOwn) {
    struct Case {
        CameraStage stage;
        int code;
        std::string text;
    } cases[] = {
        {CameraStage::Device, AVERROR(EACCES), "رفض ويندوز الوصول للكاميرا. فعّل إذن الكاميرا من إعدادات الخصوصية."},
        {CameraStage::Reader, AVERROR(EPERM), "رفض ويندوز الوصول للكاميرا. فعّل إذن الكاميرا من إعدادات الخصوصية."},
        {CameraStage::Device, AVERROR(ENOENT), "تعذر فتح الكاميرا 0xFFFFFFFE"},
        {CameraStage::Reader, AVERROR(EIO), "تعذر قراءة الكاميرا 0xFFFFFFFB"},
        {CameraStage::Format, AVERROR(EINVAL), "صيغة الكاميرا غير مدعومة 0xFFFFFFEA"},
    };
    for (const Case& c : cases) EXPECT_EQ(cameraOpenError(c.stage, c.code), c.text) << c.code;
}

bool takeWithin(Camera& camera, VideoFrame& out, int ms = 5000) {
    for (int waited = 0; waited < ms; waited += 5) {
        if (camera.takeFrame(out)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

const uint8_t* pixel(const VideoFrame& f, int x, int y) { return f.pixels.data() + (static_cast<size_t>(y) * f.width + x) * 4; }

TEST(CameraReader, PicturesArriveFromAGeneratedSource) {
    // A converted picture (YUV to BGRA) and one already BGRA, whose rows
    // the flip leaves bottom-up in memory: a blue band drawn at the top
    // ends at the bottom, and only the newest picture is kept.
    struct Case {
        const char* graph;
        int blueRow, redRow;
    } cases[] = {
        {"color=c=red:size=64x48:rate=4,drawbox=x=0:y=0:w=64:h=8:color=blue:t=fill,format=yuv444p,realtime", 2, 40},
        {"color=c=red:size=64x48:rate=4,drawbox=x=0:y=0:w=64:h=8:color=blue:t=fill,format=bgra,vflip,realtime", 45, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.graph);
        Camera camera;
        std::string error;
        ASSERT_TRUE(camera.open(std::string("lavfi:") + c.graph, true, &error)) << error;
        VideoFrame frame;
        ASSERT_TRUE(takeWithin(camera, frame));
        ASSERT_EQ(frame.width, 64);
        ASSERT_EQ(frame.height, 48);
        ASSERT_EQ(frame.pixels.size(), 64u * 48 * 4);
        const uint8_t* blue = pixel(frame, 30, c.blueRow);
        const uint8_t* red = pixel(frame, 30, c.redRow);
        EXPECT_GT(blue[0], 200);
        EXPECT_LT(blue[2], 50);
        EXPECT_GT(red[2], 200);
        EXPECT_LT(red[0], 50);
        EXPECT_EQ(red[3], 255);
        // Four pictures a second: right after one was taken, none is new.
        EXPECT_FALSE(camera.takeFrame(frame));
        EXPECT_FALSE(camera.ended());
    }
}

TEST(CameraReader, AnEndedSourceEndsTheReader) {
    Camera camera;
    std::string error;
    ASSERT_TRUE(camera.open("lavfi:color=c=green:size=32x32:rate=20:duration=0.2", true, &error)) << error;
    for (int i = 0; i < 500 && !camera.ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(camera.ended());
}

TEST(CameraReader, OnlyDeviceNodesOpen) {
    struct Case {
        std::string id;
        bool allowTest;
        std::string start;
    } cases[] = {
        // Generated pictures only where tests allow them.
        {"lavfi:color=c=red", false, "تعذر فتح الكاميرا 0x"},
        {"/etc/passwd", true, "تعذر فتح الكاميرا 0x"},
        {"/dev/../etc/passwd", true, "تعذر فتح الكاميرا 0x"},
        {"/dev/video-none-here", true, "تعذر فتح الكاميرا 0x"},
        {"", true, "تعذر فتح الكاميرا 0x"},
        // A device node that is no camera: the library refuses it.
        {"/dev/null", true, "تعذر فتح الكاميرا 0x"},
    };
    for (const Case& c : cases) {
        Camera camera;
        std::string error;
        EXPECT_FALSE(camera.open(c.id, c.allowTest, &error)) << c.id;
        EXPECT_EQ(error.rfind(c.start, 0), 0u) << c.id << ": " << error;
    }
}

}  // namespace
