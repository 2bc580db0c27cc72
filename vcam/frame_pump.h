// The camera program's frame pump: it creates the camera's shared block and
// frame event, asks the engine for its size and rate (the request and its
// heartbeat), and delivers one picture per frame interval to its sink: the
// engine's newest complete picture (seqlock read), or the standby picture
// while no engine writes. Runs on the program's one pump thread.
#pragma once

#include "libs/common/clock.h"
#include "libs/protocol/shm_object.h"
#include "libs/protocol/vcam_shm.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// The formats the camera offers (width, height, frames per second), in
// offer order; index 2 (1280 x 720 at 30) is the default.
struct CameraMode {
    int width, height, fps;
};
inline constexpr CameraMode kCameraModes[] = {
    {1920, 1080, 30}, {1920, 1080, 60}, {1280, 720, 30}, {1280, 720, 60}, {1080, 1920, 30}, {1080, 1920, 60},
    {720, 1280, 30},  {720, 1280, 60},  {640, 480, 30},  {640, 360, 30},  {640, 360, 60},
};
inline constexpr int kDefaultCameraMode = 2;

// Where the pictures go. Called on the pump thread.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    // One picture of the camera's size (packed NV12). False when the sink
    // has ended (a closed pipe, a device gone): the pump stops.
    virtual bool deliver(const uint8_t* nv12, int width, int height) = 0;
};

class FramePump {
public:
    struct Options {
        int width = 1280;
        int height = 720;
        double fps = 30;
        std::string mappingName;
        std::string eventName;
        std::vector<uint8_t> standby;  // NV12 of width x height, or empty: the flat colour
    };
    enum class Cycle { Waiting, Live, Standby, Ended };

    FramePump(Clock& clock, FrameSink& sink, Options options);
    ~FramePump();

    // One cycle at the clock's now: opens the channel when due (at most once
    // a second), refreshes the request, and delivers when a picture is due.
    Cycle cycle();
    // Milliseconds to wait before the next cycle (a frame signal may end the
    // wait early).
    int waitMs();
    // Cycles until `stop` is set or the sink ends, waiting on the frame
    // event between cycles. Clears the request on the way out.
    void run(const std::atomic<bool>& stop);
    // The request goes back to 0 x 0 (the heartbeat stays and ages).
    void finish();

    int64_t liveFrames() const { return live_; }
    int64_t standbyFrames() const { return standbyCount_; }
    bool channelOpen() const { return view_ != nullptr; }

private:
    bool openChannel(int64_t nowMs);
    bool deliver(const uint8_t* src, int srcW, int srcH, int64_t now);

    Clock& clock_;
    FrameSink& sink_;
    Options options_;
    int fpsRequest_;
    int64_t period_;      // ticks per frame
    int64_t earlyMargin_; // a picture may go out a quarter period early
    int waitTimeMs_;
    ShmMapping mapping_;
    ShmEvent event_;
    VcamShmHeader* view_ = nullptr;
    bool attempted_ = false;
    int64_t lastAttemptMs_ = 0;
    int64_t lastHeartbeat_ = 0;
    bool heartbeatSent_ = false;
    int64_t lastDelivered_ = 0;
    int64_t nextDue_ = 0;
    bool hasDue_ = false;
    std::vector<uint8_t> live_buffer_;
    std::vector<uint8_t> out_;
    int64_t live_ = 0;
    int64_t standbyCount_ = 0;
};
