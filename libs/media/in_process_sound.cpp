/*
 * Decodes a file's sound and pushes it to the player's channel, one small step per turn(). A turn
 * first pushes what local_ still holds, and only when that is empty and the lead not yet reached
 * does it append silence, decode a piece or close the pass. produced_ is the position on the
 * file's timeline against which stamps, gaps and the final padding are measured. At the end of a
 * pass the reader is rewound, or ended_ is set for good.
 */
#include "libs/media/in_process_sound.h"

#include "libs/common/text.h"
#include "libs/seams/audio_format.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kRate = kSampleRate;
constexpr int64_t kSoundAhead = 8640;  // 180 ms of sound pushed ahead of the mixer
// Also the tolerance for stamps: a difference of up to 20 ms either way is left alone.
constexpr double kPiece = 960;         // silence is appended in pieces of this many frames
constexpr double kSilenceTurn = 4800;  // at most this much silence per turn
constexpr double kGapMax = 480000;     // a hole in the stamps is filled up to 10 s
// Waits between turns, in milliseconds.
constexpr int kNoChannelWait = 20;
constexpr int kAheadWait = 4;
constexpr int kEndedWait = 10;

const char* const kSoundDecodeFailed = "تعذر فك صوت الملف ";

}  // namespace

InProcessSound::InProcessSound(std::atomic<bool>& ended) : ended_(ended) {}

// The loop is stopped here because the reader, decoder and buffers are declared after loop_ and
// would be destroyed before it.
InProcessSound::~InProcessSound() { stop(); }

void InProcessSound::start(SessionHost& host, Settings settings) {
    host_ = &host;
    settings_ = std::move(settings);
    loop_.start();
    loop_.post([this] {
        if (open()) pump();
    });
}

void InProcessSound::stop() { loop_.quitAndJoin(TaskLoop::Millis::max()); }

void InProcessSound::pump() {
    while (!loop_.quitting() && !host_->flags.hasFailed.load()) {
        const int wait = turn();
        // No timer is set, so the loop stays idle until stop().
        if (wait == kDone) return;
        if (wait > 0) {
            loop_.postAfter(TaskLoop::Millis(wait), [this] { pump(); });
            return;
        }
    }
}

bool InProcessSound::open() {
    AvInputOptions inputOptions;
    inputOptions.ignoreEditList = true;  // the session applies the offsets, once
    int rc = input_.open(settings_.path, inputOptions);
    stream_ = rc < 0 ? -1 : input_.bestStream(AvMediaKind::Audio);
    if (rc >= 0) rc = decoder_.open(input_, stream_, true);
    if (rc < 0) {
        failSound(rc);
        return false;
    }
    return true;
}

int InProcessSound::turn() {
    AudioPushTarget* audio = host_->audio;
    int64_t backlog = audio ? audio->pushBacklog(host_->channelId) : 0;
    if (backlog < 0) return kNoChannelWait;
    backlog -= audio ? audio->mixerLag() : 0;
    if (backlog >= kSoundAhead) return kAheadWait;
    if (!pushDecoded(backlog)) return kAheadWait;
    if (ended_.load()) {
        // The end is reported only once the channel has played what was pushed; otherwise the last
        // 180 ms could be lost.
        if (!settings_.hasPicture && (audio ? audio->pushBacklog(host_->channelId) <= 0 : true)) {
            host_->flags.ended.store(true);
            return kDone;
        }
        return kEndedWait;
    }
    if (silence_ > 0) {
        const double frames = std::min(silence_, kSilenceTurn);
        // Silence goes in over several turns, so a long tail is not buffered whole: 12000 frames
        // become 4800, 4800 and 2400.
        silence_ -= frames;
        appendSilence(frames);
        return 0;
    }
    if (!reachedEnd_) return decodeStep();
    // The end was reached and its silence appended.
    produced_ = 0;
    reachedEnd_ = false;
    if (settings_.loop && input_.seek(0) >= 0) {
        // A drained decoder takes no packets until it is flushed, and with inputEnded_ left set
        // the new pass would end at once.
        decoder_.flush();
        inputEnded_ = false;
    } else {
        ended_.store(true);
    }
    return 0;
}

bool InProcessSound::pushDecoded(int64_t backlog) {
    while (pushed_ * 2 < local_.size()) {
        // One mixer block at a time, so the lead is kept to the block.
        const size_t n = std::min<size_t>(kBlockFrames, local_.size() / 2 - pushed_);
        host_->pushSound(local_.data() + pushed_ * 2, n, false);
        pushed_ += n;
        backlog += static_cast<int64_t>(n);
        // Tested after each block, so the lead is exceeded by less than one block.
        if (backlog >= kSoundAhead) return false;
    }
    return true;
}

int InProcessSound::decodeStep() {
    decoded_.clear();
    int64_t stamp = kNoStamp;
    const int rc = decoder_.receive(decoded_, &stamp);
    if (rc == kAvAgain) return feedDecoder();
    if (rc == kAvEof) {
        // Pads the pass to the file's length: with a limit of 480000 and 478976 produced, 1024
        // frames follow. The 10 s cap on gaps does not apply here.
        silence_ = settings_.endLimit > 0 ? std::max(0.0, std::trunc(settings_.endLimit - produced_)) : 0;
        reachedEnd_ = true;
        return 0;
    }
    if (rc < 0) {
        failSound(rc);
        return kDone;
    }
    appendDecoded(stamp);
    return 0;
}

int InProcessSound::feedDecoder() {
    if (inputEnded_) {
        // A null packet marks the end of the input and makes the decoder give out the frames it
        // still holds.
        decoder_.send(nullptr);
        return 0;
    }
    const int rc = input_.read(packet_.get());
    if (rc == kAvEof) {
        inputEnded_ = true;
        decoder_.send(nullptr);
        return 0;
    }
    if (rc < 0) {
        failSound(rc);
        return kDone;
    }
    if (packetStream(packet_.get()) == stream_) decoder_.send(packet_.get());
    return 0;
}

void InProcessSound::appendDecoded(int64_t stamp) {
    size_t n = decoded_.size() / 2;
    const float* data = decoded_.data();
    if (stamp != kNoStamp) {
        const double gap =
            static_cast<double>(stamp) * kRate / 10000000.0 + settings_.offsetSeconds * kRate - produced_;
        // A stamp of 10000000 is frame 48000; with 45600 produced, the gap of 2400 is filled. With
        // 49500 produced, the piece loses its first 1500 frames, or all of them if it is shorter.
        if (gap > kPiece) {
            appendSilence(std::min(gap, kGapMax));
        } else if (gap < -kPiece) {
            const size_t skip = std::min(static_cast<size_t>(-gap), n);
            data += skip * 2;
            n -= skip;
        }
    }
    const double endLimit = settings_.endLimit;
    // Filling a gap may already have passed the limit, hence the floor of 0 before the cast to an
    // unsigned count.
    if (endLimit > 0 && produced_ + static_cast<double>(n) > endLimit)
        n = static_cast<size_t>(std::max(0.0, endLimit - produced_));
    if (n > 0) append(data, n);
}

void InProcessSound::append(const float* data, size_t frames) {
    // Cleared only when all of it has been pushed, as silence and the piece behind it can be
    // appended in one turn.
    if (pushed_ * 2 == local_.size()) {
        local_.clear();
        pushed_ = 0;
    }
    if (data)
        local_.insert(local_.end(), data, data + frames * 2);
    else
        local_.insert(local_.end(), frames * 2, 0.0f);
    produced_ += static_cast<double>(frames);
}

void InProcessSound::appendSilence(double frames) {
    // A fraction of a frame is dropped: 2400.6 gives 960, 960 and 480, so produced_ stays a whole
    // number.
    while (frames >= 1) {
        const double piece = std::min(frames, kPiece);
        append(nullptr, static_cast<size_t>(piece));
        frames -= piece;
    }
}

void InProcessSound::failSound(int code) {
    host_->fail(kSoundDecodeFailed + errorHex(static_cast<uint32_t>(code)), false);
}
