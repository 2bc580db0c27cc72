/*
 * Works out where the shell keeps its data, creates those folders, and derives the names tied to
 * them. Resolving only computes paths: a non-empty MIVORA_STUDIO_DATA moves the data, local and
 * video folders and the credential prefix under one root, which also changes the single-instance
 * name. Creating folders is a separate step and must come before anything is written there. Engine
 * log names carry their start time in fixed-width fields, and pruning relies on that to order
 * them.
 */
#include "shell/shell_folders.h"

#include "libs/common/paths.h"
#include "libs/common/text.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Resolves symlinks and ".." for the part of the path that exists. If the file system reports an
// error, it falls back to a purely textual clean-up, so a result comes back either way.
std::string normalised(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::path(path), ec);
    if (ec) p = fs::path(path).lexically_normal();
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

ShellFolders resolveShellFolders() {
    ShellFolders f;
    f.appDir = exeDir();
    f.uiDir = fileExists(f.appDir + "/ui/index.html") ? f.appDir + "/ui" : normalised(f.appDir + "/../../ui");
    f.credPrefix = "MivoraStudio:";
    // A variable that is set but empty counts as unset.
    if (const char* root = std::getenv("MIVORA_STUDIO_DATA"); root && *root) {
        // The variable is read into 260 characters: at most 259 are taken.
        std::string r(root);
        if (r.size() > 259) r.resize(259);
        std::error_code ec;
        fs::path abs = fs::absolute(fs::path(r), ec);
        f.testRoot = ec ? r : abs.lexically_normal().string();
        while (f.testRoot.size() > 1 && f.testRoot.back() == '/') f.testRoot.pop_back();
        f.credPrefix = "MivoraStudioTest:";
        f.dataDir = f.testRoot + "/data";
        f.localDir = f.testRoot + "/local";
        f.videosDir = f.testRoot + "/videos";
    } else {
        f.dataDir = dataDir();
        f.localDir = localDir();
        f.videosDir = videosDir();
    }
    f.cacheDir = f.localDir + "/cache";
    f.logsDir = f.localDir + "/logs";
    return f;
}

bool createShellFolders(const ShellFolders& f, std::string* error) {
    for (const std::string* dir : {&f.dataDir, &f.cacheDir, &f.logsDir}) {
        // Stops at the first failure; folders made before it stay.
        if (!makeDirs(*dir, 0700)) {
            if (error) *error = *dir;
            return false;
        }
    }
    return true;
}

uint64_t fnv1a64Utf16(std::string_view utf8) {
    uint64_t h = 14695981039346656037ull;
    for (char16_t unit : utf8ToWide(utf8)) {
        // Low byte first: "A" is 0x0041 and feeds 0x41, then 0x00.
        for (unsigned byte : {static_cast<unsigned>(unit & 0xff), static_cast<unsigned>(unit >> 8)}) {
            h ^= byte;
            h *= 1099511628211ull;
        }
    }
    return h;
}

std::string singleInstanceName(const ShellFolders& f) {
    std::string name = "MivoraStudioSingleInstance";
    if (!f.testRoot.empty()) name += "-" + std::to_string(fnv1a64Utf16(f.testRoot));
    return name;
}

std::string engineLogName(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char buf[64];
    std::strftime(buf, sizeof buf, "engine-%Y%m%d-%H%M%S.log", &local);
    return buf;
}

bool isEngineLogName(std::string_view name) {
    // engine-YYYYmmdd-HHMMSS.log
    static constexpr std::string_view shape = "engine-########-######.log";
    if (name.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == '#' ? (name[i] < '0' || name[i] > '9') : name[i] != shape[i]) return false;
    }
    return true;
}

void pruneEngineLogs(const std::string& logsDir, size_t keep) {
    std::vector<std::string> logs;
    std::error_code ec;
    // A missing or unreadable folder ends the loop through ec instead of throwing, leaving nothing
    // to prune.
    for (fs::directory_iterator it(logsDir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code typeError;
        // Only the shell's own logs: a user's file that happens to sit in the
        // folder is none of its business.
        if (isEngineLogName(name) && it->is_regular_file(typeError)) logs.push_back(it->path().string());
    }
    std::sort(logs.begin(), logs.end());
    if (logs.size() <= keep) return;
    // Name order is time order here, so the oldest come first. With 12 logs and keep 10, indexes 0
    // and 1 are removed. Writing i + keep avoids an unsigned subtraction.
    for (size_t i = 0; i + keep < logs.size(); ++i) {
        std::error_code removeError;
        fs::remove(logs[i], removeError);
    }
}
