// "vst.scan": the modules of the standard and given folders, each scanned
// once per change in a child copy of the engine (--vst-scan), so a module
// that crashes or hangs while it loads never touches the engine itself.
#pragma once

#include "libs/common/json.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// One host's scans: the results by module path and change stamp, and the
// program its children run.
class VstScanner {
public:
    // Worker thread: every effect class of the modules found, the failures
    // apart. One scan at a time; a module whose stamp did not change since
    // its last scan is answered from the cache unless rescan.
    Json scan(const Json& folders, bool rescan, bool standard);
    // The program the scan children run with --vst-scan: the engine itself
    // unless set (benchmarks, which are other programs, name the engine).
    // Any thread.
    void setProgram(const std::string& path);

private:
    std::string program();

    struct CacheEntry {
        int64_t stamp;
        Json result;
    };
    // Lock order: scanMutex_, then programMutex_.
    std::mutex scanMutex_;  // held for a whole scan; guards cache_
    std::map<std::string, CacheEntry> cache_;
    std::mutex programMutex_;  // guards program_ (a leaf lock)
    std::string program_;
};

namespace vst {

// Module paths (".vst3" files and bundles) of the standard folders and the
// given ones, sorted and distinct.
std::vector<std::string> collectModules(const Json& folders, bool standard);
// The standard folders: ~/.vst3, /usr/lib/vst3, /usr/local/lib/vst3, and
// "VST3" beside the engine.
std::vector<std::string> standardFolders();
// Change stamp of a module file or bundle (latest modification time, in
// 100 ns units).
int64_t moduleStamp(const std::string& path);
// Scans one module in a child running program (15 s limit).
Json runScanChild(const std::string& program, const std::string& path);
// Reads a child's output: its last scan line, or null when there is none.
Json parseScanOutput(const std::string& output);
// Adds one module's scan result to the reply: its classes, each with
// "path", when it is ok, else an entry of "errors".
void addScanResult(const std::string& path, const Json& result, Json& plugins, Json& errors);
// The --vst-scan tool mode: loads the module, prints one line, returns the
// exit code.
int scanModule(const std::string& path);

}  // namespace vst
