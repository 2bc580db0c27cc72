/*
 * Reads files whole and replaces them through a temporary sibling that is complete on disk before
 * it takes the real name.
 */
#include "shell/file_io.h"

#include "libs/common/process.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

std::string readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // A failed read drops what came before it, so callers never get a truncated file.
            text.clear();
            break;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

bool writeFileAtomic(const std::string& path, std::string_view text) {
    const std::string temp = path + ".tmp";
    // A leftover temporary file is truncated and reused; a new one is readable and writable by its
    // owner alone.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = writeAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    // close() stands first so that the descriptor is released even when the write or the flush
    // failed.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself lives in the folder: flush it too, or a crash may
    // bring back the old name.
    const auto slash = path.find_last_of('/');
    // "a.json" gives ".", "/a.json" gives "/", and "/d/a.json" gives "/d".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}
