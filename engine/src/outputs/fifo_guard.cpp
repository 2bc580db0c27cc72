#include "outputs/fifo_guard.h"

#include <cerrno>
#include <cstring>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int64_t nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool readAll(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The guard process. The engine had other threads when it forked, so only
// plain system calls run here: no allocation, no locks, no stdio.
[[noreturn]] void guardMain(int line, const char* video, const char* audio, int connectMs) {
    // Nothing of the engine is kept: above all not its standard output or
    // the writing ends of other pipes, whose readers wait for their end.
    if (line != 0) {
        dup2(line, 0);
        line = 0;
    }
    if (syscall(SYS_close_range, 1, ~0U, 0) != 0)
        for (int fd = 1; fd < 65536; ++fd) close(fd);  // kernels before 5.9

    int pidfd = -1;
    for (;;) {
        pollfd p[2] = {{line, POLLIN, 0}, {pidfd, POLLIN, 0}};
        if (poll(p, pidfd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            _exit(0);
        }
        char c = 0;
        if (pidfd >= 0 && p[1].revents) {
            // ffmpeg ended: its FIFOs are the engine's to remove, unless the
            // engine has gone as well.
            if ((p[0].revents & (POLLIN | POLLHUP)) && !readAll(line, &c, 1)) break;
            _exit(0);
        }
        if (!readAll(line, &c, 1)) break;  // the engine is gone
        if (c == 'c') _exit(0);            // released: the engine feeds ffmpeg
        pid_t pid = 0;
        if (c != 'p' || !readAll(line, &pid, sizeof pid)) break;
        pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    }
    // ffmpeg may be in the open of either FIFO or still on its way there.
    const int64_t deadline = nowMs() + connectMs;
    for (;;) {
        for (const char* path : {video, audio}) {
            int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) close(fd);  // a reader waited: it sees the end at once
        }
        pollfd p{pidfd, POLLIN, 0};
        if (poll(&p, pidfd >= 0 ? 1 : 0, 20) > 0) break;
        if (nowMs() >= deadline) {
            if (pidfd >= 0) syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            break;
        }
    }
    unlink(video);
    unlink(audio);
    _exit(0);
}

}  // namespace

int startFifoGuard(const std::string& videoFifo, const std::string& audioFifo, int connectMs) {
    // A socket, so the engine's writes never raise SIGPIPE once the guard
    // has gone.
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
    const char* video = videoFifo.c_str();
    const char* audio = audioFifo.c_str();
    // Forked twice, so the guard is nobody's child here and never waits to
    // be reaped; it has no death signal.
    pid_t middle = _Fork();
    if (middle == 0) {
        if (_Fork() == 0) guardMain(fds[0], video, audio, connectMs);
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

namespace {

void sendAll(int line, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::send(line, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the guard is gone
        p += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

void armFifoGuard(int line, pid_t ffmpeg) {
    if (line < 0) return;
    char message[1 + sizeof(pid_t)] = {'p'};
    std::memcpy(message + 1, &ffmpeg, sizeof ffmpeg);
    sendAll(line, message, sizeof message);
}

void releaseFifoGuard(int line) {
    if (line < 0) return;
    sendAll(line, "c", 1);
    close(line);
}
