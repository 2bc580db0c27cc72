/*
 * Plays a file or a live address by running ffmpeg as a child process and reading raw pictures and
 * sound from its pipes. The session thread goes through openFile(), which probes first, or
 * openLive(), and both end in runDecoder(), which spawns the child, starts the two reader threads
 * and reads the pictures itself. Results reach the player through SessionHost: its queue, its
 * flags, pushSound() and fail(). Once the child has ended, finish() chooses between a normal end
 * and a failure. stopping_ is shared by all the threads, and start() has to come before
 * pickFrame(), which needs host_.
 */
#include "libs/media/ffmpeg_child_session.h"

#include "libs/common/clock.h"
#include "libs/common/log.h"
#include "libs/common/paths.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kPictureReadMax = 1 << 20;     // one read of the picture pipe
// A 1920 x 1080 BGRA picture is 1920 * 1080 * 4 = 8,294,400 bytes, so a pipe granted the full
// 8,388,608 holds one whole picture.
constexpr int kPicturePipeSize = 8 << 20;    // asked for; the system may allow less
// 48 kHz stereo float is 384,000 bytes a second, so 262,144 bytes hold about 0.68 s of sound.
constexpr int kSoundPipeSize = 256 << 10;
constexpr size_t kProbeOutputMax = 1 << 20;  // ffprobe's summary is a few hundred bytes
constexpr int kProbeTimeoutMs = 15000;

// The sequence of this process's decoder pipes, for their log labels:
// process-wide, as the labels are unique across players.
std::atomic<int> pipeSequence{0};

const char* const kNothingPlayable = "لا يحتوي الملف فيديو أو صوتًا قابلًا للتشغيل";
const char* const kNoFfmpegLive = "تعذر تشغيل ffmpeg لاستقبال الجوال";
const char* const kNoFfmpegFile = "تعذر تشغيل ffmpeg لتشغيل الملف";
const char* const kPortInUse =
    "المنفذ مستخدم من برنامج آخر أو من مصدر جوال آخر. اختر منفذًا مختلفًا من خصائص المصدر.";
const char* const kLiveNoInput = "تعذر استقبال الجوال على هذا المنفذ.";

// The largest pipe buffer an unprivileged process may ask for.
int pipeSizeLimit() {
    // Read once and kept, since a function-local static is initialised a single time even when
    // several sessions ask together. 1 MiB stands in when the file cannot be opened or parsed.
    static const int limit = [] {
        int v = 1 << 20;
        if (FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
            if (std::fscanf(f, "%d", &v) != 1) v = 1 << 20;
            std::fclose(f);
        }
        return v;
    }();
    return limit;
}

// A pipe whose read end stays in the engine and whose write end goes to
// the child. False when it cannot be made (that output is then absent).
bool makeOutputPipe(int fds[2], int wanted) {
    // Close-on-exec keeps other children of this process from inheriting the write end; a stray
    // copy there would hold back the end of file that the readers wait for.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fds[0] = fds[1] = -1;
        return false;
    }
    // The result is not checked: if the system refuses the size, the pipe keeps the one it has and
    // still works.
    fcntl(fds[1], F_SETPIPE_SZ, std::min(wanted, pipeSizeLimit()));
    return true;
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Reads into buf until it holds n bytes; false at the end or on an error.
bool readFull(int fd, uint8_t* buf, size_t n, const std::atomic<bool>& stop) {
    // A single read of a pipe returns what is there at the moment, often less than a picture, so
    // the parts are added up. A stop or an end of file part-way gives false, and the caller drops
    // the incomplete picture.
    size_t done = 0;
    while (done < n && !stop.load()) {
        const size_t want = std::min<size_t>(n - done, kPictureReadMax);
        const ssize_t got = ::read(fd, buf + done, want);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return done == n;
}

// Runs ffprobe with its standard output captured (at most a bounded
// amount), killed at the time limit.
std::string runProbe(const std::vector<std::string>& argv, int timeoutMs) {
    SpawnOptions o;
    o.out = Stdio::Pipe;
    o.ownProcessGroup = true;
    auto child = ChildProcess::spawn(argv, o);
    if (!child) return {};
    std::string out;
    // Ticks are 100 ns, hence 10000 to the millisecond: 15000 ms become 150,000,000 ticks.
    const int64_t deadline = monotonicTicks() + static_cast<int64_t>(timeoutMs) * 10000;
    char buf[4096];
    for (;;) {
        const int64_t left = deadline - monotonicTicks();
        if (left <= 0) break;
        pollfd p{child->stdoutFd(), POLLIN, 0};
        // The added millisecond rounds up. With 4000 ticks left the division gives 0, and poll
        // would return at once and spin until the deadline.
        const int n = poll(&p, 1, static_cast<int>(left / 10000 + 1));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        const ssize_t got = ::read(child->stdoutFd(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // Output beyond the limit is still read but dropped, because ffprobe would block on a full
        // pipe and not exit. The size is tested before the append, so the result can exceed the
        // limit by just under one buffer.
        if (out.size() < kProbeOutputMax) out.append(buf, static_cast<size_t>(got));
    }
    const int64_t left = deadline - monotonicTicks();
    // The wait gets what is left of the same deadline, so reading and exiting share one time
    // limit.
    if (!child->wait(left > 0 ? static_cast<int>(left / 10000 + 1) : 0)) child->kill();
    return out;
}

}  // namespace

FfmpegChildSession::FfmpegChildSession(Settings settings) : settings_(std::move(settings)) {}

FfmpegChildSession::~FfmpegChildSession() { stop(); }

void FfmpegChildSession::start(SessionHost& host) {
    // Set before the thread is created, because the session thread uses it at once. The host has
    // to stay alive until stop() has joined the threads.
    host_ = &host;
    sessionThread_ = std::thread([this] {
        if (settings_.live) {
            pthread_setname_np(pthread_self(), "medialive");
            openLive();
        } else {
            pthread_setname_np(pthread_self(), "mediafile");
            openFile();
        }
    });
}

void FfmpegChildSession::stop() {
    // The flag is set before published_ is read, while runDecoder() publishes the child before it
    // reads the flag. Whichever side comes second sees the other's store, so a child spawned
    // during a stop is killed too.
    stopping_.store(true);
    if (ChildProcess* c = published_.load()) c->sendSignal(SIGKILL);
    // The session thread is joined first because it creates the other two and may itself join the
    // stderr thread. After that nobody else touches those thread objects.
    for (std::thread* t : {&sessionThread_, &soundThread_, &stderrThread_})
        if (t->joinable()) t->join();
    // A second stop (the destructor's) finds nothing to kill.
    published_.store(nullptr);
    child_.reset();  // reaps the child
}

bool FfmpegChildSession::pickFrame(VideoFrame& frame, int64_t now) {
    MediaFrameQueue& queue = host_->queue;
    const bool taken = queue.takeFrame(frame, now);
    // At most a second more for them: a clock that stands still (the
    // sound ended before the pictures) must not hold the end back.
    if (decoderEnded_.load() && (queue.frameQueue.empty() || now - decoderEndedAt_.load() > ticksPerSecond()))
        host_->flags.ended.store(true);
    return taken;
}

void FfmpegChildSession::openFile() {
    SessionHost& host = *host_;
    const std::string& path = settings_.input;
    if (!settings_.pathChecked && !host.checkFileExists(path)) return;
    host.setDecoderName("ffmpeg");
    const std::string input = inputForFfmpeg(path);
    std::vector<std::string> argv = {ffprobeFor(findFfmpeg())};
    for (std::string& a : probeArgs(input)) argv.push_back(std::move(a));
    MediaProbe probe = parseProbeOutput(runProbe(argv, kProbeTimeoutMs));
    // A stop during the probe ends here, before an empty or cut result could be reported as an
    // unplayable file.
    if (stopping_.load()) return;
    if (!probe.hasPicture && !probe.hasSound) {
        host.fail(kNothingPlayable, true);
        return;
    }
    host.flags.keepAlpha.store(probe.keepAlpha);
    host.flags.durationMs.store(probe.durationMs);
    // Done before the rate is used, so the frame queue and the decoder's arguments work from the
    // same limited probe.
    limitRate(probe, settings_.limits.maxFps);
    // Both stay 0 for a file with sound alone, and runDecoder() then makes no picture pipe.
    int outW = 0, outH = 0;
    if (probe.hasPicture)
        fitOutputSize(probe.width, probe.height, settings_.limits.maxWidth, settings_.limits.maxHeight, &outW, &outH);
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        host.queue.setRate(probe.frameRate);
        host.queue.hasAudio = probe.hasSound;
    }
    runDecoder(fileDecoderArgs(input, settings_.loop, probe, outW, outH, probe.hasSound), outW, outH, probe.hasSound);
}

void FfmpegChildSession::openLive() {
    SessionHost& host = *host_;
    const PlayerLimits& l = settings_.limits;
    host.setDecoderName("ffmpeg-live");
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        // Nothing is probed for a live input, so the queue is set up for the highest rate and for
        // sound before a sender has connected.
        host.queue.setRate(l.maxFps);
        host.queue.hasAudio = true;
    }
    host.flags.keepAlpha.store(true);
    // The size given to ffmpeg and the size read from the pipe must be the same, since the raw
    // stream carries no picture boundaries.
    runDecoder(liveDecoderArgs(settings_.input, l.maxFps, l.maxWidth, l.maxHeight), l.maxWidth, l.maxHeight, true);
}

void FfmpegChildSession::runDecoder(const std::vector<std::string>& args, int width, int height, bool withAudio) {
    const std::string& logName = host_->logName;
    pipeBase_ = "mivora-media-" + std::to_string(getpid()) + "-" + std::to_string(pipeSequence.fetch_add(1) + 1);
    int video[2] = {-1, -1}, sound[2] = {-1, -1};
    if (width > 0 && !makeOutputPipe(video, kPicturePipeSize))
        logLine("media[%s]: %s-v cannot be made: %s", logName.c_str(), pipeBase_.c_str(), std::strerror(errno));
    if (withAudio && !makeOutputPipe(sound, kSoundPipeSize))
        logLine("media[%s]: %s-a cannot be made: %s", logName.c_str(), pipeBase_.c_str(), std::strerror(errno));

    child_ = spawnDecoder(args, video, sound);
    if (!child_) return;
    published_.store(child_.get());
    // stop() may have looked before the child was published.
    if (stopping_.load()) child_->sendSignal(SIGKILL);
    // Started before the pictures are read: ffmpeg blocks when its sound or stderr pipe is full,
    // and then no pictures would arrive either.
    startReaders(sound[0]);
    if (video[0] >= 0) {
        readPictures(video[0], width, height);
        closeFd(video[0]);
    }
    // After a stop the child is left to stop(), and its killed state is not reported as a failure.
    if (stopping_.load()) return;
    int code = 0;
    child_->wait(-1, &code);
    // The reader is joined before finish(), so that lastStderrLine_ really holds the child's last
    // line.
    if (stderrThread_.joinable()) stderrThread_.join();
    if (stopping_.load()) return;
    finish(code);
}

std::unique_ptr<ChildProcess> FfmpegChildSession::spawnDecoder(const std::vector<std::string>& args, int video[2],
                                                               int sound[2]) {
    const std::string& logName = host_->logName;
    std::vector<std::string> argv = {findFfmpeg()};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions o;
    o.err = Stdio::Pipe;
    o.extraFds = {video[1], sound[1]};
    o.ownProcessGroup = true;
    std::string why;
    std::unique_ptr<ChildProcess> child = ChildProcess::spawn(argv, o, &why);
    // The engine's copies of the write ends are closed whether or not the spawn worked. While one
    // stayed open, the readers would not see an end of file after the child exits.
    closeFd(video[1]);
    closeFd(sound[1]);
    if (!child) {
        closeFd(video[0]);
        closeFd(sound[0]);
        logLine("media[%s]: ffmpeg: %s", logName.c_str(), why.c_str());
        host_->fail(settings_.live ? kNoFfmpegLive : kNoFfmpegFile, false);
        return nullptr;
    }
    logLine("media[%s]: ffmpeg %d decoding into %s%s%s", logName.c_str(), static_cast<int>(child->pid()),
            video[0] >= 0 ? (pipeBase_ + "-v (pipe:3) ").c_str() : "",
            sound[0] >= 0 ? (pipeBase_ + "-a (pipe:4)").c_str() : "", video[0] < 0 && sound[0] < 0 ? "nothing" : "");
    return child;
}

void FfmpegChildSession::startReaders(int soundFd) {
    // The descriptor still belongs to child_, which stop() releases after joining the reader. The
    // sound descriptor differs: readSoundPipe() takes it over and closes it.
    const int errFd = child_->stderrFd();
    if (errFd >= 0)
        stderrThread_ = std::thread([this, errFd] {
            pthread_setname_np(pthread_self(), "mediaerr");
            readStderr(errFd);
        });
    if (soundFd >= 0)
        soundThread_ = std::thread([this, soundFd] {
            pthread_setname_np(pthread_self(), "mediasound");
            readSoundPipe(soundFd);
        });
}

void FfmpegChildSession::finish(int code) {
    SessionHost& host = *host_;
    if (settings_.live) {
        // Once a picture or sound has arrived, the end of a live child counts as the sender
        // leaving, whatever its exit code. Without any output it is a failure to receive.
        if (host.flags.outputSeen.load()) {
            logLine("media[%s]: sender disconnected (ffmpeg %d)", host.logName.c_str(), code);
            host.flags.ended.store(true);
            return;
        }
        std::string last;
        {
            std::lock_guard<std::mutex> lock(stderrMutex_);
            last = lastStderrLine_;
        }
        // Either text marks a port that is taken: 10048 is the Windows socket error for an address
        // in use, and "Address already in use" contains the other.
        const bool inUse =
            last.size() >= 6 && (last.find("-10048") != std::string::npos || last.find("in use") != std::string::npos);
        host.fail(inUse ? kPortInUse : kLiveNoInput, false);
        return;
    }
    if (code == 0) {
        // The pictures still queued are shown first (pickFrame ends the
        // player once they are gone): the sound is ahead of them by the
        // mixer's buffer, and dropping them now would cut the file short.
        decoderEndedAt_.store(monotonicTicks());
        // Stored after the time, so that pickFrame() cannot see the flag together with a time of
        // 0, which would look like more than a second ago and drop the queued pictures.
        decoderEnded_.store(true);
    } else {
        host.fail("تعذر تشغيل الملف (ffmpeg " + std::to_string(static_cast<unsigned>(code)) + ")", false);
    }
}

void FfmpegChildSession::readPictures(int fd, int width, int height) {
    SessionHost& host = *host_;
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        host.queue.frameWidth = static_cast<uint32_t>(width);
        host.queue.frameHeight = static_cast<uint32_t>(height);
    }
    // The cast comes first so that the whole product is computed as size_t. This count alone keeps
    // the reader aligned with the start of each picture.
    const size_t frameBytes = static_cast<size_t>(width) * height * 4;
    std::vector<uint8_t> buffer(frameBytes);
    while (!stopping_.load()) {
        // Restores the full length if queueFrame() left the buffer with another size; readFull()
        // writes frameBytes into it without a check.
        if (buffer.size() != frameBytes) buffer.resize(frameBytes);
        // The blocking read happens before host.mutex is taken, so a slow decoder does not hold up
        // the player.
        if (!readFull(fd, buffer.data(), frameBytes, stopping_)) break;
        const int64_t t = monotonicTicks();
        host.flags.outputSeen.store(true);
        std::lock_guard<std::mutex> lock(host.mutex);
        host.queue.queueFrame(buffer, t);
    }
}

void FfmpegChildSession::readSoundPipe(int fd) {
    SoundFrameCarry carry;
    while (!stopping_.load()) {
        // A read may end inside an 8-byte stereo frame, for example 1001 bytes are 125 frames and
        // one byte, so the bytes go through the carry instead of straight to pushSound().
        const ssize_t got = ::read(fd, carry.space(), carry.room());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        host_->flags.outputSeen.store(true);
        carry.commit(static_cast<size_t>(got),
                     [this](const float* frames, size_t count) { host_->pushSound(frames, count, settings_.live); });
    }
    ::close(fd);
}

void FfmpegChildSession::readStderr(int fd) {
    DecoderLineSplitter lines(settings_.maskText);
    auto onLine = [this](const std::string& line) {
        logLine("media[%s] %s", host_->logName.c_str(), line.c_str());
        std::lock_guard<std::mutex> lock(stderrMutex_);
        lastStderrLine_ = line;
    };
    char buf[1024];
    // stopping_ is not tested here: the loop ends when the child's side of the pipe closes, which
    // the kill in stop() brings about.
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        lines.feed(buf, static_cast<size_t>(got), onLine);
    }
    // Hands over a last line that came without a line break, so it too can become lastStderrLine_.
    lines.finish(onLine);
}
