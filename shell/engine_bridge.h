// The engine `mivora-engine` as the shell's child: its input and output on
// pipes, its standard error in a dated log, commands written one JSON line
// at a time by a writer thread, and its output cut into lines by a reader
// thread. The shell does not read the lines; it hands them to the UI.
#pragma once

#include "libs/common/json.h"
#include "libs/common/line_splitter.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>

// How the engine's output is cut into lines: LF alone ends a line (a CR
// stays in it), and a line over the cap is dropped whole and counted, so a
// runaway line never grows without bound nor reaches the UI cut.
LineSplitter::Options engineOutputLines(size_t maxLine = size_t(64) << 20);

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
