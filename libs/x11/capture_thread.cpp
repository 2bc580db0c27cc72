#include "libs/x11/capture_thread.h"

#include "libs/common/log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Shared by one ThreadCapture (render thread) and its capture thread.
// `mutex` guards `latest`, `fresh`, `reason` and the counters; the rest are
// atomics. A leaf lock.
struct CaptureShared {
    std::mutex mutex;
    std::condition_variable wake;  // the stop request
    BgraFrame latest;              // newest picture, or a spare buffer once handed over
    bool fresh = false;
    std::string reason;
    uint32_t arrived = 0;
    uint32_t copied = 0;
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    std::atomic<bool> gone{false};
    std::atomic<bool> minimized{false};
    std::atomic<int> fps{30};
};

void captureLoop(CaptureShared* shared, std::string name, GrabberOpener open) {
    std::string reason;
    BgraFrame work;  // the buffer being filled; swapped with `latest`
    std::unique_ptr<ScreenGrabber> grabber = open(&reason);
    bool ok = grabber != nullptr;
    auto next = std::chrono::steady_clock::now();
    while (ok && !shared->stop.load()) {
        // An unchanged target is not read again: the render thread keeps
        // the picture it has.
        const bool changed = grabber->changed();
        shared->minimized = grabber->minimized();
        if (changed && !grabber->grab(work, &reason)) ok = false;
        if (grabber->gone()) {
            shared->gone = true;
            if (ok) reason = "the window was closed";
            ok = false;
        }
        if (!ok) break;
        if (changed) {
            std::lock_guard<std::mutex> lock(shared->mutex);
            std::swap(shared->latest, work);
            shared->fresh = true;
            ++shared->arrived;
        }
        next += std::chrono::microseconds(captureUpdateInterval(shared->fps.load()) / 10);
        auto now = std::chrono::steady_clock::now();
        if (next < now) next = now;  // a slow grab is not caught up with a burst
        std::unique_lock<std::mutex> lock(shared->mutex);
        shared->wake.wait_until(lock, next, [&] { return shared->stop.load(); });
    }
    if (grabber && grabber->gone()) shared->gone = true;
    if (!ok) {
        logLine("capture: %s ended: %s", name.c_str(), reason.c_str());
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->reason = reason;
    }
    // The grabber (and its X connection) goes before the end is announced.
    grabber.reset();
    shared->ended = true;
}

// The capture as the render thread holds it; it owns the capture thread.
class ThreadCapture final : public ScreenCapture {
public:
    ThreadCapture(std::string name, GrabberOpener open, int canvasFps) : shared_(std::make_unique<CaptureShared>()) {
        shared_->fps = canvasFps;
        try {
            thread_ = std::thread(captureLoop, shared_.get(), std::move(name), std::move(open));
        } catch (const std::exception& e) {
            shared_->reason = std::string("the capture thread cannot start: ") + e.what();
            shared_->ended = true;
        }
    }
    // Render thread, when the source drops or restarts the capture: the
    // stop wakes the thread from its wait, so the join waits at most for
    // the grab under way (the thread's X requests go to the local server).
    ~ThreadCapture() override {
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            shared_->stop = true;
        }
        shared_->wake.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    bool copyLatestFrame(BgraFrame& frame, int64_t) override {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (!shared_->fresh) return false;
        std::swap(shared_->latest, frame);
        shared_->fresh = false;
        ++shared_->copied;
        return true;
    }
    bool ended(std::string* reason) const override {
        if (!shared_->ended.load()) return false;
        std::lock_guard<std::mutex> lock(shared_->mutex);
        // A picture still waiting is handed over before the end counts.
        if (shared_->fresh) return false;
        if (reason) *reason = shared_->reason;
        return true;
    }
    bool targetWindowGone() const override { return shared_->gone.load(); }
    bool targetWindowMinimized() const override { return shared_->minimized.load(); }
    void takeFrameCounters(uint32_t* arrived, uint32_t* copied) override {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        *arrived = shared_->arrived;
        *copied = shared_->copied;
        shared_->arrived = shared_->copied = 0;
    }
    void setCanvasFps(int fps) override { shared_->fps = fps; }

private:
    std::unique_ptr<CaptureShared> shared_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<ScreenCapture> startCaptureThread(std::string name, GrabberOpener open, int canvasFps) {
    return std::make_unique<ThreadCapture>(std::move(name), std::move(open), canvasFps);
}
