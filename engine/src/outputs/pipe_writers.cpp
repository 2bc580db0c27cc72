// The two writer threads of an output: queued pictures and sound into the
// FIFOs that ffmpeg reads.
#include "common/log.h"
#include "outputs/encoder_fifo.h"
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

int Output::Impl::connectOrEnd(const std::string& path, const char* what) {
    int fd = connectFifo(path, aborted);
    if (fd < 0 && !aborted.load()) {
        // ffmpeg never came for its input: it would wait there for ever once
        // it does, so it is ended and the watcher reports the failure.
        logLine("output %s: ffmpeg did not open its %s input in 20 s", name.c_str(), what);
        if (pidfd >= 0) syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    }
    return fd;
}

void Output::Impl::writeVideo() {
    pthread_setname_np(pthread_self(), "out-video");
    blockSigpipe();
    int fd = connectOrEnd(videoPath, "video");
    if (fd < 0) return;
    unlink(videoPath.c_str());  // open on both ends: the name is no longer needed
    OutputState expected = OutputState::Starting;
    if (self.state.compare_exchange_strong(expected, OutputState::Running) && !isStream)
        report({.state = OutputEvent::Recording, .path = Json(target), .encoder = encoder});
    Nv12Frame frame;
    while (queues->takeVideo(frame, stopRequested)) {
        bool ok = writeFifo(fd, frame->data(), frame->size(), aborted);
        if (ok) pipeBytes.fetch_add(static_cast<int64_t>(frame->size()));
        frame.reset();
        if (!ok) break;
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
    bool ok = true;
    while (ok && queues->takeAudio(piece, stopRequested)) {
        if (int64_t gapMs = queues->takeGapToLog())
            logLine("output %s: %lld ms without sound from the mixer", name.c_str(), static_cast<long long>(gapMs));
        for (int64_t left = piece.silentFrames; ok && left > 0;) {
            int64_t n = std::min<int64_t>(left, 4800);
            ok = writeFifo(fd, kSilence, static_cast<size_t>(n) * kChannels * sizeof(float), aborted);
            left -= n;
        }
        for (int i = 0; ok && i < 2; ++i)
            if (piece.frames[i] > 0)
                ok = writeFifo(fd, piece.data[i], static_cast<size_t>(piece.frames[i]) * kChannels * sizeof(float),
                               aborted);
        queues->releaseAudio();
    }
    close(fd);
}
