// The ffmpeg path of a live pipe: a child reads the access units on its
// standard input and writes BGRA pictures of the player's box into a FIFO;
// a reader pairs each picture with the time of the access unit it came
// from. The child's messages go to the log.
#include "libs/media/live_pipe.h"

#include "libs/common/clock.h"
#include "libs/common/log.h"
#include "libs/common/paths.h"
#include "libs/media/media_decoder_args.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

const char* const kNoDecoder = "تعذر تشغيل فك ترميز الشاشة (ffmpeg).";
constexpr int kInputPipeBytes = 1 << 20;
constexpr int kPicturePipeBytes = 8 << 20;
constexpr size_t kReadMax = 1 << 20;

std::atomic<int> liveFifoCounter{0};

// The largest pipe buffer an unprivileged process may ask for.
int pipeLimit() {
    int v = 1 << 20;
    if (FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
        if (std::fscanf(f, "%d", &v) != 1) v = 1 << 20;
        std::fclose(f);
    }
    return v;
}

}  // namespace

std::vector<std::string> liveFfmpegArgs(int width, int height, const std::string& pipeName) {
    const std::string box = std::to_string(width) + ":" + std::to_string(height);
    const std::string filter = "setpts=N,scale=" + box +
                               ":force_original_aspect_ratio=decrease:flags=bicubic,format=bgra,pad=" + box +
                               ":(ow-iw)/2:(oh-ih)/2:color=0x00000000";
    return {"-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-fflags", "discardcorrupt", "-flags",
            "low_delay", "-probesize", "32", "-analyzeduration", "0", "-thread_type", "slice", "-f", "h264",
            "-framerate", "1000", "-i", "pipe:0", "-map", "0:v:0", "-fps_mode", "passthrough", "-vf", filter, "-f",
            "rawvideo", "-flush_packets", "1", pipeName};
}

std::string liveFifoName(const std::string& folder, int sequence) {
    return folder + "/mivora-screen-" + std::to_string(getpid()) + "-" + std::to_string(sequence);
}

bool MediaPlayer::lpStartFfmpeg() {
    LivePipe* pipe = livePipe_.get();
    const int width = frameWidth_, height = frameHeight_;
    const std::string folder = runtimeDir();
    pipe->decoderPipeName = liveFifoName(folder.empty() ? tempDir() : folder, ++liveFifoCounter);
    // The FIFO is opened here, not blocking, so the reader never waits in
    // an open that nothing could end; a failure leaves the reader nothing
    // to read, and the child then fails to open its output and exits.
    int fifo = -1;
    ::unlink(pipe->decoderPipeName.c_str());
    if (!folder.empty() && mkfifo(pipe->decoderPipeName.c_str(), 0600) == 0) {
        fifo = ::open(pipe->decoderPipeName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fifo >= 0) fcntl(fifo, F_SETPIPE_SZ, std::min(kPicturePipeBytes, pipeLimit()));
    } else {
        logLine("%s: no FIFO for the decoder at %s: %s", logName_.c_str(), pipe->decoderPipeName.c_str(),
                std::strerror(errno));
    }

    std::vector<std::string> argv = {findFfmpeg()};
    for (std::string& a : liveFfmpegArgs(width, height, pipe->decoderPipeName)) argv.push_back(std::move(a));
    SpawnOptions options;
    options.in = Stdio::Pipe;
    options.err = Stdio::Pipe;
    options.ownProcessGroup = true;
    std::string why;
    std::unique_ptr<ChildProcess> child = ChildProcess::spawn(argv, options, &why);
    if (!child) {
        if (fifo >= 0) ::close(fifo);
        ::unlink(pipe->decoderPipeName.c_str());
        logLine("%s: ffmpeg: %s", logName_.c_str(), why.c_str());
        setStatus("error", kNoDecoder);
        return false;
    }
    fcntl(child->stdinFd(), F_SETPIPE_SZ, std::min(kInputPipeBytes, pipeLimit()));
    // Above the normal priority where the system grants it (it rarely does
    // for a user): a late picture is a visible stall.
    setpriority(PRIO_PROCESS, static_cast<id_t>(child->pid()), -5);
    decoderProcess_.exchange(child.get());
    const int errFd = child->stderrFd();
    pipe->decoderChild = std::move(child);
    if (errFd >= 0)
        decoderLogThread_ = std::thread([this, errFd] {
            pthread_setname_np(pthread_self(), "livelog");
            lpDecoderLog(errFd);
        });
    {
        std::lock_guard<std::mutex> lock(playerMutex_);
        queue_.frameWidth = static_cast<uint32_t>(width);
        queue_.frameHeight = static_cast<uint32_t>(height);
    }
    pictureThread_ = std::thread([this, pipe, fifo, width, height] {
        pthread_setname_np(pthread_self(), "livepipe");
        lpPipeReader(pipe, fifo, width, height);
    });
    return true;
}

void MediaPlayer::lpPipeReader(LivePipe* pipe, int fifoFd, int width, int height) {
    if (fifoFd < 0) return;
    // Wait for the child to open its end: the first bytes, or its end.
    for (;;) {
        if (stopFlag_.load() || pipe->stop.load()) {
            ::close(fifoFd);
            return;
        }
        pollfd p{fifoFd, POLLIN, 0};
        const int n = poll(&p, 1, 50);
        if (n < 0 && errno != EINTR) {
            ::close(fifoFd);
            return;
        }
        if (n > 0) break;
    }
    fcntl(fifoFd, F_SETFL, fcntl(fifoFd, F_GETFL) & ~O_NONBLOCK);
    const size_t frameBytes = static_cast<size_t>(width) * height * 4;
    std::vector<uint8_t> buffer(frameBytes, 0);
    const double freq = static_cast<double>(ticksPerSecond());
    while (!stopFlag_.load()) {
        size_t done = 0;
        while (done < frameBytes) {
            const ssize_t got = ::read(fifoFd, buffer.data() + done, std::min(frameBytes - done, kReadMax));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<size_t>(got);
        }
        if (done < frameBytes) break;
        const int64_t now = clock_->now();
        int64_t pts = kLiveUnset, at = 0;
        {
            std::lock_guard<std::mutex> lock(pipe->timesMutex);
            if (!pipe->writtenPts.empty()) {
                pts = pipe->writtenPts.front();
                at = pipe->writtenAt.front();
                pipe->writtenPts.pop_front();
                pipe->writtenAt.pop_front();
            }
        }
        const int64_t index = pts == kLiveUnset ? kUnknownIndex : lpIndexOf(*pipe, pts, true);
        {
            std::lock_guard<std::mutex> lock(playerMutex_);
            if (at != 0 && queue_.decodeLatency.size() < 4096)
                queue_.decodeLatency.push_back(static_cast<float>(static_cast<double>(now - at) * 1000.0 / freq));
            lpQueueFrame(buffer, index == kUnknownIndex ? -1 : index, now);
        }
        buffer.resize(frameBytes, 0);
        mediaArrived.exchange(true);
        outputSeen.exchange(true);
        pipe->hasOutput.exchange(true);
    }
    ::close(fifoFd);
}

void MediaPlayer::lpDecoderLog(int fd) {
    // A last line without its end is not logged: the child died mid-line.
    DecoderLineSplitter lines({}, 300);
    char buf[512];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        lines.feed(buf, static_cast<size_t>(got),
                   [this](const std::string& line) { logLine("%s decoder: %s", logName_.c_str(), line.c_str()); });
    }
}
