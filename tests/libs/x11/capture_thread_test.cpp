// The capture thread below the X grabbers, with a grabber that needs no
// server: the capture owns its thread, so dropping the capture has ended
// the thread and freed the grabber (and with it an X connection) on it.
#include "libs/x11/capture_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

struct GrabberTrace {
    std::atomic<int> grabs{0};
    std::atomic<bool> freed{false};
    std::thread::id openedOn, freedOn;  // written on the capture thread before `freed`
};

class CountingGrabber final : public ScreenGrabber {
public:
    explicit CountingGrabber(GrabberTrace& trace) : trace_(trace) {}
    ~CountingGrabber() override {
        trace_.freedOn = std::this_thread::get_id();
        trace_.freed = true;
    }
    bool changed() override { return true; }
    bool grab(BgraFrame& frame, std::string*) override {
        frame.width = frame.height = 2;
        frame.pixels.assign(16, static_cast<uint8_t>(++trace_.grabs));
        return true;
    }

private:
    GrabberTrace& trace_;
};

template <typename F>
bool waitUntil(F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(CaptureThread, DroppingTheCaptureEndsItsThreadAndFreesTheGrabberThere) {
    // Repeated: a thread that outlived its capture would show in one of them.
    for (int round = 0; round < 5; ++round) {
        GrabberTrace trace;
        auto capture = startCaptureThread(
            "test",
            [&trace](std::string*) -> std::unique_ptr<ScreenGrabber> {
                trace.openedOn = std::this_thread::get_id();
                return std::make_unique<CountingGrabber>(trace);
            },
            240);
        BgraFrame frame;
        ASSERT_TRUE(waitUntil([&] { return capture->copyLatestFrame(frame, 0); }));
        EXPECT_EQ(frame.width, 2);
        capture.reset();
        ASSERT_TRUE(trace.freed) << "the capture thread outlived its capture";
        EXPECT_EQ(trace.freedOn, trace.openedOn);
        EXPECT_NE(trace.freedOn, std::this_thread::get_id());
    }
}

TEST(CaptureThread, AGrabberThatCannotOpenEndsTheCaptureWithItsReason) {
    auto capture = startCaptureThread(
        "test",
        [](std::string* reason) -> std::unique_ptr<ScreenGrabber> {
            *reason = "no such window";
            return nullptr;
        },
        30);
    std::string reason;
    ASSERT_TRUE(waitUntil([&] { return capture->ended(&reason); }));
    EXPECT_EQ(reason, "no such window");
}

}  // namespace
