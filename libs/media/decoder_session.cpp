/*
 * Passes sound, errors, status and decoder names between a decoding session and its player. The
 * text members are copied in and out under `mutex`, so any thread gets a whole string, never a
 * reference. Sound and the hand-over go straight on without that lock.
 */
#include "libs/media/decoder_session.h"

#include "libs/common/log.h"

#include <sys/stat.h>

namespace {

const char* const kMissing = "الملف غير موجود: ";

}  // namespace

SessionHost::SessionHost(AudioPushTarget* audioTarget, PlayerFlags& playerFlags, HandOver handOver)
    : audio(audioTarget), flags(playerFlags), handOver_(std::move(handOver)) {
    queue.audio = audioTarget;
}

void SessionHost::pushSound(const float* frames, uint64_t count, bool live, int liveMs) {
    // The mixer makes pushed samples sane (NaN to silence, a clamp) as they
    // enter its ring.
    if (audio && count > 0) audio->pushAudio(channelId, frames, count, flags.pushGeneration, live, liveMs);
}

void SessionHost::fail(const std::string& text, bool beforeDecoder) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        errorText_ = text;
    }
    // Set once the lock is released and the text stored, so a thread that sees the flag finds the
    // reason through lastError.
    flags.hasFailed.exchange(true);
    if (beforeDecoder)
        logLine("media: %s", text.c_str());
    else
        logLine("media[%s]: %s", logName.c_str(), text.c_str());
}

bool SessionHost::checkFileExists(const std::string& path) {
    struct stat st;
    // A relative or empty path fails without touching the disk. The failure is logged without
    // logName, as no decoder has been chosen yet.
    if (!path.empty() && path[0] == '/' && stat(path.c_str(), &st) == 0) return true;
    fail(kMissing + path, true);
    return false;
}

std::string SessionHost::lastError() {
    std::lock_guard<std::mutex> lock(mutex);
    return errorText_;
}

void SessionHost::setDecoderName(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    decoderName_ = name;
}

std::string SessionHost::decoderName() {
    std::lock_guard<std::mutex> lock(mutex);
    return decoderName_;
}

void SessionHost::setStatus(const std::string& state, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex);
    if (state == statusState_ && message == statusMessage_) return;
    statusState_ = state;
    statusMessage_ = message;
}

std::string SessionHost::status(std::string& message) {
    std::lock_guard<std::mutex> lock(mutex);
    message = statusMessage_;
    return statusState_;
}

void SessionHost::handOver(std::unique_ptr<DecoderSession> next) {
    // With no callback set, `next` is simply destroyed on return.
    if (handOver_) handOver_(std::move(next));
}
