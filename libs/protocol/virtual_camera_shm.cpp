#include "libs/protocol/virtual_camera_shm.h"

#include "libs/common/log.h"
#include "libs/protocol/heartbeat.h"

#include <unistd.h>

VcamNames vcamNamesFromEnv() {
    const bool local = vcamLocalModeFromEnv();
    return VcamNames{vcamShmName(local, geteuid(), vcamTagFromEnv()), vcamFrameEventName(local, geteuid(), vcamTagFromEnv())};
}

VirtualCameraShm::VirtualCameraShm(Clock& clock, VcamNames names) : clock_(clock), names_(std::move(names)) {}

bool VirtualCameraShm::tryOpen(int64_t nowMs) {
    if (attempted_ && nowMs - lastAttemptMs_ < 1000) return false;
    attempted_ = true;
    lastAttemptMs_ = nowMs;
    int error = 0;
    // A missing block (no reader yet) is the normal case: nothing is logged.
    if (!mapping_.open(names_.mapping, kVcamShmSize, &error)) return false;
    switch (checkVcamLayout(mapping_.data(), mapping_.size())) {
    case VcamLayoutCheck::Ok: break;
    case VcamLayoutCheck::BadMagic:
    case VcamLayoutCheck::BadVersion:
    case VcamLayoutCheck::TooSmall: {
        auto* h = static_cast<VcamShmHeader*>(mapping_.data());
        logLine("vcam: shared memory version mismatch (%u)", vcamField(h->version).load());
        mapping_.close();
        return false;
    }
    }
    view_ = static_cast<VcamShmHeader*>(mapping_.data());
    // The event is optional: pictures are still written without it.
    frameEvent_.open(names_.frameEvent, &error);
    // Numbering goes on from an earlier writer's, so a reader never takes a
    // new picture for one it delivered already.
    lastFrame_ = vcamField(view_->latestFrame).load();
    // A number no writer could have reached (a damaged block) starts again.
    if (lastFrame_ < 0 || lastFrame_ > (int64_t{1} << 62)) lastFrame_ = 0;
    logLine("vcam: shared memory open");
    return true;
}

bool VirtualCameraShm::pollClient(bool cameraOn, int* width, int* height) {
    if (!cameraOn) {
        if (view_ || mapping_) closeShm();
        return false;
    }
    const int64_t nowMs = heartbeatNowMs(clock_);
    if (!view_ && !tryOpen(nowMs)) return false;
    const VcamRequest r = readVcamRequest(view_);
    const bool valid = vcamRequestValid(r, nowMs);
    if (valid != reading_) {
        reading_ = valid;
        if (valid) logLine("vcam: client reading %ldx%ld", static_cast<long>(r.width), static_cast<long>(r.height));
        else logLine("vcam: no client");
    }
    if (!valid) return false;
    *width = r.width;
    *height = r.height;
    return true;
}

uint8_t* VirtualCameraShm::beginFrame(int width, int height) {
    if (!view_) return nullptr;
    uint8_t* area = vcamBeginSlot(view_, lastFrame_ + 1, width, height);
    currentSlot_ = area ? static_cast<int>((lastFrame_ + 1) & 1) : -1;
    return area;
}

void VirtualCameraShm::commitFrame() {
    if (!view_ || currentSlot_ < 0) return;
    const int64_t n = lastFrame_ + 1;
    vcamCommitSlot(view_, n, heartbeatNowMs(clock_));
    lastFrame_ = n;
    frameEvent_.post();
    currentSlot_ = -1;
    ++framesWritten_;
}

int VirtualCameraShm::requestedFps() const { return view_ ? vcamField(view_->reqFps).load() : 0; }

void VirtualCameraShm::closeShm() {
    // The reader sees the writer gone at once, not 500 ms later.
    if (view_) vcamField(view_->writerHeartbeat).exchange(int64_t{0});
    view_ = nullptr;
    mapping_.close();
    frameEvent_.close();
    reading_ = false;
    currentSlot_ = -1;
}
