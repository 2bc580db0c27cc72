/*
 * spawn prepares arguments, environment and descriptors, has the Spawner's thread fork and exec,
 * and learns over a close-on-exec pipe whether exec worked. The resulting ChildProcess owns its
 * pipe ends and the child: wait reaps it and stores the status, and the destructor kills it if it
 * has not been reaped. runProcess puts these together for a command with a deadline, reading the
 * output before it waits for the exit. Times are kept in ticks of 10000 per millisecond.
 */
#include "libs/common/process.h"

#include "libs/common/clock.h"
#include "libs/common/paths.h"
#include "libs/common/task_loop.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Children are forked from one thread that lives as long as the process:
// PR_SET_PDEATHSIG follows the forking thread, so a child forked by a
// short-lived worker would be killed when that worker ends, and one forked
// by a thread that outlives the process would leak. Process-wide state: the
// loop is made on the first spawn and never freed, so a thread that spawns
// while the process ends still finds it (refused); the process's exit quits
// and joins it, and the children tied to it die then, as with the process.
class Spawner {
public:
    static Spawner& instance() {
        static Spawner* s = new Spawner();
        return *s;
    }

    // Runs job on the spawner's thread and waits for its result; -1 (errno
    // ECANCELED) once the process is ending.
    pid_t run(const std::function<pid_t()>& job) {
        std::promise<pid_t> result;
        std::future<pid_t> pid = result.get_future();
        // A task queued before the loop quits still runs, so the
        // references stay good until get() returns.
        if (!started_ || !loop_.post([&job, &result] { result.set_value(job()); })) {
            errno = ECANCELED;
            return -1;
        }
        return pid.get();
    }

private:
    Spawner() {
        started_ = loop_.start();
        std::atexit([] { instance().loop_.quitAndJoin(TaskLoop::Millis::max()); });
    }

    TaskLoop loop_{"spawner"};
    bool started_ = false;  // written before the first run() returns
};

int openNull(int flags) { return open("/dev/null", flags | O_CLOEXEC); }

}  // namespace

void setCloseOnExec(int fd) {
    int f = fcntl(fd, F_GETFD);
    if (f >= 0) fcntl(fd, F_SETFD, f | FD_CLOEXEC);
}

void setNonBlocking(int fd, bool on) {
    int f = fcntl(fd, F_GETFL);
    if (f >= 0) fcntl(fd, F_SETFL, on ? (f | O_NONBLOCK) : (f & ~O_NONBLOCK));
}

// Repeats short writes until everything is out. After false, part of the data may already have
// been written; a full non-blocking descriptor (EAGAIN) counts as a failure too.
bool writeAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t w = ::write(fd, p, size);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        size -= static_cast<size_t>(w);
    }
    return true;
}

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv, const SpawnOptions& o,
                                                  std::string* error) {
    auto fail = [&](const std::string& why) -> std::unique_ptr<ChildProcess> {
        if (error) *error = why;
        return nullptr;
    };
    if (argv.empty()) return fail("empty command");
    // Resolved before the fork because execve does not search PATH. The search uses this process's
    // PATH, even when o.env sets another one for the child.
    std::string program = searchPath(argv[0]);
    if (program.empty()) return fail("program not found: " + argv[0]);

    // Everything the child needs is prepared here: after fork only
    // async-signal-safe calls are allowed.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStore;
    // Names are compared up to and including '=': an extra "PATH=/x" replaces the inherited
    // "PATH=/usr/bin" but leaves "PATHS=1" alone.
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        bool overridden = false;
        for (const auto& extra : o.env)
            if (eq != std::string::npos && extra.compare(0, eq + 1, entry, 0, eq + 1) == 0) overridden = true;
        if (!overridden) envStore.push_back(std::move(entry));
    }
    for (const auto& extra : o.env) envStore.push_back(extra);
    std::vector<char*> envp;
    // Pointers are taken only once envStore is complete, since growing it would move the strings.
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    auto closeAll = [&] {
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
            if (fd >= 0) ::close(fd);
    };
    // O_CLOEXEC keeps these ends out of children spawned at the same time by other threads; a
    // stray copy of a write end would hold back end of file. The dup2 copies made in the child do
    // not carry the flag.
    if ((o.in == Stdio::Pipe && pipe2(inPipe, O_CLOEXEC) != 0) ||
        (o.out == Stdio::Pipe && pipe2(outPipe, O_CLOEXEC) != 0) ||
        (o.err == Stdio::Pipe && !o.errToOut && o.errFd < 0 && pipe2(errPipe, O_CLOEXEC) != 0)) {
        closeAll();
        return fail(std::string("pipe: ") + std::strerror(errno));
    }
    int nullIn = o.in == Stdio::Null ? openNull(O_RDONLY) : -1;
    int nullOut = (o.out == Stdio::Null || (o.err == Stdio::Null && o.errFd < 0)) ? openNull(O_WRONLY) : -1;

    int childIn = o.in == Stdio::Pipe ? inPipe[0] : o.in == Stdio::Null ? nullIn : STDIN_FILENO;
    int childOut = o.out == Stdio::Pipe ? outPipe[1] : o.out == Stdio::Null ? nullOut : STDOUT_FILENO;
    // errFd wins over errToOut, and both win over o.err.
    int childErr = o.errFd >= 0 ? o.errFd
                   : o.errToOut ? childOut
                   : o.err == Stdio::Pipe ? errPipe[1]
                   : o.err == Stdio::Null ? nullOut
                                          : STDERR_FILENO;
    const char* workDir = o.workDir.empty() ? nullptr : o.workDir.c_str();
    const char* path = program.c_str();
    const int deathSignal = o.deathSignal;
    const std::vector<int>& extra = o.extraFds;
    const int extraCount = static_cast<int>(extra.size());
    const bool ownGroup = o.ownProcessGroup;
    // The parent has to close its own write end before it reads, or the read would never see end
    // of file after a successful exec.
    int syncPipe[2];
    if (pipe2(syncPipe, O_CLOEXEC) != 0) {
        closeAll();
        return fail(std::string("pipe: ") + std::strerror(errno));
    }

    pid_t pid = Spawner::instance().run([&]() -> pid_t {
        pid_t parent = getpid();
        pid_t child = fork();
        if (child != 0) return child;
        // Child.
        prctl(PR_SET_PDEATHSIG, deathSignal);
        // If the parent died before prctl took effect, no death signal would come; a changed
        // parent id reveals that.
        if (getppid() != parent) _exit(127);
        // Done before exec, and spawn waits for exec, so the group exists by the time a caller can
        // use killGroup.
        if (ownGroup && setpgid(0, 0) != 0) _exit(127);
        // Ignored signals and the signal mask survive exec, so the program would otherwise inherit
        // this process's settings.
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Move the three descriptors clear of 0..2 first, then into place.
        const int clear = 3 + extraCount;
        int fds[3] = {fcntl(childIn, F_DUPFD_CLOEXEC, clear), fcntl(childOut, F_DUPFD_CLOEXEC, clear),
                      fcntl(childErr, F_DUPFD_CLOEXEC, clear)};
        int moved[16];
        // A fixed array avoids allocating after fork. With more than 16 extras the child exits
        // with 127, which shows up in wait, not as an error from spawn.
        if (extraCount > 16) _exit(127);
        // A negative entry leaves its slot closed, so later extras keep their numbers.
        for (int i = 0; i < extraCount; ++i) moved[i] = extra[i] >= 0 ? fcntl(extra[i], F_DUPFD_CLOEXEC, clear) : -1;
        for (int i = 0; i < 3; ++i)
            if (fds[i] < 0 || dup2(fds[i], i) < 0) _exit(127);
        for (int i = 0; i < extraCount; ++i) {
            if (moved[i] >= 0) {
                if (dup2(moved[i], 3 + i) < 0) _exit(127);
            } else {
                ::close(3 + i);
            }
        }
        // Also catches descriptors opened without O_CLOEXEC. They are marked and not closed at
        // once, because closing could take the sync pipe before an exec error is written to it.
        syscall(SYS_close_range, static_cast<unsigned>(clear), ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
        if (workDir && chdir(workDir) != 0) _exit(127);
        execve(path, args.data(), envp.data());
        int e = errno;
        ssize_t ignored = ::write(syncPipe[1], &e, sizeof e);
        (void)ignored;
        // _exit skips the atexit handlers and stdio buffers copied from the parent; exit would run
        // the Spawner's handler in the child.
        _exit(127);
    });
    ::close(syncPipe[1]);
    if (nullIn >= 0) ::close(nullIn);
    if (nullOut >= 0) ::close(nullOut);
    if (pid < 0) {
        ::close(syncPipe[0]);
        closeAll();
        return fail(std::string("fork: ") + std::strerror(errno));
    }
    // The sync pipe closes on a successful exec, or carries exec's errno.
    int execErrno = 0;
    ssize_t got;
    do {
        got = ::read(syncPipe[0], &execErrno, sizeof execErrno);
    } while (got < 0 && errno == EINTR);
    ::close(syncPipe[0]);

    std::unique_ptr<ChildProcess> c(new ChildProcess());
    c->pid_ = pid;
    c->groupLeader_ = ownGroup;
    // The parent gives up the child's ends: with its own copy of a write end open, reading the
    // output would never reach end of file.
    if (inPipe[0] >= 0) ::close(inPipe[0]);
    if (outPipe[1] >= 0) ::close(outPipe[1]);
    if (errPipe[1] >= 0) ::close(errPipe[1]);
    c->in_ = inPipe[1];
    c->out_ = outPipe[0];
    c->err_ = errPipe[0];
    if (got == sizeof execErrno) {
        // The child exits right after reporting, so this wait is short and leaves no zombie.
        c->wait(-1);
        return fail(std::string("exec ") + program + ": " + std::strerror(execErrno));
    }
    // The child has not been reaped yet, so pid still names it. If the call fails, pidfd_ is -1
    // and wait and sendSignal fall back to the pid.
    c->pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    return c;
}

ChildProcess::~ChildProcess() {
    if (!reaped_) kill();
    closeStdin();
    closeStdout();
    closeStderr();
    if (pidfd_ >= 0) ::close(pidfd_);
}

void ChildProcess::closeStdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}
void ChildProcess::closeStdout() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
}
void ChildProcess::closeStderr() {
    if (err_ >= 0) ::close(err_);
    err_ = -1;
}

// False means the time ran out and the child still runs. A negative timeout waits without limit,
// and 0 checks once. After the child is reaped, further calls return the stored status at once.
bool ChildProcess::wait(int timeoutMs, int* exitCode) {
    if (!reaped_) {
        int64_t deadline = timeoutMs < 0 ? 0 : monotonicTicks() + static_cast<int64_t>(timeoutMs) * 10000;
        for (;;) {
            int st = 0;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                // A normal exit with 3 gives 3; death by SIGKILL (9) gives 137, as shells report
                // it.
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
                signal_ = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
                break;
            }
            if (r < 0 && errno != EINTR) {
                reaped_ = true;  // not our child any more: nothing to wait for
                break;
            }
            int waitMs = 50;
            if (timeoutMs >= 0) {
                int64_t left = deadline - monotonicTicks();
                if (left <= 0) return false;
                // Rounded up, so that a remainder of 4000 ticks waits 1 ms and does not spin with
                // a timeout of 0.
                waitMs = static_cast<int>(std::min<int64_t>(left / 10000 + 1, 50));
            }
            if (pidfd_ >= 0) {
                pollfd p{pidfd_, POLLIN, 0};
                poll(&p, 1, waitMs);
            } else {
                // Nothing wakes this sleep when the child ends, so it is kept to 5 ms.
                usleep(static_cast<useconds_t>(std::min(waitMs, 5)) * 1000);
            }
        }
    }
    if (exitCode) *exitCode = status_;
    return true;
}

// A pidfd stays bound to this child even if its number is reused. The plain pid has no such tie,
// so it is used only before reaping.
void ChildProcess::sendSignal(int sig) {
    if (pidfd_ >= 0) {
        syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0);
        return;
    }
    if (!reaped_ && pid_ > 0) ::kill(pid_, sig);
}

void ChildProcess::kill() {
    if (reaped_) return;
    sendSignal(SIGCONT);  // a stopped child must be able to die
    sendSignal(SIGKILL);
    wait(-1);
}

void ChildProcess::killGroup() {
    // A group's id stays allocated while any member lives, even after its
    // leader has been reaped, so this cannot reach a stranger.
    if (groupLeader_ && pid_ > 0) ::kill(-pid_, SIGKILL);
    kill();
}

RunResult runProcess(const std::vector<std::string>& argv, int timeoutMs, bool captureOutput,
                     const SpawnOptions& base) {
    RunResult r;
    SpawnOptions o = base;
    // A timeout can then end the command's own children too, through killGroup.
    o.ownProcessGroup = true;
    if (captureOutput) {
        o.out = Stdio::Pipe;
        o.errToOut = true;
    }
    int64_t start = monotonicTicks();
    auto child = ChildProcess::spawn(argv, o);
    if (!child) {
        r.ms = ticksToMs(monotonicTicks() - start);
        return r;
    }
    r.started = true;
    bool pipeEnded = !captureOutput;
    int64_t deadline = start + static_cast<int64_t>(timeoutMs) * 10000;
    if (captureOutput) {
        char buf[4096];
        // The output is drained before the wait below, because a child blocked on a full pipe
        // would not exit. poll bounds each pause, so a silent child cannot outlast the deadline.
        for (;;) {
            int64_t left = deadline - monotonicTicks();
            if (left <= 0) break;
            pollfd p{child->stdoutFd(), POLLIN, 0};
            int n = poll(&p, 1, static_cast<int>(left / 10000 + 1));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) continue;
            ssize_t got = ::read(child->stdoutFd(), buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            // End of file comes when the last holder of the write end closes it, which may be a
            // descendant and not the child.
            if (got <= 0) {
                pipeEnded = true;
                break;
            }
            r.output.append(buf, static_cast<size_t>(got));
        }
    }
    int64_t left = deadline - monotonicTicks();
    const bool childEnded = child->wait(left > 0 ? static_cast<int>(left / 10000 + 1) : 0, &r.exitCode);
    // A child that exited while a descendant still holds the output also counts as timed out;
    // killGroup reaches that descendant although its leader is already reaped.
    if (!childEnded || !pipeEnded) {
        r.timedOut = true;
        child->killGroup();
        // Replaces the status wait may have stored, so a timed-out run never reports success.
        r.exitCode = 1;
    }
    r.ms = ticksToMs(monotonicTicks() - start);
    return r;
}
