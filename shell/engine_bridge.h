// The engine `mivora-engine` as the shell's child: its input and output on
// pipes, its standard error in a dated log, commands written one JSON line
// at a time by a writer thread, and its output cut into lines by a reader
// thread. The shell does not read the lines; it hands them to the UI.
#pragma once

#include "libs/common/json.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>

// Cuts the engine's output into lines: LF ends a line (a CR before it
// stays), empty lines are skipped, bytes after the last LF are lost at the
// end of the output, and a line longer than the limit is dropped whole.
class EngineLineSplitter {
public:
    static constexpr size_t kDefaultMaxLine = size_t(64) << 20;
    explicit EngineLineSplitter(size_t maxLine = kDefaultMaxLine) : max_(maxLine) {}
    void feed(const char* data, size_t size, const std::function<void(std::string&&)>& onLine);
    uint64_t droppedLines() const { return dropped_; }

private:
    size_t max_;
    std::string line_;
    bool skipping_ = false;  // inside an oversized line
    std::atomic<uint64_t> dropped_{0};
};

class EngineBridge {
public:
    struct Options {
        std::string program;    // the engine's path (appDir/mivora-engine)
        std::string workDir;    // appDir
        std::string logsDir;    // its standard error goes to logsDir/engine-<time>.log
        // Called on the engine's reader thread: one line (ownership passes),
        // and once when that engine's output ended. The shell posts both to
        // its UI thread.
        std::function<void(std::string&&)> onLine;
        std::function<void()> onEnd;
        // Bytes of commands waiting for a stalled engine before new ones are
        // dropped (the UI thread never waits for the engine).
        size_t maxQueuedBytes = size_t(8) << 20;
    };

    explicit EngineBridge(Options options);
    ~EngineBridge();  // stop(0)
    EngineBridge(const EngineBridge&) = delete;
    EngineBridge& operator=(const EngineBridge&) = delete;

    // UI thread. Starts a new engine (none may run); false with the reason.
    bool start(std::string* error = nullptr);
    // Any thread: the command as one line; dropped (and logged) when no
    // engine runs or its queue is full. Never blocks on the engine.
    void send(const Json& command);
    // UI thread: "quit", the end of its input, a wait of waitMs, then SIGKILL.
    void stop(int waitMs);

    bool running() const;
    pid_t pid() const;
    // The log file of the running (or last) engine.
    std::string logPath() const;
    // Commands dropped for a full queue, since the start.
    uint64_t droppedCommands() const;

    struct Instance;

private:
    Options options_;
    // Guards instance_ and logPath_; never held while an instance's own lock
    // is taken (each instance guards its queue with a mutex of its own).
    mutable std::mutex mutex_;
    std::shared_ptr<Instance> instance_;
    std::string logPath_;
    std::atomic<uint64_t> dropped_{0};
};
