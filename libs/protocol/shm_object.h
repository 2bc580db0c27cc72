// POSIX shared memory and named semaphores standing in for the named file
// mappings and events of the virtual devices. Objects are created with mode
// 0600, and an existing object is used only when this user owns it: the
// names live in one directory shared by every user, so another user could
// otherwise plant an object under our name and feed us (or read) its bytes.
#pragma once

#include <cstddef>
#include <string>

// One mapping of a shared-memory object. Not thread-safe; moved, not copied.
class ShmMapping {
public:
    ShmMapping() = default;
    ~ShmMapping() { close(); }
    ShmMapping(ShmMapping&& o) noexcept;
    ShmMapping& operator=(ShmMapping&& o) noexcept;
    ShmMapping(const ShmMapping&) = delete;
    ShmMapping& operator=(const ShmMapping&) = delete;

    // Opens an existing object and maps `size` bytes of it read/write. Fails
    // with ENOENT when missing, EACCES when another user owns it, and
    // EINVAL when it is smaller than `size` (touching bytes beyond its end
    // would raise SIGBUS). *error gets the errno value.
    bool open(const std::string& name, size_t size, int* error);
    // Creates the object with mode 0600 and `size` bytes (zeroed), or opens
    // the existing one (grown to `size` when smaller); *existed says which.
    bool createOrOpen(const std::string& name, size_t size, bool* existed, int* error);
    void close();
    static void unlink(const std::string& name);

    explicit operator bool() const { return data_ != nullptr; }
    void* data() const { return data_; }
    size_t size() const { return size_; }

private:
    bool mapFd(int fd, size_t size, int* error);
    void* data_ = nullptr;
    size_t size_ = 0;
};

// A named, process-shared semaphore used as an auto-reset event: post() wakes
// one waiter and never lets posts pile up while nobody waits.
class ShmEvent {
public:
    ShmEvent() = default;
    ~ShmEvent() { close(); }
    ShmEvent(const ShmEvent&) = delete;
    ShmEvent& operator=(const ShmEvent&) = delete;

    bool open(const std::string& name, int* error);          // existing only
    bool createOrOpen(const std::string& name, int* error);  // mode 0600
    void close();
    static void unlink(const std::string& name);

    explicit operator bool() const { return sem_ != nullptr; }
    void post();
    // Waits up to `ms` milliseconds; true when signalled.
    bool waitMs(int ms);

private:
    bool checkOwner(const std::string& name, int* error);
    void* sem_ = nullptr;  // sem_t*
};
