// Monitor capture on a private X server, below the engine: the pictures the
// capture thread hands over, and an X error that ends that capture alone
// with its reason while the process (and another capture) goes on.
#include "support/xvfb_server.h"
#include "libs/x11/monitor_capture.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

// Polls until `done` holds (bounded).
template <typename F>
bool waitUntil(F done, int timeoutMs = 10000) {
    // The deadline is fixed once on the steady clock, so a change of the wall clock cannot stretch
    // or cut the wait, and time spent inside done() counts against it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        // The condition is tested before the sleep, so one that already holds returns without
        // delay. With a time-out of zero or less it is never tested and the result is false.
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Owns one X server and one connection to it. If either fails d stays null, so a test must check d
// before it calls fill. The destructor body runs before the members are destroyed, so the
// connection is closed while the server still exists.
struct PrivateScreen {
    XvfbServer server{"640x480x24"};
    Display* d = nullptr;
    PrivateScreen() {
        if (!server.ok()) return;
        // This replaces DISPLAY for the whole process and leaves it set afterwards, so a test must
        // build its screen before it starts a capture.
        setenv("DISPLAY", server.display().c_str(), 1);
        d = XOpenDisplay(server.display().c_str());
    }
    ~PrivateScreen() {
        if (d) XCloseDisplay(d);
    }
    // Paints a rectangle by mapping a new plain window whose background is the colour. The windows
    // stay until the connection closes, and a later one lies on top of the earlier ones.
    void fill(int x, int y, int w, int h, unsigned long rgb) {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = rgb;
        Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                                   CWOverrideRedirect | CWBackPixel, &a);
        XMapWindow(d, win);
        // XSync returns only after the server has handled the requests, so a picture read from now
        // on over another connection can contain the window.
        XSync(d, False);
    }
};

MonitorInfo rect(int x, int y, int w, int h) {
    MonitorInfo m;
    m.id = "test";
    m.x = x;
    m.y = y;
    m.w = w;
    m.h = h;
    return m;
}

TEST(MonitorCapture, HandsOverOpaquePicturesOfItsRectangle) {
    PrivateScreen screen;
    ASSERT_TRUE(screen.d) << "Xvfb did not start";
    screen.fill(0, 0, 640, 480, 0x102030);
    // This window covers columns 100 to 119 and rows 50 to 59. Within the captured rectangle that
    // is 0 to 19 and 0 to 9, so (19, 9) is its last pixel and (20, 9) already shows the
    // background.
    screen.fill(100, 50, 20, 10, 0xFF8000);
    auto capture = startMonitorCapture(rect(100, 50, 40, 20), false, 60);
    BgraFrame frame;
    ASSERT_TRUE(waitUntil([&] { return capture->copyLatestFrame(frame, 0); }));
    ASSERT_EQ(frame.width, 40);
    ASSERT_EQ(frame.height, 20);
    ASSERT_EQ(frame.pixels.size(), 40u * 20 * 4);
    // Packs the four bytes with blue lowest, giving 0xAARRGGBB, so a colour passed to fill
    // compares directly once 0xFF is put in front. The frame is held by reference, so the same
    // lambda reads later pictures too.
    auto bgra = [&](int x, int y) {
        const uint8_t* p = frame.pixels.data() + (static_cast<size_t>(y) * frame.width + x) * 4;
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    EXPECT_EQ(bgra(0, 0), 0xFFFF8000u) << "the rectangle's origin, alpha made opaque";
    EXPECT_EQ(bgra(19, 9), 0xFFFF8000u);
    EXPECT_EQ(bgra(20, 9), 0xFF102030u);
    EXPECT_EQ(bgra(39, 19), 0xFF102030u);
    std::string reason;
    EXPECT_FALSE(capture->ended(&reason)) << reason;

    // An unchanged screen gives no new picture; drawing on it does, and
    // both counters count the pictures.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(capture->copyLatestFrame(frame, 0));
    // Nor does drawing beside the rectangle (another monitor's part).
    screen.fill(140, 50, 10, 10, 0x00FF00);
    // The rectangle spans columns 100 to 139. The window before this one starts at column 140 and
    // this one ends at 99, so both touch its edges without overlapping it.
    screen.fill(0, 0, 100, 100, 0x00FF00);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(capture->copyLatestFrame(frame, 0));
    // Screen position (110, 55) minus the origin (100, 50) gives (10, 5), the pixel checked below.
    screen.fill(110, 55, 4, 4, 0x00FF00);
    ASSERT_TRUE(waitUntil([&] { return capture->copyLatestFrame(frame, 0); }));
    EXPECT_EQ(bgra(10, 5), 0xFF00FF00u);
    EXPECT_EQ(bgra(0, 0), 0xFFFF8000u);
    uint32_t arrived = 0, copied = 0;
    // Taking the counters also resets them, which the second call shows. Two copies succeeded so
    // far, and the refused attempts in between do not count.
    capture->takeFrameCounters(&arrived, &copied);
    EXPECT_GE(arrived, copied);
    EXPECT_EQ(copied, 2u);
    capture->takeFrameCounters(&arrived, &copied);
    EXPECT_LE(copied, 0u);
}

TEST(MonitorCapture, AnXErrorEndsThatCaptureOnly) {
    PrivateScreen screen;
    ASSERT_TRUE(screen.d) << "Xvfb did not start";
    // A rectangle reaching past the screen cannot be read (BadMatch).
    auto bad = startMonitorCapture(rect(600, 0, 100, 100), true, 30);
    // Runs beside the failing capture, whose columns 600 to 699 pass the 640 wide screen, and must
    // still deliver once that one has ended.
    auto good = startMonitorCapture(rect(0, 0, 64, 64), true, 30);
    std::string reason;
    ASSERT_TRUE(waitUntil([&] { return bad->ended(&reason); }));
    EXPECT_NE(reason.find("X error"), std::string::npos) << reason;
    BgraFrame frame;
    EXPECT_FALSE(bad->copyLatestFrame(frame, 0));
    ASSERT_TRUE(waitUntil([&] { return good->copyLatestFrame(frame, 0); }));
    EXPECT_FALSE(good->ended(&reason)) << reason;
}

// The server going away ends the capture, not the process.
TEST(MonitorCapture, ALostServerEndsTheCapture) {
    // Held by pointer so that reset() can end the server in mid-test. The test opens no connection
    // of its own, because Xlib's default handler exits the process when a connection breaks in
    // use.
    auto server = std::make_unique<XvfbServer>("320x240x24");
    ASSERT_TRUE(server->ok()) << "Xvfb did not start";
    setenv("DISPLAY", server->display().c_str(), 1);
    auto capture = startMonitorCapture(rect(0, 0, 320, 240), true, 60);
    BgraFrame frame;
    // A first picture proves that the capture was running, so the end seen later comes from losing
    // the server and not from failing to reach it.
    ASSERT_TRUE(waitUntil([&] { return capture->copyLatestFrame(frame, 0); }));
    server.reset();
    std::string reason;
    ASSERT_TRUE(waitUntil([&] { return capture->ended(&reason); }));
    EXPECT_NE(reason.find("lost"), std::string::npos) << reason;
}

// With the pointer drawn in, moving it is a change of the picture;
// without, it is not.
TEST(MonitorCapture, APointerMoveIsANewPictureOnlyWhenDrawn) {
    PrivateScreen screen;
    ASSERT_TRUE(screen.d) << "Xvfb did not start";
    for (bool cursor : {true, false}) {
        SCOPED_TRACE(cursor ? "drawn" : "not drawn");
        // Each pass starts with the pointer outside the rectangle. The pass before left it at (50,
        // 50), inside.
        XWarpPointer(screen.d, None, DefaultRootWindow(screen.d), 0, 0, 0, 0, 300, 300);
        XSync(screen.d, False);
        auto capture = startMonitorCapture(rect(0, 0, 100, 100), cursor, 60);
        BgraFrame frame;
        ASSERT_TRUE(waitUntil([&] { return capture->copyLatestFrame(frame, 0); }));
        // Far from the rectangle a move changes nothing.
        XWarpPointer(screen.d, None, DefaultRootWindow(screen.d), 0, 0, 0, 0, 400, 400);
        XSync(screen.d, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(capture->copyLatestFrame(frame, 0));
        XWarpPointer(screen.d, None, DefaultRootWindow(screen.d), 0, 0, 0, 0, 50, 50);
        XSync(screen.d, False);
        // That no picture comes can only be shown by letting the time run out, so the undrawn case
        // waits 300 ms and the drawn one gets the long bound.
        bool again = waitUntil([&] { return capture->copyLatestFrame(frame, 0); }, cursor ? 10000 : 300);
        EXPECT_EQ(again, cursor);
    }
}

TEST(MonitorCapture, SizesThatCannotBeCapturedAreRefused) {
    PrivateScreen screen;
    ASSERT_TRUE(screen.d) << "Xvfb did not start";
    for (MonitorInfo m : {rect(0, 0, 0, 100), rect(0, 0, 100, -1), rect(0, 0, 100000, 100)}) {
        SCOPED_TRACE(std::to_string(m.w) + "x" + std::to_string(m.h));
        // A refused size still yields a capture object, and the refusal is read from ended() like
        // any other end.
        auto capture = startMonitorCapture(m, false, 30);
        std::string reason;
        ASSERT_TRUE(waitUntil([&] { return capture->ended(&reason); }));
        EXPECT_NE(reason.find("invalid monitor size"), std::string::npos) << reason;
    }
}

TEST(MonitorCapture, UpdateIntervalIsHalfACanvasFrame) {
    // The expected values are half a frame in whole microseconds, times ten: at 60 fps 500000 / 60
    // gives 8333, hence 83330. Rates below 10, zero and negative ones included, count as 10.
    struct {
        int fps;
        int64_t interval;  // 100 ns units
    } cases[] = {{30, 166660}, {60, 83330}, {10, 500000}, {0, 500000}, {-5, 500000}, {9, 500000}, {25, 200000}};
    for (auto c : cases) EXPECT_EQ(captureUpdateInterval(c.fps), c.interval) << c.fps;
}

}  // namespace
