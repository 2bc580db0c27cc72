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
constexpr size_t kWrittenTimesMax = 30;
constexpr int kCloseWaitMs = 1500;  // the child's time to finish after its input ends

// The sequence of this process's live decoder FIFOs: process-wide, as the
// names are unique across players.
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

bool writeAll(int fd, const uint8_t* p, size_t n) {
    if (fd < 0) return false;
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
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

int LiveSession::makeFifo(Pipe& pipe) {
    const std::string folder = runtimeDir();
    pipe.decoderPipeName = liveFifoName(folder.empty() ? tempDir() : folder, ++liveFifoCounter);
    // The FIFO is opened here, not blocking, so the reader never waits in
    // an open that nothing could end; a failure leaves the reader nothing
    // to read, and the child then fails to open its output and exits.
    int fifo = -1;
    ::unlink(pipe.decoderPipeName.c_str());
    if (!folder.empty() && mkfifo(pipe.decoderPipeName.c_str(), 0600) == 0) {
        fifo = ::open(pipe.decoderPipeName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fifo >= 0) fcntl(fifo, F_SETPIPE_SZ, std::min(kPicturePipeBytes, pipeLimit()));
    } else {
        logLine("%s: no FIFO for the decoder at %s: %s", host_->logName.c_str(), pipe.decoderPipeName.c_str(),
                std::strerror(errno));
    }
    return fifo;
}

bool LiveSession::startFfmpeg(Pipe& pipe) {
    const std::string& logName = host_->logName;
    const int width = frameWidth_, height = frameHeight_;
    const int fifo = makeFifo(pipe);
    std::vector<std::string> argv = {findFfmpeg()};
    for (std::string& a : liveFfmpegArgs(width, height, pipe.decoderPipeName)) argv.push_back(std::move(a));
    SpawnOptions options;
    options.in = Stdio::Pipe;
    options.err = Stdio::Pipe;
    options.ownProcessGroup = true;
    std::string why;
    std::unique_ptr<ChildProcess> child = ChildProcess::spawn(argv, options, &why);
    if (!child) {
        if (fifo >= 0) ::close(fifo);
        ::unlink(pipe.decoderPipeName.c_str());
        logLine("%s: ffmpeg: %s", logName.c_str(), why.c_str());
        host_->setStatus("error", kNoDecoder);
        return false;
    }
    fcntl(child->stdinFd(), F_SETPIPE_SZ, std::min(kInputPipeBytes, pipeLimit()));
    // Above the normal priority where the system grants it (it rarely does
    // for a user): a late picture is a visible stall.
    setpriority(PRIO_PROCESS, static_cast<id_t>(child->pid()), -5);
    child_.exchange(child.get());
    const int errFd = child->stderrFd();
    pipe.decoderChild = std::move(child);
    if (errFd >= 0)
        pipe.decoderLogThread = std::thread([this, errFd] {
            pthread_setname_np(pthread_self(), "livelog");
            readDecoderLog(errFd);
        });
    {
        std::lock_guard<std::mutex> lock(host_->mutex);
        host_->queue.frameWidth = static_cast<uint32_t>(width);
        host_->queue.frameHeight = static_cast<uint32_t>(height);
    }
    pipe.pictureThread = std::thread([this, &pipe, fifo, width, height] {
        pthread_setname_np(pthread_self(), "livepipe");
        readPictures(pipe, fifo, width, height);
    });
    return true;
}

bool LiveSession::writeToChild(Pipe& pipe, const uint8_t* data, size_t size, bool isConfig, int64_t ptsUs) {
    // The child's k-th picture belongs to the k-th access unit.
    if (!isConfig) {
        std::lock_guard<std::mutex> lock(pipe.timesMutex);
        pipe.writtenPts.push_back(ptsUs);
        pipe.writtenAt.push_back(host_->clock->now());
        if (pipe.writtenPts.size() > kWrittenTimesMax) {
            pipe.writtenPts.pop_front();
            pipe.writtenAt.pop_front();
        }
    }
    const int fd = pipe.decoderChild ? pipe.decoderChild->stdinFd() : -1;
    if (!writeAll(fd, data, size)) return false;
    if (isConfig) return true;
    // An access unit delimiter behind every unit: the parser hands the unit
    // to the decoder now instead of waiting for the next one's start.
    static const uint8_t kDelimiter[6] = {0, 0, 0, 1, 0x09, 0xF0};
    return writeAll(fd, kDelimiter, sizeof kDelimiter);
}

bool LiveSession::awaitChildOutput(Pipe& pipe, int fifoFd) {
    for (;;) {
        if (stopping_.load() || pipe.stop.load()) return false;
        pollfd p{fifoFd, POLLIN, 0};
        const int n = poll(&p, 1, 50);
        if (n < 0 && errno != EINTR) return false;
        if (n > 0) return true;
    }
}

void LiveSession::readPictures(Pipe& pipe, int fifoFd, int width, int height) {
    if (fifoFd < 0) return;
    if (!awaitChildOutput(pipe, fifoFd)) {
        ::close(fifoFd);
        return;
    }
    fcntl(fifoFd, F_SETFL, fcntl(fifoFd, F_GETFL) & ~O_NONBLOCK);
    const size_t frameBytes = static_cast<size_t>(width) * height * 4;
    std::vector<uint8_t> buffer(frameBytes, 0);
    const double freq = static_cast<double>(ticksPerSecond());
    while (!stopping_.load()) {
        size_t done = 0;
        while (done < frameBytes) {
            const ssize_t got = ::read(fifoFd, buffer.data() + done, std::min(frameBytes - done, kReadMax));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<size_t>(got);
        }
        if (done < frameBytes) break;
        const int64_t now = host_->clock->now();
        int64_t pts = kLiveUnset, at = 0;
        {
            std::lock_guard<std::mutex> lock(pipe.timesMutex);
            if (!pipe.writtenPts.empty()) {
                pts = pipe.writtenPts.front();
                at = pipe.writtenAt.front();
                pipe.writtenPts.pop_front();
                pipe.writtenAt.pop_front();
            }
        }
        const int64_t index = pts == kLiveUnset ? kUnknownIndex : indexOf(pipe, pts, true);
        {
            std::lock_guard<std::mutex> lock(host_->mutex);
            MediaFrameQueue& queue = host_->queue;
            if (at != 0 && queue.decodeLatency.size() < 4096)
                queue.decodeLatency.push_back(static_cast<float>(static_cast<double>(now - at) * 1000.0 / freq));
            queueFrame(buffer, index == kUnknownIndex ? -1 : index, now);
        }
        buffer.resize(frameBytes, 0);
        noteOutput(pipe);
    }
    ::close(fifoFd);
}

void LiveSession::readDecoderLog(int fd) {
    // A last line without its end is not logged: the child died mid-line.
    DecoderLineSplitter lines({}, 300);
    char buf[512];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        lines.feed(buf, static_cast<size_t>(got),
                   [this](const std::string& line) { logLine("%s decoder: %s", host_->logName.c_str(), line.c_str()); });
    }
}

void LiveSession::closeFfmpeg(Pipe& pipe, std::thread& soundThread) {
    if (ChildProcess* child = pipe.decoderChild.get()) {
        child->closeStdin();
        if (!child->wait(kCloseWaitMs)) child->kill();
    }
    // Ends a reader still waiting for the child to open the FIFO.
    pipe.stop.exchange(true);
    if (pipe.pictureThread.joinable()) pipe.pictureThread.join();
    if (soundThread.joinable()) soundThread.join();
    if (pipe.decoderLogThread.joinable()) pipe.decoderLogThread.join();
    child_.exchange(nullptr);
    pipe.decoderChild.reset();
    if (!pipe.decoderPipeName.empty()) ::unlink(pipe.decoderPipeName.c_str());
}
