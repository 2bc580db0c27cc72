// What the engine benchmarks share: a real mivora-engine child driven over
// its standard input and output, and CPU time read from /proc.
#pragma once

#include "libs/common/json.h"
#include "libs/common/process.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// CPU seconds one thread has run so far.
struct ThreadCpu {
    pid_t tid = 0;
    std::string name;  // /proc/.../comm
    double seconds = 0;
};

// Every live thread of the process. From schedstat (nanoseconds) where the
// kernel keeps it, else from utime+stime (clock ticks); `nanoseconds` says
// which.
std::vector<ThreadCpu> threadsCpu(pid_t pid, bool* nanoseconds = nullptr);

// What each thread ran between two readings (threads born in between count
// from 0; threads that ended in between are missing: read the process's
// own total for them).
std::vector<ThreadCpu> threadsDelta(const std::vector<ThreadCpu>& before, const std::vector<ThreadCpu>& after);

// The same, summed per name; numbered names ("llvmpipe-3") join one group
// ("llvmpipe-*").
std::map<std::string, double> byThreadGroup(const std::vector<ThreadCpu>& delta);

// utime+stime of the process itself (every thread, ended ones too) and of
// its reaped children (cutime+cstime), in seconds.
void processCpu(pid_t pid, double& own, double& children);

// A temporary folder, removed with what it holds.
class BenchDir {
public:
    BenchDir();
    ~BenchDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class BenchEngine {
public:
    ~BenchEngine();
    // Starts the built engine (or the one MIVORA_BENCH_ENGINE names by an
    // absolute path) with its data folder in `dataDir` and waits for
    // "ready" and the start-up encoder probe (whose ffmpeg child is then
    // reaped, out of every later measurement). False with a reason.
    // `env`: more "NAME=value" for the engine.
    bool start(const std::string& dataDir, std::string* why, const std::vector<std::string>& env = {});
    void send(const Json& cmd);
    // The first line not read yet that holds `text` (nullopt on time-out).
    std::optional<Json> waitFor(const std::string& text, int timeoutMs);
    std::optional<Json> waitFor(const std::function<bool(const std::string&)>& match, int timeoutMs);
    // Sends the command with an id and waits for its reply.
    std::optional<Json> request(Json cmd, int timeoutMs = 10000);
    // "quit", end of input, and the process's end.
    void quit();
    pid_t pid() const { return child_ ? child_->pid() : -1; }

private:
    bool readSome(int timeoutMs);
    std::unique_ptr<ChildProcess> child_;
    std::string pending_;
    int nextId_ = 1;
};

// `count` sources over a canvas of w x h: a full-canvas colour background,
// then text and colour sources in turn ("scene.set"'s list).
Json benchSources(int count, int w, int h);

// Seconds from the environment variable, else the default.
double benchSeconds(const char* variable, double fallback);
