/*
 * Lets one process per name hold a file lock and lets later starts signal it over a unix socket.
 * The lock alone decides who runs; the socket is an extra, and acquiring succeeds without it. A
 * later start that finds the lock taken can connect and send a short request, which the holder
 * picks up from its event loop. Destruction gives up the socket before the lock.
 */
#include "shell/single_instance.h"

#include "libs/common/log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

bool socketAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The terminating zero must fit too, so a path as long as sun_path itself is already refused.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

constexpr char kRaise[] = "raise\n";

}  // namespace

SingleInstance::Result SingleInstance::acquire(const std::string& dir, const std::string& name,
                                               std::unique_ptr<SingleInstance>& out, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return Result::Failed;
    };
    if (dir.empty()) return fail("no private runtime folder");
    const std::string lockPath = dir + "/" + name + ".lock";
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(lockPath + ": " + std::strerror(errno));
    // The kernel drops this lock when its holder dies, so a lock file left on disk does not block
    // the next start. LOCK_NB turns a held lock into EWOULDBLOCK instead of a wait.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) return Result::Running;
        return fail(lockPath + ": " + std::strerror(e));
    }
    std::unique_ptr<SingleInstance> self(new SingleInstance());
    self->lockFd_ = fd;
    // Holding the lock makes any socket of this name a leftover of a shell
    // that died: replace it.
    self->socketPath_ = dir + "/" + name + ".sock";
    sockaddr_un addr;
    if (socketAddress(self->socketPath_, addr)) {
        ::unlink(self->socketPath_.c_str());
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 8) == 0) {
            self->listenFd_ = s;
        } else {
            // Still Acquired: listenFd_ stays -1, and the caller must check it before watching the
            // socket.
            logLine("shell: single-instance socket %s unusable: %s", self->socketPath_.c_str(), std::strerror(errno));
            if (s >= 0) ::close(s);
        }
    }
    out = std::move(self);
    return Result::Acquired;
}

bool SingleInstance::askToRaise(const std::string& dir, const std::string& name) {
    sockaddr_un addr;
    if (!socketAddress(dir + "/" + name + ".sock", addr)) return false;
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::send(s, kRaise, sizeof kRaise - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kRaise - 1);
    ::close(s);
    return ok;
}

SingleInstance::~SingleInstance() {
    // The socket goes while the lock is still held. In the other order a new shell could already
    // have bound its own socket, and this unlink would remove that one.
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(socketPath_.c_str());
    }
    if (lockFd_ >= 0) ::close(lockFd_);
}

bool SingleInstance::takeRaiseRequests() {
    bool raise = false;
    for (;;) {
        // The listening socket is non-blocking, so an empty queue makes accept4 fail and ends the
        // loop.
        int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        // The second shell writes its request right after connecting; wait a
        // moment for it, never long (a stray connection must not hold the UI).
        pollfd p{c, POLLIN, 0};
        char buf[16] = {};
        if (::poll(&p, 1, 200) == 1) {
            // Reads at most 15 of the 16 bytes, so buf stays zero-terminated for the comparison.
            ssize_t n = ::recv(c, buf, sizeof buf - 1, MSG_DONTWAIT);
            if (n > 0 && std::strncmp(buf, kRaise, sizeof kRaise - 1) == 0) raise = true;
        }
        ::close(c);
    }
    return raise;
}
