/*
 * Turns the clock into a target position in the sound and hands out every whole buffer between the
 * last position and that target. Each cycle first settles who is writing and with what delay; a
 * change in either clears `synced_`, which makes the delivery part restart one buffer behind the
 * target. When no writer is live, the origin returns to the reader's own start time and the same
 * loop delivers silence.
 */
#include "vaudio/capture_reader.h"

#include "libs/protocol/heartbeat.h"

#include <algorithm>
#include <cstdlib>

namespace {
constexpr int64_t kDriftLimit = 24000;  // half a second: beyond it, resync
constexpr int32_t kDelayStep = 5;       // smaller changes are jitter
}  // namespace

VaudioCapture::VaudioCapture(Clock& clock, Options options)
    : clock_(clock),
      options_(std::move(options)),
      frames_(std::clamp(options_.framesPerBuffer, 240, 4800)),
      freq_(ticksPerSecond()),
      start_(clock.now()),
      origin_(start_) {
    buffer_.resize(2 * static_cast<size_t>(frames_));
}

void VaudioCapture::closeBlock() {
    view_ = nullptr;
    mapping_.close();
}

// Failed attempts count too, so a missing or mismatched block is tried again after a second.
void VaudioCapture::openIfDue(int64_t nowMs) {
    if (view_ || (attempted_ && nowMs - lastAttemptMs_ < 1000)) return;
    attempted_ = true;
    lastAttemptMs_ = nowMs;
    int error = 0;
    // Only the engine creates the block; a missing one is the normal case.
    if (!mapping_.open(options_.name, kVaudioShmSize, &error)) return;
    if (checkVaudioLayout(mapping_.data(), mapping_.size(), freq_) != VaudioLayoutCheck::Ok) {
        mapping_.close();
        return;
    }
    view_ = static_cast<VaudioShmHeader*>(mapping_.data());
}

int VaudioCapture::cycle(const Deliver& deliver) {
    const int64_t nowMs = heartbeatNowMs(clock_);
    openIfDue(nowMs);
    VaudioWriterView writer;
    if (view_) {
        vaudioField(view_->readerHeartbeat).exchange(nowMs);
        writer = readVaudioWriter(view_, nowMs);
        if (writer.live) {
            if (!hasIdentity_ || writer.instance != identity_) {
                identity_ = writer.instance;
                hasIdentity_ = true;
                origin_ = writer.startQpc;
                synced_ = false;
            }
            // From a delay of 80, a published 84 is ignored and 85 is taken with a resync.
            if (std::abs(writer.delayMs - delayMs_) >= kDelayStep) {
                delayMs_ = writer.delayMs;
                synced_ = false;
            }
            live_ = true;
        } else if (vaudioField(view_->writerHeartbeat).load() == 0 &&
                   vaudioField(view_->magic).load() != kVaudioMagic) {
            closeBlock();  // a later cycle opens it again
        }
    }
    if (!view_ || !writer.live) {
        live_ = false;
        if (hasIdentity_) {
            hasIdentity_ = false;
            // Only on losing a writer; doing this every silent cycle would resync each time.
            origin_ = start_;
            synced_ = false;
        }
    }
    enabled_ = writer.enabled;

    const std::optional<int64_t> target = vaudioPlayPosition(clock_.now(), delayMs_, origin_, freq_);
    if (!target) return 0;
    const int64_t f = *target;
    if (!synced_ || f - t_ > kDriftLimit || t_ - f > kDriftLimit) {
        // One buffer is due at once: with 480 frames and a target of 10000, reading starts at
        // 9520.
        t_ = f - frames_;
        synced_ = true;
        discontinuity_ = true;
    }
    int delivered = 0;
    // From 9520 with a target of 10500 this delivers two buffers and stops at 10480.
    while (t_ + frames_ <= f) {
        int fromRing = 0;
        if (view_ && live_ && enabled_) {
            fromRing = copyVaudioFrames(view_, t_, frames_, buffer_.data());
        } else {
            std::fill(buffer_.begin(), buffer_.end(), 0.0f);
        }
        // Leaves before the position moves, so a refused buffer is offered again with its
        // discontinuity mark intact.
        if (!deliver(buffer_.data(), frames_, discontinuity_)) break;
        discontinuity_ = false;
        if (view_) vaudioCountBuffer(view_, fromRing, frames_);
        t_ += frames_;
        ++delivered;
    }
    return delivered;
}
