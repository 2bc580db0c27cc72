#include "outputs/fifo_guard.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int64_t nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void closeAllBut(int a, int b) {
    const int lo = a < b ? a : b, hi = a < b ? b : a;
    auto closeRange = [](int first, int last) {
        if (first > last) return;
        if (syscall(SYS_close_range, first, last, 0) == 0) return;
        for (int fd = first; fd <= last && fd < 65536; ++fd) close(fd);  // kernels before 5.9
    };
    closeRange(0, lo - 1);
    closeRange(lo + 1, hi - 1);
    closeRange(hi + 1, 0x7fffffff);
}

// The guard process. The engine had other threads when it forked, so only
// plain system calls run here: no allocation, no locks, no stdio.
[[noreturn]] void guardMain(int line, int pidfd, const char* video, const char* audio, int connectMs) {
    closeAllBut(line, pidfd);
    for (;;) {
        pollfd p[2] = {{pidfd, POLLIN, 0}, {line, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            _exit(0);
        }
        if (p[0].revents) _exit(0);  // ffmpeg ended
        char c = 0;
        ssize_t n = read(line, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n == 1) _exit(0);  // connected: the engine feeds ffmpeg
        break;                 // the engine is gone
    }
    // ffmpeg may be in the open of either FIFO or still on its way there.
    const int64_t deadline = nowMs() + connectMs;
    for (;;) {
        for (const char* path : {video, audio}) {
            int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) close(fd);  // a reader waited: it sees the end at once
        }
        pollfd p{pidfd, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) break;
        if (nowMs() >= deadline) {
            syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            break;
        }
    }
    unlink(video);
    unlink(audio);
    _exit(0);
}

}  // namespace

int startFifoGuard(int ffmpegPidfd, const std::string& videoFifo, const std::string& audioFifo, int connectMs) {
    if (ffmpegPidfd < 0) return -1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    const char* video = videoFifo.c_str();
    const char* audio = audioFifo.c_str();
    // Forked twice, so the guard is nobody's child here and never waits to
    // be reaped; it has no death signal.
    pid_t middle = _Fork();
    if (middle == 0) {
        if (_Fork() == 0) guardMain(fds[0], ffmpegPidfd, video, audio, connectMs);
        _exit(0);
    }
    close(fds[0]);
    if (middle < 0) {
        close(fds[1]);
        return -1;
    }
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    return fds[1];
}

void releaseFifoGuard(int line) {
    if (line < 0) return;
    char c = 'c';
    (void)!write(line, &c, 1);
    close(line);
}
