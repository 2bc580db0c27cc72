/*
 * Runs the program at MIVORA_VCAM_PATH as a child process and reads the YUV4MPEG2 video it writes
 * to stdout, so tests can check real pixels. The header must be read before the first frame,
 * because it supplies the width and height that size each frame. Stream reads share one absolute
 * deadline per call, while stderr is collected separately. Free helpers sample pixels, build a
 * two-colour scene and wait for an engine state.
 */
#include "support/camera_reader.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>

namespace vdev_e2e {

bool CameraReader::start(const std::vector<std::string>& args, const std::vector<std::string>& env, bool discard) {
    std::vector<std::string> argv{MIVORA_VCAM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions o;
    o.out = discard ? Stdio::Null : Stdio::Pipe;
    o.err = Stdio::Pipe;
    o.env = env;
    std::string error;
    child_ = ChildProcess::spawn(argv, o, &error);
    return child_ != nullptr;
}

CameraReader::~CameraReader() {
    if (child_ && !child_->exited()) child_->kill();
}

// A failure can leave part of the data consumed, so the stream is then no longer at a frame
// boundary.
bool CameraReader::readExactly(uint8_t* out, size_t n, int64_t deadline) {
    size_t got = 0;
    while (got < n) {
        // Ticks are 100 ns, so 10000 make a millisecond; less than one whole millisecond left
        // counts as expired.
        const int64_t left = (deadline - monotonicTicks()) / 10000;
        if (left <= 0) return false;
        pollfd p{child_->stdoutFd(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        const ssize_t r = read(child_->stdoutFd(), out + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Reads one byte at a time so that no frame data after the newline is swallowed.
bool CameraReader::readLine(std::string* line, int64_t deadline) {
    line->clear();
    uint8_t c = 0;
    while (readExactly(&c, 1, deadline)) {
        if (c == '\n') return true;
        line->push_back(static_cast<char>(c));
        if (line->size() > 200) return false;
    }
    return false;
}

bool CameraReader::readHeader(int timeoutMs) {
    std::string line;
    if (!readLine(&line, monotonicTicks() + int64_t(timeoutMs) * 10000) || line.rfind("YUV4MPEG2 ", 0) != 0) return false;
    for (size_t pos = 0; (pos = line.find(' ', pos)) != std::string::npos; ++pos) {
        if (line[pos + 1] == 'W') width = std::atoi(line.c_str() + pos + 2);
        if (line[pos + 1] == 'H') height = std::atoi(line.c_str() + pos + 2);
    }
    return width > 0 && height > 0;
}

bool CameraReader::nextFrame(std::vector<uint8_t>* f, int timeoutMs) {
    const int64_t deadline = monotonicTicks() + int64_t(timeoutMs) * 10000;
    std::string line;
    if (!readLine(&line, deadline) || line != "FRAME") return false;
    // 4:2:0 video has a full luma plane and two quarter-size chroma planes: 1280x720 takes 1382400
    // bytes.
    f->resize(static_cast<size_t>(width) * height * 3 / 2);
    return readExactly(f->data(), f->size(), deadline);
}

int CameraReader::stop() {
    if (!child_) return -1;
    child_->sendSignal(SIGTERM);
    // Drain what it still writes so it is never stuck on a full pipe.
    int code = -1;
    const int64_t deadline = monotonicTicks() + 5 * 10000000LL;
    uint8_t buf[65536];
    while (!child_->wait(0, &code) && monotonicTicks() < deadline) {
        if (child_->stdoutFd() < 0) {
            // With no pipe to drain, this short wait keeps the loop from spinning.
            child_->wait(50, &code);
            continue;
        }
        pollfd p{child_->stdoutFd(), POLLIN, 0};
        // End of output stays readable, so poll would return at once; the child gets up to two
        // seconds to exit instead.
        if (poll(&p, 1, 50) > 0 && read(child_->stdoutFd(), buf, sizeof buf) <= 0)
            child_->wait(2000, &code);
    }
    if (!child_->exited()) {
        child_->kill();
        return -1;
    }
    return code;
}

// Takes only what is already waiting, and returns everything gathered since the start.
std::string CameraReader::log() {
    if (!child_) return {};
    char buf[4096];
    pollfd p{child_->stderrFd(), POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
        const ssize_t r = read(child_->stderrFd(), buf, sizeof buf);
        if (r <= 0) break;
        err_.append(buf, static_cast<size_t>(r));
    }
    return err_;
}

// One chroma sample covers a 2x2 block: at width 1280, pixel (3, 5) uses chroma index 2 * 640 + 1
// = 1281. The point must lie inside the frame.
Yuv sampleI420(const std::vector<uint8_t>& f, int w, int h, int x, int y) {
    const size_t luma = static_cast<size_t>(w) * h;
    const size_t c = static_cast<size_t>(y / 2) * (w / 2) + x / 2;
    return Yuv{f[static_cast<size_t>(y) * w + x], f[luma + c], f[luma + luma / 4 + c]};
}

bool near(const Yuv& a, const Yuv& b, int t) {
    return std::abs(a.y - b.y) <= t && std::abs(a.u - b.u) <= t && std::abs(a.v - b.v) <= t;
}

Json splitScene() {
    Json sources = Json::array();
    sources.push(Json::parse(
        R"({"id":"l","type":"color","rect":{"x":0,"y":0,"w":640,"h":720},"config":{"color":"#ff0000"}})"));
    sources.push(Json::parse(
        R"({"id":"r","type":"color","rect":{"x":640,"y":0,"w":640,"h":720},"config":{"color":"#0000ff"}})"));
    return Json::object().set("cmd", "scene.set").set("sources", sources);
}

std::optional<Json> waitVcamState(EngineProcess& engine, const std::string& state, int timeoutMs,
                                  std::vector<std::string>* seen) {
    return engine.waitFor(
        [&](const Json& j) {
            if (j.get("ev").asString() != "vcam.state") return false;
            // Recorded before the comparison, so the list also includes the awaited state.
            if (seen) seen->push_back(j.get("state").asString());
            return j.get("state").asString() == state;
        },
        timeoutMs);
}

}  // namespace vdev_e2e
