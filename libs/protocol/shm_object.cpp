/*
 * Maps shared-memory objects and opens named semaphores shared by processes of one user. Both
 * wrappers follow one path: drop what they hold, open by name, check that this user owns the
 * object, then keep it. A failure returns false, puts an errno value in *error and leaves the
 * wrapper empty. Closing ends this process's use, while the name lives on until it is unlinked.
 */
#include "libs/protocol/shm_object.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

ShmMapping::ShmMapping(ShmMapping&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

ShmMapping& ShmMapping::operator=(ShmMapping&& o) noexcept {
    if (this != &o) {
        close();
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
    }
    return *this;
}

// Takes over fd and closes it on success and failure alike; the mapping stays valid without the
// descriptor. errno is saved first because close() may change it.
bool ShmMapping::mapFd(int fd, size_t size, int* error) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int err = errno;
    ::close(fd);
    if (p == MAP_FAILED) {
        *error = err;
        return false;
    }
    data_ = p;
    size_ = size;
    return true;
}

bool ShmMapping::open(const std::string& name, size_t size, int* error) {
    close();
    const int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    struct stat st {};
    int fail = 0;
    // The checks run on the open descriptor rather than the name, so they judge the very object
    // that mapFd maps.
    if (fstat(fd, &st) != 0) fail = errno;
    else if (st.st_uid != geteuid()) fail = EACCES;
    else if (st.st_size < 0 || static_cast<size_t>(st.st_size) < size) fail = EINVAL;
    if (fail) {
        ::close(fd);
        *error = fail;
        return false;
    }
    return mapFd(fd, size, error);
}

bool ShmMapping::createOrOpen(const std::string& name, size_t size, bool* existed, int* error) {
    close();
    *existed = false;
    // With O_EXCL, one of two processes racing here creates the object and the other gets EEXIST,
    // so *existed is right for both.
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        *existed = true;
        fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    }
    if (fd < 0) {
        *error = errno;
        return false;
    }
    struct stat st {};
    int fail = 0;
    // A new object has 0 bytes, so ftruncate gives it its length, filled with zeros. An existing
    // one is grown but not shrunk, since bytes cut away would fault in processes that still map
    // them.
    if (fstat(fd, &st) != 0) fail = errno;
    else if (st.st_uid != geteuid()) fail = EACCES;
    // The umask may have taken bits away from 0600; the mode is ours to set.
    else if (!*existed && fchmod(fd, 0600) != 0) fail = errno;
    else if ((st.st_size < 0 || static_cast<size_t>(st.st_size) < size) &&
             ftruncate(fd, static_cast<off_t>(size)) != 0)
        fail = errno;
    if (fail) {
        ::close(fd);
        if (!*existed) shm_unlink(name.c_str());
        *error = fail;
        return false;
    }
    return mapFd(fd, size, error);
}

void ShmMapping::close() {
    if (data_) munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

void ShmMapping::unlink(const std::string& name) { shm_unlink(name.c_str()); }

namespace {
// glibc keeps a named semaphore "/x" as the file /dev/shm/sem.x.
std::string semPath(const std::string& name) {
    return "/dev/shm/sem." + (name.empty() || name[0] != '/' ? name : name.substr(1));
}
}  // namespace

bool ShmEvent::checkOwner(const std::string& name, int* error) {
    // A sem_t offers no descriptor for fstat, so the owner is read from the file behind the name.
    // sem_ must be set already: a failed check closes it.
    struct stat st {};
    if (stat(semPath(name).c_str(), &st) == 0 && st.st_uid == geteuid()) return true;
    *error = EACCES;
    close();
    return false;
}

bool ShmEvent::open(const std::string& name, int* error) {
    close();
    sem_t* s = sem_open(name.c_str(), 0);
    if (s == SEM_FAILED) {
        *error = errno;
        return false;
    }
    sem_ = s;
    return checkOwner(name, error);
}

bool ShmEvent::createOrOpen(const std::string& name, int* error) {
    close();
    sem_t* s = sem_open(name.c_str(), O_CREAT, 0600, 0u);
    if (s == SEM_FAILED) {
        *error = errno;
        return false;
    }
    sem_ = s;
    if (!checkOwner(name, error)) return false;
    // The umask may have taken bits away from 0600 (changing the umask
    // itself would touch every thread of the process).
    chmod(semPath(name).c_str(), 0600);
    return true;
}

void ShmEvent::close() {
    if (sem_) sem_close(static_cast<sem_t*>(sem_));
    sem_ = nullptr;
}

void ShmEvent::unlink(const std::string& name) { sem_unlink(name.c_str()); }

void ShmEvent::post() {
    if (!sem_) return;
    auto* s = static_cast<sem_t*>(sem_);
    int value = 0;
    // An auto-reset event holds one signal at most; the race with a waiter
    // costs at worst one extra wake, and the waiter never relies on it.
    if (sem_getvalue(s, &value) == 0 && value > 0) return;
    sem_post(s);
}

bool ShmEvent::waitMs(int ms) {
    if (!sem_) return false;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // sem_timedwait wants an absolute time with tv_nsec below one second, so the excess is
    // carried: 900,000,000 ns plus 250 ms is 1,150,000,000, giving one more second and 150,000,000
    // ns.
    const long long ns = static_cast<long long>(ts.tv_nsec) + static_cast<long long>(ms) * 1000000LL;
    ts.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
    // A signal handler may interrupt the wait; the deadline is absolute, so going round again does
    // not lengthen it.
    while (sem_timedwait(static_cast<sem_t*>(sem_), &ts) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}
