// A read-only window on a byte range of a file. It keeps its own descriptor,
// so a data file that eviction or a newer copy removes meanwhile stays
// readable through it, and a download may go on writing the file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class FileRange {
public:
    // Null (with errno set) when the file cannot be opened, or the range is
    // negative.
    static std::unique_ptr<FileRange> open(const std::string& path, int64_t start, int64_t length);
    ~FileRange();
    FileRange(const FileRange&) = delete;
    FileRange& operator=(const FileRange&) = delete;

    int64_t length() const { return length_; }
    // Reads up to `capacity` bytes at the current position and moves it on:
    // the bytes read (0 at or beyond the end of the range), -1 on a read
    // error (position unchanged). A file that ends inside the range reads
    // short. Any thread; one read and its position update are one step.
    int64_t read(char* buffer, int64_t capacity);
    // Absolute position within the range; beyond the end is allowed (reads
    // there give 0 bytes), negative is refused.
    bool seek(int64_t position);
    int64_t position() const;

private:
    FileRange(int fd, int64_t start, int64_t length) : fd_(fd), start_(start), length_(length) {}
    mutable std::mutex mutex_;  // over position_ and the reads
    int fd_;
    int64_t start_;
    int64_t length_;
    int64_t position_ = 0;
};
