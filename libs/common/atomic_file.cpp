/*
 * Replaces a file by way of a temporary sibling, and reads a regular file whole under a size
 * limit. The writer keeps the first failure and skips what depends on it, so the rename is reached
 * only with flushed and closed data.
 */
#include "libs/common/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/common/process.h"

namespace {

// The step that failed, with errno's text.
Failure failed(const std::string& what) { return Failure{what + ": " + std::strerror(errno), ""}; }

}  // namespace

Result<> writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode) {
    const size_t slash = path.rfind('/');
    // "a.txt" gives ".", "/a.txt" gives "/", and "/x/a.txt" gives "/x".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string temp = path + ".tmp-XXXXXX";
    // mkostemp writes the chosen name into temp, so every later step uses the real name.
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return failed("create " + temp);
    Result<> written;
    // The chain stops at the first failing step, so errno still belongs to it when the message is
    // built.
    if (!(fchmod(fd, mode) == 0 && writeAll(fd, bytes.data(), bytes.size()) && fsync(fd) == 0))
        written = failed("write " + temp);
    if (::close(fd) != 0 && written) written = failed("close " + temp);
    if (written && std::rename(temp.c_str(), path.c_str()) != 0) written = failed("rename to " + path);
    if (!written) {
        ::unlink(temp.c_str());
        return written;
    }
    // The rename itself is durable only once the folder is flushed.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened is no failure: the new content is already in place.
    if (dir >= 0) {
        fsync(dir);
        ::close(dir);
    }
    return {};
}

std::optional<std::string> readWholeFile(const std::string& path, size_t maxBytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // read may return less than asked, so it repeats until the size taken from fstat is reached.
    while (got < out.size()) {
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    out.resize(got);  // a file that shrank while read
    return out;
}
