// Child processes: spawned from an argv array (never a shell string), every
// other descriptor closed, and killed when the engine process ends.
#pragma once

#include <csignal>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

enum class Stdio { Null, Pipe, Inherit };

struct SpawnOptions {
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Null;
    Stdio err = Stdio::Null;
    bool errToOut = false;            // standard error joins the standard output pipe
    int errFd = -1;                   // when set: the child's standard error (a log file); `err` is ignored
    std::vector<std::string> env;     // extra "NAME=value" entries over the engine's environment
    std::string workDir;              // empty: the engine's
    // Sent to the child when the engine dies (0: none, for a child that ends
    // by itself when its inputs close with the engine).
    int deathSignal = SIGKILL;
    // Descriptors the child gets as 3, 4, ... in this order (a decoder's
    // output pipes, "pipe:3"); -1 leaves that number closed.
    std::vector<int> extraFds;
    // The child leads a process group of its own, so nothing it starts
    // outlives a kill of the group.
    bool ownProcessGroup = false;
};

class ChildProcess {
public:
    // Starts argv[0] (looked up on PATH when it has no slash). Null with an
    // English reason when it cannot start.
    static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& argv, const SpawnOptions& options,
                                               std::string* error = nullptr);
    ~ChildProcess();  // kills a child that still runs, reaps it, closes the pipes
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    int stdinFd() const { return in_; }
    int stdoutFd() const { return out_; }
    int stderrFd() const { return err_; }
    void closeStdin();
    void closeStdout();
    void closeStderr();

    // Waits up to timeoutMs (negative: forever). True once the child ended;
    // exitCode gets its exit status, or 128 + the signal that killed it.
    bool wait(int timeoutMs, int* exitCode = nullptr);
    bool exited() const { return reaped_; }
    int exitCode() const { return status_; }
    // The signal that ended the child, 0 when it exited by itself.
    int termSignal() const { return signal_; }
    // Safe from another thread than the one that waits: through the
    // child's pidfd, which can never name a reused process id.
    void sendSignal(int sig);
    void kill();  // SIGKILL and reap
    // SIGKILL to the child's whole process group (ownProcessGroup), then
    // reaps the child: grandchildren that still hold a pipe end die too.
    void killGroup();

private:
    ChildProcess() = default;
    pid_t pid_ = -1;
    bool groupLeader_ = false;
    int pidfd_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    int signal_ = 0;
};

struct RunResult {
    bool started = false;
    bool timedOut = false;   // killed at the limit
    int exitCode = -1;
    std::string output;      // standard output and error together, when captured
    double ms = 0;
};

// Runs a child to its end (or kills it after timeoutMs) and collects its
// output when asked. The child runs in a process group of its own; at the
// time-out the whole group is killed, so a grandchild that keeps the output
// pipe open cannot hold the caller past it (counted as a time-out, exit
// code 1, with the output collected until then).
RunResult runProcess(const std::vector<std::string>& argv, int timeoutMs, bool captureOutput,
                     const SpawnOptions& base = {});

// Sets O_CLOEXEC / O_NONBLOCK on a descriptor.
void setCloseOnExec(int fd);
void setNonBlocking(int fd, bool on);
// Writes all bytes (retrying short writes and EINTR); false on error.
bool writeAll(int fd, const void* data, size_t size);
