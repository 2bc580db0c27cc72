#include "core/command_reader.h"

#include "libs/common/log.h"

#include <cerrno>
#include <string>
#include <unistd.h>

void CommandReader::startWorker(const CommandDef& def, const Json& cmd) {
    // A copy goes to the worker: the reply below still needs the id when
    // the worker cannot start.
    Result<> started = workers_.run("worker", [&def, copy = cmd] { def.handler(copy); });
    if (!started) {
        logLine("control: worker thread failed: %s", started.failure().reason.c_str());
        events_.reply(cmd, Json::object().set("ok", false).set("error", "تعذر تنفيذ الأمر"));
    }
}

void CommandReader::dispatchLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    bool ok = false;
    Json cmd = Json::parse(line, &ok);
    if (!ok) {
        logLine("bad command json");
        return;
    }
    const Json& name = cmd.get("cmd");
    const CommandDef* def = name.isString() ? table_.find(name.str()) : nullptr;
    if (!def) return;
    switch (def->runsOn) {
    case RunsOn::Reader:
        def->handler(cmd);
        break;
    case RunsOn::Worker:
        startWorker(*def, cmd);
        break;
    case RunsOn::Render:
        queue_.push(def, std::move(cmd));
        break;
    }
}

void CommandReader::run(int fd, const std::atomic<bool>& running) {
    std::string buffer;
    buffer.reserve(64 * 1024);
    size_t scanFrom = 0;
    bool overlong = false;  // dropping the rest of a line past the cap
    char chunk[64 * 1024];
    while (running.load()) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        buffer.append(chunk, static_cast<size_t>(got));
        size_t start = 0;
        for (;;) {
            size_t lf = buffer.find('\n', scanFrom);
            if (lf == std::string::npos) break;
            // A line over the cap that arrived within one read is dropped as
            // well: the check after each read sees only the unfinished rest.
            if (!overlong && lf - start > maxLine_) {
                logLine("control: command line longer than %zu bytes dropped", maxLine_);
            } else if (!overlong) {
                dispatchLine(std::string_view(buffer).substr(start, lf - start));
                if (!running.load()) return;
            }
            overlong = false;
            start = lf + 1;
            scanFrom = start;
        }
        buffer.erase(0, start);
        scanFrom = buffer.size();
        if (buffer.size() > maxLine_) {
            if (!overlong) logLine("control: command line longer than %zu bytes dropped", maxLine_);
            overlong = true;
            buffer.clear();
            scanFrom = 0;
        }
    }
    // A last line without a line feed is still handled.
    if (!overlong && !buffer.empty() && running.load()) dispatchLine(buffer);
}
