/*
 * Reads JSON commands line by line from a descriptor and writes events to standard output, one per
 * line. A command is handled at once on the reading thread, handed to a detached worker thread or,
 * when neither claims it, appended to the shared queue under its mutex. Replies are events too, so
 * those sent from worker threads and from the reader meet at one locked write.
 */
#include "core/control.h"

#include "common/log.h"
#include "compositor/gpu_device.h"
#include "common/process.h"
#include "core/routes.h"

#include <cerrno>
#include <thread>
#include <unistd.h>

std::atomic<bool> engineRunning{true};
std::deque<Json> commandQueue;
std::mutex commandMutex;

namespace {

std::mutex stdoutMutex;  // serialises writes to standard output

// Worker commands: each runs on a detached thread of its own and replies once.
bool isWorkerCommand(const std::string& name) {
    return name.rfind("vst.", 0) == 0 || name == "encoders.probe" || name == "screen.iosdevices" ||
           name == "screen.iosdriver" || name == "screen.devices" || name == "screen.pair" ||
           name == "screen.connect";
}

void startWorker(Json cmd) {
    try {
        std::thread([cmd = std::move(cmd)]() mutable { runWorkerCommand(cmd); }).detach();
    } catch (const std::system_error& e) {
        logLine("control: worker thread failed: %s", e.what());
        reply(cmd, Json::object().set("ok", false).set("error", "تعذر تنفيذ الأمر"));
    }
}

}  // namespace

void emit(const Json& event) {
    // The text is built before the lock is taken; the lock then covers the whole write, so that
    // lines of different threads cannot mix.
    std::string line = event.dump();
    line.push_back('\n');
    std::lock_guard<std::mutex> lock(stdoutMutex);
    writeAll(STDOUT_FILENO, line.data(), line.size());  // unbuffered: one write is the flush
}

void reply(const Json& cmd, Json payload) {
    payload.set("ev", "reply");
    payload.set("id", cmd.isObject() ? cmd.get("id") : Json());
    payload.set("cmd", cmd.get("cmd"));
    emit(payload);
}

// False only for "quit", which ends the reading; empty and malformed lines return true, so bad
// input does not stop the loop.
bool dispatchCommandLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return true;
    bool ok = false;
    Json cmd = Json::parse(line, &ok);
    if (!ok) {
        logLine("bad command json");
        return true;
    }
    std::string name = cmd.get("cmd").asString("");
    if (name == "quit") return false;
    if (name == "hello") {
        reply(cmd, Json::object().set("version", kEngineVersion).set("gpu", adapterName()));
        return true;
    }
    if (runReaderCommand(name, cmd)) return true;
    if (isWorkerCommand(name)) {
        if (workerCommandAvailable(name)) startWorker(std::move(cmd));
        return true;
    }
    // Names that no branch above took, unknown ones included, are queued here.
    std::lock_guard<std::mutex> lock(commandMutex);
    commandQueue.push_back(std::move(cmd));
    return true;
}

void runCommandReader(int fd) {
    std::string buffer;
    buffer.reserve(64 * 1024);
    // Where the search for a line feed resumes: after reading "ab", a line feed and "cd", "ab" is
    // dispatched, "cd" stays and this becomes 2, so the next search covers only new bytes.
    size_t scanFrom = 0;
    bool overlong = false;  // dropping the rest of a line past the cap
    char chunk[64 * 1024];
    while (engineRunning.load()) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        buffer.append(chunk, static_cast<size_t>(got));
        size_t start = 0;
        for (;;) {
            size_t lf = buffer.find('\n', scanFrom);
            if (lf == std::string::npos) break;
            if (!overlong && !dispatchCommandLine(std::string_view(buffer).substr(start, lf - start))) return;
            overlong = false;
            start = lf + 1;
            scanFrom = start;
        }
        buffer.erase(0, start);
        scanFrom = buffer.size();
        if (buffer.size() > kMaxCommandLine) {
            if (!overlong) logLine("control: command line longer than %zu bytes dropped", kMaxCommandLine);
            // The start of the line is gone, so the flag makes the loop skip the rest up to the
            // next line feed, which clears it.
            overlong = true;
            buffer.clear();
            scanFrom = 0;
        }
    }
    // A last line without a line feed is still handled.
    if (!overlong && !buffer.empty() && engineRunning.load()) dispatchCommandLine(buffer);
}
