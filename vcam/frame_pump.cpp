/*
 * Paces pictures to a sink: each cycle keeps the shared channel open and the request fresh, then,
 * if a picture is due, delivers the engine's newest one or the standby picture. Both kinds go
 * through deliver(), which scales the schedule forward by one period. run() repeats cycle() and
 * sleeps for waitMs() or until the frame event, and finish() withdraws the request at the end.
 */
#include "vcam/frame_pump.h"

#include "libs/common/log.h"
#include "libs/protocol/heartbeat.h"
#include "vcam/nv12_picture.h"

#include <algorithm>
#include <cmath>

FramePump::FramePump(Clock& clock, FrameSink& sink, Options options)
    : clock_(clock), sink_(sink), options_(std::move(options)) {
    double fps = options_.fps;
    // The negated test also catches NaN, which ends up at 30.
    if (!(fps >= 1)) fps = fps > 0 ? 1 : 30;  // a missing rate runs at 30, a slower one at 1
    fps = std::min(fps, 240.0);
    options_.fps = fps;
    fpsRequest_ = static_cast<int>(fps + 0.5);
    // At 30 frames a second and 10,000,000 ticks a second the period is 333333 ticks, the early
    // margin 83333 and the longest wait 33 ms.
    period_ = static_cast<int64_t>(static_cast<double>(ticksPerSecond()) / fps);
    earlyMargin_ = period_ / 4;
    waitTimeMs_ = static_cast<int>(std::max(1000.0 / fps, 1.0));
    out_.resize(static_cast<size_t>(options_.width) * options_.height * 3 / 2);
    // A standby picture of the wrong size would be read out of bounds, so it's dropped and cycle()
    // passes null instead.
    if (options_.standby.size() != out_.size()) options_.standby.clear();
}

FramePump::~FramePump() { finish(); }

bool FramePump::openChannel(int64_t nowMs) {
    if (view_) return true;
    if (attempted_ && nowMs - lastAttemptMs_ < 1000) return false;
    attempted_ = true;
    lastAttemptMs_ = nowMs;
    bool existed = false;
    int error = 0;
    if (!mapping_.createOrOpen(options_.mappingName, kVcamShmSize, &existed, &error)) {
        logLine("vcam: cannot open the shared memory %s (errno %d)", options_.mappingName.c_str(), error);
        return false;
    }
    auto* h = static_cast<VcamShmHeader*>(mapping_.data());
    vcamReaderInit(h);
    // A missing event doesn't fail the opening, and it isn't tried again once `view_` is set.
    if (!event_.createOrOpen(options_.eventName, &error))
        logLine("vcam: no frame event %s (errno %d); pacing by time alone", options_.eventName.c_str(), error);
    view_ = h;
    logLine("vcam: shared memory %s %s", options_.mappingName.c_str(), existed ? "opened" : "created");
    return true;
}

bool FramePump::deliver(const uint8_t* src, int srcW, int srcH, int64_t now) {
    copyNv12(src, srcW, srcH, out_.data(), options_.width, options_.height);
    // A refused picture leaves the schedule untouched.
    if (!sink_.deliver(out_.data(), options_.width, options_.height)) return false;
    // After a stall the schedule starts again rather than bursting to catch up.
    nextDue_ = (hasDue_ ? nextDue_ : now) + period_;
    hasDue_ = true;
    // Normally the due time advances from the last due time, so lateness doesn't add up. At 30
    // fps, a picture due at 1000000 but sent at 2000000 would give 1333333, more than a period
    // behind, so the next is due at 2333333.
    if (nextDue_ < now - period_ || nextDue_ > now + 2 * period_) nextDue_ = now + period_;
    return true;
}

FramePump::Cycle FramePump::cycle() {
    const int64_t now = clock_.now();
    const int64_t nowMs = heartbeatNowMs(clock_);
    openChannel(nowMs);
    // Comes before the due test, so the heartbeat goes out in waiting cycles too. A width that no
    // longer matches is rewritten at once.
    if (view_ && (!heartbeatSent_ || now - lastHeartbeat_ >= ticksPerSecond() / 4 ||
                  vcamField(view_->reqWidth).load() != options_.width)) {
        vcamWriteRequest(view_, options_.width, options_.height, fpsRequest_, nowMs);
        lastHeartbeat_ = now;
        heartbeatSent_ = true;
    }
    if (hasDue_ && now < nextDue_ - earlyMargin_) return Cycle::Waiting;

    VcamReadResult result = VcamReadResult::NotLive;
    VcamFrameInfo info;
    if (view_) result = readVcamFrame(view_, mapping_.size(), nowMs, lastDelivered_, live_buffer_, &info);
    switch (result) {
    case VcamReadResult::Delivered:
        lastDelivered_ = info.number;
        if (!deliver(live_buffer_.data(), info.width, info.height, now)) return Cycle::Ended;
        vcamCountDelivered(view_, true);
        ++live_;
        return Cycle::Live;
    case VcamReadResult::NoNewFrame:
    case VcamReadResult::Torn:
        // A live writer without a new picture: no duplicate goes out.
        return Cycle::Waiting;
    case VcamReadResult::NotLive:
    case VcamReadResult::BadLayout:
        // No usable writer: go on to the standby picture.
        break;
    }
    if (!deliver(options_.standby.empty() ? nullptr : options_.standby.data(), options_.width, options_.height, now))
        return Cycle::Ended;
    // Standby pictures also go out with no channel open, so there may be no block to count in.
    if (view_) vcamCountDelivered(view_, false);
    ++standbyCount_;
    return Cycle::Standby;
}

int FramePump::waitMs() {
    if (!hasDue_) return 0;
    const int64_t untilDue = nextDue_ - earlyMargin_ - clock_.now();
    if (untilDue <= 0) return 0;
    // The extra millisecond makes up for the division rounding down: 250000 ticks give 26 ms.
    return static_cast<int>(std::min<int64_t>(untilDue / 10000 + 1, waitTimeMs_));
}

void FramePump::run(const std::atomic<bool>& stop) {
    while (!stop.load()) {
        const Cycle c = cycle();
        if (c == Cycle::Ended) break;
        int ms = waitMs();
        // Due, but the writer has no new picture yet: wait for its signal
        // (without an event, poll a few times a frame).
        if (ms <= 0 && c == Cycle::Waiting) ms = event_ ? waitTimeMs_ : std::max(1, waitTimeMs_ / 8);
        // The next picture is already due after a delivery, so cycle again without sleeping.
        if (ms <= 0) continue;
        // A new picture wakes the pump at once; the wait is short either way.
        if (event_) event_.waitMs(ms);
        else clock_.sleepUntil(clock_.now() + static_cast<int64_t>(ms) * 10000);
    }
    finish();
}

// Runs at the end of run() and again from the destructor; without a channel there's nothing to
// clear.
void FramePump::finish() {
    if (view_) vcamClearRequest(view_);
}
