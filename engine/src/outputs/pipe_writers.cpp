// The two writer threads of an output: queued pictures and sound into the
// FIFOs that ffmpeg reads.
#include "libs/common/log.h"
#include "outputs/encoder_fifo.h"
#include "outputs/fifo_guard.h"
#include "outputs/output_internal.h"

#include <csignal>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// A reader that goes away must turn into EPIPE here, never a signal.
void blockSigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

const float kSilence[4800 * kChannels] = {};

}  // namespace

void Output::Impl::endUnresponsive() {
    // Flagged first, so the watcher that sees the end reports it as this.
    unresponsive.store(true);
    if (pidfd >= 0) syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

int Output::Impl::connectOrEnd(const std::string& path, const char* what) {
    int fd = connectFifo(path, self.lifecycle.abortFlag(), timings.connectMs);
    if (fd < 0 && !self.lifecycle.aborted()) {
        // ffmpeg never came for its input: it would wait there for ever once
        // it does, so it is ended and the watcher reports the failure.
        logLine("output %s: ffmpeg did not open its %s input in %d s", name.c_str(), what, timings.connectMs / 1000);
        endUnresponsive();
    }
    if (fd >= 0 && connectedInputs.fetch_add(1) + 1 == 2) releaseFifoGuard(guardLine.exchange(-1));
    return fd;
}

bool Output::Impl::keepWriting(FifoWrite result, const char* what) {
    if (result == FifoWrite::Done) return true;
    if (result == FifoWrite::Stalled && !self.lifecycle.aborted()) {
        logLine("output %s: ffmpeg took no %s input for %d s; ending it", name.c_str(), what, timings.stallMs / 1000);
        endUnresponsive();
    }
    return false;
}

void Output::Impl::writeVideo() {
    pthread_setname_np(pthread_self(), "out-video");
    blockSigpipe();
    int fd = connectOrEnd(videoPath, "video");
    if (fd < 0) return;
    unlink(videoPath.c_str());  // open on both ends: the name is no longer needed
    if (self.lifecycle.connect() && !isStream)
        report({.state = OutputEvent::Recording, .path = Json(target), .encoder = encoder});
    Nv12Frame frame;
    const OutputQueues::Done done = [this] { return videoDone(); };
    while (queues->takeVideo(frame, done)) {
        FifoWrite r = writeFifo(fd, frame->data(), frame->size(), self.lifecycle.abortFlag(), timings.stallMs);
        if (r == FifoWrite::Done) pipeBytes.fetch_add(static_cast<int64_t>(frame->size()));
        frame.reset();
        if (!keepWriting(r, "video")) break;
    }
    close(fd);
}

void Output::Impl::writeAudio() {
    pthread_setname_np(pthread_self(), "out-audio");
    blockSigpipe();
    int fd = connectOrEnd(audioPath, "audio");
    if (fd < 0) return;
    unlink(audioPath.c_str());
    OutputQueues::AudioPiece piece;
    FifoWrite r = FifoWrite::Done;
    auto write = [&](const float* data, int64_t frames) {
        r = writeFifo(fd, data, static_cast<size_t>(frames) * kChannels * sizeof(float), self.lifecycle.abortFlag(),
                      timings.stallMs);
    };
    const OutputQueues::Done inputClosed = [this] { return self.lifecycle.inputClosed(); };
    while (r == FifoWrite::Done && queues->takeAudio(piece, inputClosed)) {
        if (int64_t gapMs = queues->takeGapToLog())
            logLine("output %s: %lld ms without sound from the mixer", name.c_str(), static_cast<long long>(gapMs));
        for (int64_t left = piece.silentFrames; r == FifoWrite::Done && left > 0;) {
            int64_t n = std::min<int64_t>(left, 4800);
            write(kSilence, n);
            left -= n;
        }
        for (int i = 0; r == FifoWrite::Done && i < 2; ++i)
            if (piece.frames[i] > 0) write(piece.data[i], piece.frames[i]);
        queues->releaseAudio();
    }
    keepWriting(r, "audio");
    close(fd);
}
