/*
 * Runs the engine with all three standard streams on pipes and lets tests talk to it in lines of
 * JSON. Two threads drain its output and its log all the time, so the child does not block on a
 * full pipe while a test does something else. Output lines collect in lines_, and taken_ marks how
 * far the test has consumed them; mutex_ and cv_ connect the readers with the waiting calls.
 * start() must succeed before anything can arrive, and the readers finish when their pipes end.
 */
#include "support/engine_process.h"

#include "libs/common/clock.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

// Closing the input lets the engine end by itself, and it is killed after 5 seconds otherwise. The
// joins come last because the readers return only once the pipes have ended.
EngineProcess::~EngineProcess() {
    if (child_) {
        child_->closeStdin();
        if (!child_->wait(5000)) child_->kill();
    }
    if (outThread_.joinable()) outThread_.join();
    if (errThread_.joinable()) errThread_.join();
}

bool EngineProcess::start(const Options& o) {
    SpawnOptions so;
    so.in = Stdio::Pipe;
    so.out = Stdio::Pipe;
    so.err = Stdio::Pipe;
    so.env = o.env;
    if (o.testMode) so.env.push_back("MIVORA_STUDIO_TEST=1");
    std::vector<std::string> argv = {o.program.empty() ? std::string(MIVORA_ENGINE_PATH) : o.program};
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    std::string error;
    child_ = ChildProcess::spawn(argv, so, &error);
    if (!child_) {
        ADD_FAILURE() << "engine did not start: " << error;
        return false;
    }
    // Started only after child_ is set, since both readers use it without the lock.
    outThread_ = std::thread([this] { readOut(); });
    errThread_ = std::thread([this] { readErr(); });
    return true;
}

// Lines before "ready" count as taken, so later waits do not see them, though history() does.
Json EngineProcess::startReady(const Options& o, int timeoutMs) {
    if (!start(o)) return Json();
    auto ready = waitForEvent("ready", timeoutMs);
    if (!ready) {
        ADD_FAILURE() << "no ready event; log:\n" << logText();
        return Json();
    }
    return *ready;
}

Json EngineProcess::startReady() { return startReady(Options{}); }

// A read can end in the middle of a line or bring several, so buf carries the unfinished tail
// over. After `{"a":1}`, a line feed and `{"b`, one line is parsed and `{"b` waits for the next
// read.
void EngineProcess::readOut() {
    std::string buf;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(child_->stdoutFd(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        size_t start = 0, lf;
        // Parsed into a local list first, so the lock is held only for the hand-over.
        std::vector<Json> parsed;
        while ((lf = buf.find('\n', start)) != std::string::npos) {
            std::string line = buf.substr(start, lf - start);
            bool ok = false;
            Json j = Json::parse(line, &ok);
            parsed.push_back(ok ? std::move(j) : Json(line));
            start = lf + 1;
        }
        buf.erase(0, start);
        if (!parsed.empty()) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& j : parsed) lines_.push_back(std::move(j));
            cv_.notify_all();
        }
    }
    // The last line and ended_ are set under one lock, so no waiter sees the end while that line
    // is still missing. An unterminated line is kept as a string, even if it would parse.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!buf.empty()) lines_.push_back(Json(buf));  // an unterminated last line
    ended_ = true;
    cv_.notify_all();
}

void EngineProcess::readErr() {
    char chunk[8192];
    for (;;) {
        ssize_t n = ::read(child_->stderrFd(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            log_.append(chunk, static_cast<size_t>(n));
            // With this variable set, the engine's log also appears live in the test's own error
            // output.
            if (std::getenv("MIVORA_TEST_ECHO_LOG")) fwrite(chunk, 1, static_cast<size_t>(n), stderr);
        }
        cv_.notify_all();
    }
}

void EngineProcess::send(const Json& cmd) { sendRaw(cmd.dump() + "\n"); }

void EngineProcess::sendRaw(const std::string& bytes) {
    if (child_ && child_->stdinFd() >= 0) writeAll(child_->stdinFd(), bytes.data(), bytes.size());
}

void EngineProcess::closeInput() {
    if (child_) child_->closeStdin();
}

// Lines left over are still handed out after the output has ended. nullopt can mean time-out or
// end, and outputEnded() tells which. The line is copied, so history() keeps it.
std::optional<Json> EngineProcess::next(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return taken_ < lines_.size() || ended_; }))
        return std::nullopt;
    if (taken_ < lines_.size()) return lines_[taken_++];
    return std::nullopt;
}

// One deadline covers all skipped lines, at 10000 ticks per millisecond. A time-out of 0 gives
// nullopt at once, even with a line waiting, unlike next(0).
std::optional<Json> EngineProcess::waitFor(const std::function<bool(const Json&)>& match, int timeoutMs) {
    int64_t deadline = monotonicTicks() + static_cast<int64_t>(timeoutMs) * 10000;
    for (;;) {
        int64_t left = (deadline - monotonicTicks()) / 10000;
        if (left <= 0) return std::nullopt;
        auto line = next(static_cast<int>(left));
        if (!line) return std::nullopt;
        if (match(*line)) return line;
    }
}

// Skipped lines are consumed: if A comes before B, waiting for B and then for A misses that A.
std::optional<Json> EngineProcess::waitForEvent(const std::string& ev, int timeoutMs) {
    return waitFor([&](const Json& j) { return j.get("ev").asString("") == ev; }, timeoutMs);
}

// Matches by name alone, so of two replies to the same command the earlier untaken one is
// returned.
std::optional<Json> EngineProcess::waitForReply(const std::string& cmd, int timeoutMs) {
    return waitFor(
        [&](const Json& j) { return j.get("ev").asString("") == "reply" && j.get("cmd").asString("") == cmd; },
        timeoutMs);
}

// The id ties the reply to this very call, even when the same command was sent before. Events that
// arrive ahead of the reply are consumed; look for them in history().
std::optional<Json> EngineProcess::request(Json cmd, int timeoutMs) {
    int id = nextId_++;
    cmd.set("id", id);
    send(cmd);
    return waitFor(
        [&](const Json& j) {
            return j.get("ev").asString("") == "reply" && j.get("id").isNumber() && j.get("id").asInt(-1) == id;
        },
        timeoutMs);
}

std::vector<Json> EngineProcess::history() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

bool EngineProcess::outputEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

// Does not close the input, so an engine that waits for its end needs closeInput() first. After
// the joins, history() and logText() are complete. A child that was never started also gives -1.
int EngineProcess::waitExit(int timeoutMs) {
    if (!child_) return -1;
    int code = -1;
    if (!child_->wait(timeoutMs, &code)) {
        child_->kill();
        code = -1;
    }
    if (outThread_.joinable()) outThread_.join();
    if (errThread_.joinable()) errThread_.join();
    return code;
}

// Searches the whole log, so text written before the call matches at once, as does text split over
// two reads. The end of the log does not cut the wait short.
bool EngineProcess::waitForLog(const std::string& text, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return log_.find(text) != std::string::npos; });
}

std::string EngineProcess::logText() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

TempDir::TempDir() {
    // mkdtemp() writes the final name over the X's in place, so it needs this writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "mivora-test-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    path_ = made ? made : "";
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}
