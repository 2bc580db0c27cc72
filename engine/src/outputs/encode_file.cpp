/*
 * Runs raw pictures from one file through the encoder into another on two threads: the caller
 * reads and submits pictures while the writer drains the encoder's output to disk. They share the
 * encoder, a byte count and the writer's failure flag, which also ends the reading. Setup problems
 * return early, before the writer exists.
 */
#include "outputs/encode_file.h"

#include "libs/common/clock.h"
#include "libs/common/log.h"
#include "outputs/nvenc_encoder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

// A number of the command, truncated; the default when it is not finite.
int truncated(const Json& v, double def, double lo, double hi) {
    double d = v.asNumber(def);
    if (!std::isfinite(d)) d = def;
    // Clamping before the cast keeps the conversion in range: an fps of 1e12 becomes 240, and
    // 29.97 becomes 29.
    return static_cast<int>(std::trunc(std::clamp(d, lo, hi)));
}

int openPath(const std::string& path, int flags) {
    if (path.empty() || path[0] != '/') return -1;
    // Close-on-exec keeps the descriptor out of programs the engine starts meanwhile.
    return ::open(path.c_str(), flags | O_CLOEXEC, 0644);
}

// Reads up to `size` bytes; fewer only at the end of the file or an error.
size_t readFull(int fd, uint8_t* to, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, to + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

bool writeFull(int fd, const uint8_t* from, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, from, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // A write may take only part of the piece, so the next one continues behind it.
        from += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

Json encodeNv12File(const Json& cmd) {
    const int w = truncated(cmd.get("w"), 0, -1, 1e6), h = truncated(cmd.get("h"), 0, -1, 1e6);
    const int fps = truncated(cmd.get("fps"), 60, 1, 240);
    const int kbps = truncated(cmd.get("kbps"), 4500, 1, 1000000);
    const int in = openPath(cmd.get("in").asString(""), O_RDONLY);
    NvencEncoder encoder;
    std::string error;
    // "out" is created (or truncated) only once there is something to write
    // into it: an encoder that cannot open leaves an existing file alone.
    int out = -1;
    if (in >= 0 && w > 0 && h > 0) {
        if (Result<> opened = encoder.open(static_cast<uint32_t>(w), static_cast<uint32_t>(h), fps, kbps, false))
            out = openPath(cmd.get("out").asString(""), O_WRONLY | O_CREAT | O_TRUNC);
        else
            error = opened.failure().reason;
    }
    // Also reached for an unusable input path or size, or when "out" cannot be opened; error is
    // then empty, as only a refused session sets it.
    if (out < 0) {
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
        if (!error.empty()) logLine("debug.encodeFile: %s", error.c_str());
        return Json::object().set("ok", false).set("error", error);
    }

    const int64_t start = monotonicTicks();
    std::atomic<bool> stop{false};
    std::atomic<int64_t> bytes{0};
    std::string writeError;  // the writer's until writeFailed is set
    std::atomic<bool> writeFailed{false};
    std::thread writer([&] {
        std::vector<uint8_t> piece;
        while (encoder.lockOutput(piece, stop)) {
            if (!writeFull(out, piece.data(), piece.size())) {
                writeError = std::string("write failed: ") + std::strerror(errno);
                writeFailed.store(true);
                break;
            }
            bytes.fetch_add(static_cast<int64_t>(piece.size()));
        }
    });

    // The session accepted the size, so one picture is at most 8192 x 8192.
    std::vector<uint8_t> picture(static_cast<size_t>(w) * h * 3 / 2);
    int64_t frames = 0;
    // A short read ends the loop, so an incomplete last picture is not encoded. At 1920 x 1080 a
    // picture is 3,110,400 bytes.
    while (error.empty() && !writeFailed.load() && readFull(in, picture.data(), picture.size()) == picture.size()) {
        int refused = 0;
        bool taken = false;
        while (!(taken = encoder.encode(picture.data(), picture.size(), 0))) {
            if (encoder.failed()) {
                error = "encoder failed";
                break;
            }
            // The writer has left its loop and drains nothing more, so retrying is pointless.
            if (writeFailed.load()) break;
            // Refusals count per picture: the 5000th gives up after at least 4999 sleeps of 1 ms,
            // about five seconds.
            if (++refused >= 5000) {
                error = "encoder stuck";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        frames += taken;
    }
    // Must precede the join: without a write error the writer leaves its loop only once lockOutput
    // returns false.
    encoder.finish();
    writer.join();
    if (error.empty() && encoder.failed()) error = "encoder failed";
    // Read only after the join, and only when the encoder gave no reason of its own.
    if (error.empty()) error = writeError;
    encoder.close();
    ::close(in);
    // Some file systems report a failed write only at close; an earlier cause is kept.
    if (::close(out) != 0 && error.empty()) error = std::string("write failed: ") + std::strerror(errno);
    return Json::object()
        .set("ok", error.empty())
        .set("error", error)
        .set("frames", frames)
        .set("bytes", bytes.load())
        .set("ms", ticksToMs(monotonicTicks() - start));
}
