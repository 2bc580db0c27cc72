// A real mivora-engine child driven over its standard input and output:
// the fixture of every end-to-end test.
#pragma once

#include "libs/common/json.h"
#include "libs/common/process.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class EngineProcess {
public:
    struct Options {
        std::vector<std::string> args;   // after the program name
        std::vector<std::string> env;    // extra "NAME=value"
        bool testMode = true;            // sets MIVORA_STUDIO_TEST
        std::string program;             // another copy of the engine; empty: the one built
    };

    EngineProcess() = default;
    ~EngineProcess();

    // Starts the engine; false (with a test failure recorded) when it cannot.
    bool start(const Options& options);
    bool start() { return start(Options{}); }

    // Starts and waits for "ready"; returns it (null on failure).
    Json startReady(const Options& options, int timeoutMs = 20000);
    Json startReady();

    void send(const Json& cmd);
    void sendRaw(const std::string& bytes);  // written as given
    void closeInput();

    // The next line of output not taken yet, parsed (nullopt at time-out or
    // end of output). Lines that are not JSON are kept as strings.
    std::optional<Json> next(int timeoutMs);
    // Waits for the first untaken line that matches; lines before it are
    // skipped but stay in history().
    std::optional<Json> waitFor(const std::function<bool(const Json&)>& match, int timeoutMs);
    std::optional<Json> waitForEvent(const std::string& ev, int timeoutMs);
    // The reply to a command name (and id when given).
    std::optional<Json> waitForReply(const std::string& cmd, int timeoutMs);
    // Sends a command with a fresh id and waits for its reply.
    std::optional<Json> request(Json cmd, int timeoutMs = 10000);

    // Every line read so far, in order.
    std::vector<Json> history();
    // Waits for the end of output and the process; its exit code (-1 on
    // time-out, then the process is killed).
    int waitExit(int timeoutMs);
    std::string logText();  // standard error so far
    // Waits until standard error holds `text`; false on time-out.
    bool waitForLog(const std::string& text, int timeoutMs);
    bool outputEnded();
    pid_t pid() const { return child_ ? child_->pid() : -1; }

private:
    void readOut();
    void readErr();

    std::unique_ptr<ChildProcess> child_;
    std::thread outThread_, errThread_;
    std::mutex mutex_;  // guards everything below
    std::condition_variable cv_;
    std::vector<Json> lines_;
    size_t taken_ = 0;
    bool ended_ = false;
    std::string log_;
    int nextId_ = 1000;
};

// Folder removed at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};
