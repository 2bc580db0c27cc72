#include "outputs/encoder_fifo.h"

#include "libs/common/clock.h"
#include "libs/common/paths.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {
// Process-wide on purpose: FIFO names must differ across every output of
// the process, whichever Outputs made it (tests run several engines' worth
// in one process); the pid in the name keeps processes apart. Only ever
// incremented, atomically, from any thread.
std::atomic<int> fifoSequence{0};
}  // namespace

std::string fifoPath(const std::string& outputName, const char* suffix) {
    std::string dir = runtimeDir();
    if (dir.empty()) return {};
    int n = fifoSequence.fetch_add(1) + 1;
    return dir + "/mivora-" + std::to_string(getpid()) + "-" + outputName + "-" + std::to_string(n) + "-" + suffix;
}

bool createFifo(const std::string& path) {
    if (path.empty()) return false;
    if (mkfifo(path.c_str(), 0600) == 0) return true;
    if (errno != EEXIST) return false;
    unlink(path.c_str());
    return mkfifo(path.c_str(), 0600) == 0;
}

int connectFifo(const std::string& path, const std::atomic<bool>& abort, int timeoutMs) {
    // A non-blocking open for writing succeeds only once a reader has the
    // FIFO open (or is waiting in its own open), so poll for it.
    const int64_t deadline = monotonicTicks() + static_cast<int64_t>(timeoutMs) * 10000;
    for (;;) {
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            fcntl(fd, F_SETPIPE_SZ, kFifoBufferBytes);
            return fd;
        }
        if (errno != ENXIO && errno != EINTR) return -1;
        if (abort.load() || monotonicTicks() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

FifoWrite writeFifo(int fd, const void* data, size_t size, const std::atomic<bool>& abort, int stallMs) {
    const char* p = static_cast<const char*>(data);
    int64_t lastProgress = monotonicTicks();
    while (size > 0) {
        ssize_t w = ::write(fd, p, std::min<size_t>(size, kFifoBufferBytes));
        if (w > 0) {
            p += w;
            size -= static_cast<size_t>(w);
            lastProgress = monotonicTicks();
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN) return FifoWrite::ReaderGone;  // EPIPE
        if (abort.load()) return FifoWrite::Aborted;
        if (monotonicTicks() - lastProgress > static_cast<int64_t>(stallMs) * 10000) return FifoWrite::Stalled;
        pollfd pfd{fd, POLLOUT, 0};
        poll(&pfd, 1, std::min(200, std::max(stallMs / 4, 1)));
        if (pfd.revents & (POLLERR | POLLNVAL)) return FifoWrite::ReaderGone;
    }
    return FifoWrite::Done;
}

int removeStaleFifos(const std::string& dir) {
    DIR* d = dir.empty() ? nullptr : opendir(dir.c_str());
    if (!d) return 0;
    int removed = 0;
    while (dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (std::strncmp(name, "mivora-", 7) != 0) continue;
        char* end = nullptr;
        long pid = std::strtol(name + 7, &end, 10);
        if (pid <= 0 || *end != '-') continue;
        bool dead = pid == getpid() || (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
        if (!dead) continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) && unlink(path.c_str()) == 0) ++removed;
    }
    closedir(d);
    return removed;
}
