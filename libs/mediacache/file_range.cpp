/*
 * Opens a file once and serves a fixed window of it through positioned reads, leaving the
 * descriptor's own offset unused. read and seek share position_, counted from the window's start,
 * under one mutex; the descriptor is closed with the object.
 */
#include "libs/mediacache/file_range.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

std::unique_ptr<FileRange> FileRange::open(const std::string& path, int64_t start, int64_t length) {
    if (start < 0 || length < 0) {
        errno = EINVAL;
        return nullptr;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    posix_fadvise(fd, start, length, POSIX_FADV_SEQUENTIAL);
    return std::unique_ptr<FileRange>(new FileRange(fd, start, length));
}

FileRange::~FileRange() { ::close(fd_); }

int64_t FileRange::read(char* buffer, int64_t capacity) {
    std::lock_guard lock(mutex_);
    // After a seek past the end the max gives 0, so the loop is skipped.
    const int64_t n = std::min(capacity, std::max<int64_t>(0, length_ - position_));
    int64_t done = 0;
    while (done < n) {
        // With start_ 100, position_ 20 and 8 bytes done, this reads from file offset 128.
        const ssize_t got = ::pread(fd_, buffer + done, static_cast<size_t>(n - done), start_ + position_ + done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) break;  // the file ends inside the range
        done += got;
    }
    position_ += done;
    return done;
}

bool FileRange::seek(int64_t position) {
    if (position < 0) return false;
    std::lock_guard lock(mutex_);
    position_ = position;
    return true;
}

int64_t FileRange::position() const {
    std::lock_guard lock(mutex_);
    return position_;
}
