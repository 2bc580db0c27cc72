/*
 * Passes video frames from a writer process to a reader through two slots in shared memory, while
 * the reader's wishes travel the other way in the same block. Frame n goes into slot n & 1 under a
 * counter that is odd while the slot is being filled: the writer begins the slot, fills in the
 * picture, then commits it. A reader copies the newest frame and keeps the copy only if the
 * counter has not moved. Heartbeats tell each side whether the other is still there.
 */
#include "libs/protocol/vcam_shm.h"

#include "libs/protocol/heartbeat.h"

#include <cstdlib>
#include <cstring>

bool vcamLocalMode(const char* v) {
    if (!v) return false;
    return std::strlen(v) <= 7 && v[0] == '1';
}

bool vcamLocalModeFromEnv() { return vcamLocalMode(std::getenv("MIVORA_VCAM_LOCAL")); }

namespace {
bool plainTag(const char* tag) {
    if (!tag) return false;
    const size_t len = std::strlen(tag);
    if (len < 1 || len > 31) return false;
    for (size_t i = 0; i < len; ++i) {
        const char c = tag[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    }
    return true;
}
}  // namespace

std::string vcamShmName(bool local, uid_t uid, const char* tag) {
    std::string name = local ? "/MivoraStudioVCam-v1-local" : "/MivoraStudioVCam-v1";
    if (plainTag(tag)) name += std::string("-") + tag;
    return name + "." + std::to_string(uid);
}

std::string vcamFrameEventName(bool local, uid_t uid, const char* tag) {
    return vcamShmName(local, uid, tag) + "-frame";
}

const char* vcamTagFromEnv() {
    const char* tag = std::getenv("MIVORA_VCAM_TAG");
    return plainTag(tag) ? tag : nullptr;
}

bool vcamSizeValid(int64_t w, int64_t h) {
    // Even sides make the w x h x 3/2 bytes of a picture come out whole, and the upper limit keeps
    // them within a slot.
    return w >= 1 && w <= kVcamMaxSide && h >= 1 && h <= kVcamMaxSide && w % 2 == 0 && h % 2 == 0;
}

VcamRequest readVcamRequest(VcamShmHeader* h) {
    VcamRequest r;
    r.width = vcamField(h->reqWidth).load();
    r.height = vcamField(h->reqHeight).load();
    r.fps = vcamField(h->reqFps).load();
    r.heartbeat = vcamField(h->readerHeartbeat).load();
    return r;
}

bool vcamRequestValid(const VcamRequest& r, int64_t nowMs) {
    return vcamSizeValid(r.width, r.height) && heartbeatFresh(nowMs, r.heartbeat, kReaderHeartbeatLimitMs);
}

bool vcamWriterAlive(VcamShmHeader* h, int64_t nowMs) {
    // A zeroed block holds 0 here, so a frame counts only from number 1 on.
    return vcamField(h->latestFrame).load() > 0 &&
           heartbeatFresh(nowMs, vcamField(h->writerHeartbeat).load(), kWriterHeartbeatLimitMs);
}

VcamLayoutCheck checkVcamLayout(const void* view, size_t mappedSize) {
    if (!view || mappedSize < kVcamShmSize) return VcamLayoutCheck::TooSmall;
    auto* h = static_cast<VcamShmHeader*>(const_cast<void*>(view));
    if (vcamField(h->magic).load() != kVcamMagic) return VcamLayoutCheck::BadMagic;
    if (vcamField(h->version).load() != kVcamVersion) return VcamLayoutCheck::BadVersion;
    return VcamLayoutCheck::Ok;
}

uint8_t* vcamBeginSlot(VcamShmHeader* h, int64_t n, int width, int height) {
    if (!vcamSizeValid(width, height)) return nullptr;
    VcamSlotHeader& s = h->slots[n & 1];
    auto seq = vcamField(s.sequence);
    // An odd counter here means an earlier fill was not committed. 7 goes to 8 and then 9, and the
    // commit makes it 10; a single step from 7 would give 8, and a reader would take the
    // half-filled slot for a finished one.
    if (seq.load() & 1u) seq.fetch_add(1);
    seq.fetch_add(1);
    // The picture bytes that follow must not become visible before the odd
    // sequence does.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    vcamField(s.width).store(width);
    vcamField(s.height).store(height);
    return vcamSlotPicture(h, static_cast<int>(n & 1));
}

void vcamCommitSlot(VcamShmHeader* h, int64_t n, int64_t nowMs) {
    VcamSlotHeader& s = h->slots[n & 1];
    // The number is written while the counter is still odd, and latestFrame moves after the
    // counter is even, so a reader that finds n there finds a slot already closed.
    vcamField(s.frameNumber).store(n);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    vcamField(s.sequence).fetch_add(1);
    vcamField(h->latestFrame).exchange(n);
    vcamField(h->writerHeartbeat).exchange(nowMs);
}

void vcamReaderInit(VcamShmHeader* h) {
    if (vcamField(h->magic).load() == kVcamMagic) return;
    // checkVcamLayout tests the magic before the version, so the version has to be in place by the
    // time the magic appears.
    vcamField(h->version).store(kVcamVersion);
    vcamField(h->magic).exchange(kVcamMagic);
}

void vcamWriteRequest(VcamShmHeader* h, int32_t width, int32_t height, int32_t fps, int64_t nowMs) {
    vcamField(h->reqWidth).exchange(width);
    vcamField(h->reqHeight).exchange(height);
    vcamField(h->reqFps).exchange(fps);
    // The heartbeat goes last, so a fresh one vouches for sizes already written.
    vcamField(h->readerHeartbeat).exchange(nowMs);
}

void vcamClearRequest(VcamShmHeader* h) {
    // Zero sides fail vcamSizeValid, so the request ends at once although its heartbeat may still
    // be fresh.
    vcamField(h->reqWidth).exchange(0);
    vcamField(h->reqHeight).exchange(0);
    vcamField(h->reqFps).exchange(0);
}

void vcamCountDelivered(VcamShmHeader* h, bool live) {
    vcamField(live ? h->readerFrames : h->readerPlaceholder).fetch_add(1);
}

VcamReadResult readVcamFrame(VcamShmHeader* h, size_t mappedSize, int64_t nowMs, int64_t lastDelivered,
                             std::vector<uint8_t>& out, VcamFrameInfo* info,
                             const std::function<void(int)>& afterCopy) {
    if (checkVcamLayout(h, mappedSize) != VcamLayoutCheck::Ok) return VcamReadResult::BadLayout;
    if (!vcamWriterAlive(h, nowMs)) return VcamReadResult::NotLive;
    if (vcamField(h->latestFrame).load() == lastDelivered) return VcamReadResult::NoNewFrame;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Read again on each try, so a retry can move on to a newer frame in the other slot.
        const int64_t n = vcamField(h->latestFrame).load();
        if (n <= 0) return VcamReadResult::NotLive;
        const int slot = static_cast<int>(n & 1);
        VcamSlotHeader& s = h->slots[slot];
        const uint32_t seq = vcamField(s.sequence).load(std::memory_order_acquire);
        if (seq & 1u) continue;
        // Another process can change these at any time, so each is read once and the checked
        // copies are the ones used: 1280 x 720 gives 1,382,400 bytes.
        const int32_t w = vcamField(s.width).load(std::memory_order_relaxed);
        const int32_t ht = vcamField(s.height).load(std::memory_order_relaxed);
        if (!vcamSizeValid(w, ht) || vcamField(s.frameNumber).load(std::memory_order_relaxed) != n) continue;
        // Within the slot by the size check: at most 1920 x 1920 x 3/2.
        const size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(ht) * 3 / 2;
        out.resize(bytes);
        std::memcpy(out.data(), vcamSlotPicture(h, slot), bytes);
        if (afterCopy) afterCopy(attempt);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        // A changed counter means the writer began this slot during the copy, so the bytes may mix
        // two frames. The fence keeps the copy ahead of this load.
        if (vcamField(s.sequence).load(std::memory_order_relaxed) != seq) continue;
        if (info) *info = VcamFrameInfo{n, w, ht};
        return VcamReadResult::Delivered;
    }
    return VcamReadResult::Torn;
}
