// The engine's writer of the virtual camera's block (vcam_shm.h). The camera
// program creates the block and its frame event; the engine only opens
// them, at most once a second while they are missing, publishes the
// composed picture at the size the reader asks for, and lets go when the
// camera is turned off.
//
// Thread: every operation runs on the render thread; the object needs no
// lock. The camera's on flag is the caller's (read atomically there).
#pragma once

#include "libs/common/clock.h"
#include "libs/protocol/shm_object.h"
#include "libs/protocol/vcam_shm.h"

#include <cstdint>
#include <string>

struct VcamNames {
    std::string mapping;
    std::string frameEvent;
};
// The names for this user in the mode MIVORA_VCAM_LOCAL selects.
VcamNames vcamNamesFromEnv();

class VirtualCameraShm {
public:
    VirtualCameraShm(Clock& clock, VcamNames names);
    ~VirtualCameraShm() { closeShm(); }
    VirtualCameraShm(const VirtualCameraShm&) = delete;
    VirtualCameraShm& operator=(const VirtualCameraShm&) = delete;

    // Every frame: true with the reader's size when a reader is present and
    // its request valid. Opens the block when needed (camera on), closes it
    // when the camera is off.
    bool pollClient(bool cameraOn, int* width, int* height);
    // The picture area (tightly packed NV12 of width x height) of the slot
    // of the next picture, or null when the block is not open or the size
    // is not one the slots hold.
    uint8_t* beginFrame(int width, int height);
    // Publishes the picture begun by beginFrame and signals the frame event.
    void commitFrame();
    int requestedFps() const;  // 0 when not open
    void closeShm();

    bool isOpen() const { return view_ != nullptr; }
    // The open block (null when closed), for the statistics' reader fields.
    const VcamShmHeader* header() const { return view_; }
    bool reading() const { return reading_; }
    int64_t framesWritten() const { return framesWritten_; }
    int64_t lastFrameNumber() const { return lastFrame_; }

private:
    bool tryOpen(int64_t nowMs);

    Clock& clock_;
    VcamNames names_;
    ShmMapping mapping_;
    ShmEvent frameEvent_;
    VcamShmHeader* view_ = nullptr;
    bool attempted_ = false;
    int64_t lastAttemptMs_ = 0;
    int64_t lastFrame_ = 0;
    int64_t framesWritten_ = 0;
    int currentSlot_ = -1;
    bool reading_ = false;
};
