/*
 * Folder lookups read the environment on each call and build a path from the first variable that
 * is set, with a fixed default behind it; dataDir, localDir and videosDir ask testRoot before the
 * XDG variables. Tool lookups try places near a program folder first and fall back to searchPath,
 * then to the bare name. Only runtimeDir and makeDirs create anything on disk.
 */
#include "libs/common/paths.h"

#include "libs/common/text.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A variable that is set but empty counts as unset, so def applies to both.
std::string envOr(const char* name, const std::string& def) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : def;
}

std::string home() { return envOr("HOME", "/tmp"); }

std::string testRoot() { return envOr("MIVORA_STUDIO_DATA", ""); }

// The user's Videos folder as xdg-user-dirs keeps it, else ~/Videos.
std::string userVideos() {
    std::string config = envOr("XDG_CONFIG_HOME", home() + "/.config") + "/user-dirs.dirs";
    if (FILE* f = std::fopen(config.c_str(), "r")) {
        char line[1024];
        while (std::fgets(line, sizeof line, f)) {
            std::string s(line);
            const std::string key = "XDG_VIDEOS_DIR=\"";
            // The key must open the line, which passes over commented-out entries and other
            // folders.
            if (s.rfind(key, 0) != 0) continue;
            auto end = s.find('"', key.size());
            if (end == std::string::npos) continue;
            std::string v = s.substr(key.size(), end - key.size());
            // The file stores the text "$HOME" unexpanded; 5 is its length. With HOME=/home/u,
            // "$HOME/Clips" becomes "/home/u/Clips".
            if (v.rfind("$HOME", 0) == 0) v = home() + v.substr(5);
            std::fclose(f);
            return v;
        }
        std::fclose(f);
    }
    return home() + "/Videos";
}

}  // namespace

std::string exeDir() {
    char buf[PATH_MAX];
    // readlink adds no terminating zero, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string p(buf, static_cast<size_t>(n));
    auto slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(0, slash);
}

std::string dataDir() {
    std::string root = testRoot();
    if (!root.empty()) return root + "/data";
    return envOr("XDG_CONFIG_HOME", home() + "/.config") + "/MivoraStudio";
}

std::string localDir() {
    std::string root = testRoot();
    if (!root.empty()) return root + "/local";
    return envOr("XDG_DATA_HOME", home() + "/.local/share") + "/MivoraStudio";
}

std::string videosDir() {
    std::string root = testRoot();
    if (!root.empty()) return root + "/videos";
    return userVideos() + "/Mivora Studio";
}

std::string tempDir() { return envOr("TMPDIR", "/tmp"); }

std::string runtimeDir() {
    std::string base = envOr("XDG_RUNTIME_DIR", "");
    std::string dir = base.empty() ? "/tmp/mivora-" + std::to_string(getuid()) : base + "/mivora";
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    // EEXIST also covers a file or a link of that name, so the entry itself is examined. lstat
    // does not follow a link, which therefore fails the folder test.
    struct stat st;
    // The folder must be ours and private, or FIFOs in it could be swapped.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return {};
    // An existing folder of ours that is open to group or others is narrowed, not refused.
    if ((st.st_mode & 0077) != 0 && chmod(dir.c_str(), 0700) != 0) return {};
    return dir;
}

bool fileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool makeDirs(const std::string& path, unsigned mode) {
    if (path.empty()) return false;
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 steps over a leading slash: "/a/b" creates "/a", then "/a/b". At
        // the last component pos is npos and substr yields the whole path.
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    // EEXIST is accepted above even when the name belongs to a file, so the result is checked once
    // more.
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string searchPath(const std::string& name) {
    // A name with a slash is a path already and is not looked up on PATH, as in a shell.
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : std::string();
    std::string path = envOr("PATH", "/usr/local/bin:/usr/bin:/bin");
    size_t start = 0;
    // start may equal the size, so the empty last entry of "/bin:" is looked at too. An empty
    // entry means the current folder.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        struct stat st;
        // Folders usually carry the execute bit as well, so access alone would accept them.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

namespace {

bool isExecutableFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string findTool(const std::string& name, const std::string& appDir) {
    for (const std::string& candidate :
         {appDir + "/ffmpeg/" + name, appDir + "/" + name, appDir + "/../ffmpeg/" + name}) {
        if (isExecutableFile(candidate)) return candidate;
    }
    std::string found = searchPath(name);
    // The bare name keeps the result usable as a command; ChildProcess::spawn can then name the
    // missing program in its error.
    return found.empty() ? name : found;
}

bool isPlainAbsolutePath(std::string_view path) {
    if (path.empty() || path.front() != '/' || hasControlBytes(path)) return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        // Whole components are compared: "/a/../b" is refused, while "/a/..b" passes.
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

namespace {

// A program file: "ffmpeg" beside the engine may also be the name of the
// folder that holds it.
bool isProgram(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string findFfmpegFrom(const std::string& dir) {
    for (const char* suffix : {"/ffmpeg/ffmpeg", "/ffmpeg", "/../ffmpeg/ffmpeg"}) {
        std::string candidate = dir + suffix;
        if (isProgram(candidate)) return candidate;
    }
    std::string found = searchPath("ffmpeg");
    return found.empty() ? "ffmpeg" : found;
}

std::string findFfmpeg() { return findFfmpegFrom(exeDir()); }
