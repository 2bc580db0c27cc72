// The shell's folders (XDG, or below a test data root), the single-instance
// key that goes with them, and the pruning of old engine logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

struct ShellFolders {
    std::string appDir;     // folder of the running program
    std::string uiDir;      // appDir/ui when it holds index.html, else appDir/../../ui
    std::string dataDir;    // settings.json, scenes.json
    std::string localDir;   // cache, logs, the browser profile
    std::string cacheDir;
    std::string logsDir;
    std::string videosDir;
    std::string testRoot;   // absolute MIVORA_STUDIO_DATA; empty when none
    std::string credPrefix; // "MivoraStudio:", or "MivoraStudioTest:" under a test root
};

// Reads the environment (MIVORA_STUDIO_DATA, XDG) and the program's place;
// creates nothing.
ShellFolders resolveShellFolders();
// Creates dataDir, cacheDir and logsDir with their parents; false with the
// folder that failed in *error.
bool createShellFolders(const ShellFolders& folders, std::string* error);

// FNV-1a (64-bit) over the text's UTF-16 code units as little-endian bytes.
uint64_t fnv1a64Utf16(std::string_view utf8);
// "MivoraStudioSingleInstance", followed under a test root by "-" and the
// decimal FNV-1a of the root, so shells of different roots run side by side.
std::string singleInstanceName(const ShellFolders& folders);

// "engine-YYYYmmdd-HHMMSS.log" of a local time.
std::string engineLogName(std::time_t when);
// Whether a file name is one of the shell's engine logs.
bool isEngineLogName(std::string_view name);
// Removes all but the `keep` newest engine logs (by name, which is their
// start time); other files of the folder are never touched.
void pruneEngineLogs(const std::string& logsDir, size_t keep = 10);
