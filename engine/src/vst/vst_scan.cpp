/*
 * Finds VST 3 modules in folders and lists their effect classes, loading each module in a child
 * process so that a crash or a hang there cannot stop the caller. VstScanner::scan collects the
 * paths, compares each module's stamp with its cache, and runs runScanChild where the cache does
 * not serve. scanModule does the actual loading and prints one JSON line, which parseScanOutput
 * picks out of whatever else the process wrote. addScanResult then sorts each result, cached or
 * new, into plug-ins or errors.
 */
#include "vst/vst_scan.h"

#include "vst/vst_interfaces.h"
#include "vst/vst_module.h"
#include "libs/common/log.h"
#include "libs/common/paths.h"
#include "libs/common/process.h"

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Covers the whole time until the child closes its output, not each read: the deadline is set
// once, so steady output does not extend it.
constexpr int kScanLimitMs = 15000;

bool hasVst3Extension(const char* name) {
    const char* dot = std::strrchr(name, '.');
    if (!dot || dot == name) return false;  // a leading dot alone is no extension
    return strcasecmp(dot, ".vst3") == 0;
}

// Walks a folder for modules: links are not followed, bundles are not
// entered, folders without permission are skipped, any other error ends the
// walk of that folder with what was found.
bool walk(const std::string& folder, std::vector<std::string>& out, int depth) {
    // Too deep counts as an empty folder, not as an error, so the walk goes on with the folder's
    // neighbours.
    if (depth > 64) return true;
    DIR* d = opendir(folder.c_str());
    if (!d) return errno == EACCES;
    bool ok = true;
    for (;;) {
        // readdir returns null both at the end and on an error; errno tells them apart only if it
        // was zero before the call.
        errno = 0;
        dirent* e = readdir(d);
        if (!e) {
            ok = errno == 0;
            break;
        }
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        std::string path = folder + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        // Tested before the folder check, so a bundle is listed as one module and its contents are
        // never walked.
        if (hasVst3Extension(e->d_name)) {
            // A link named .vst3 is a module path too; only folders are not followed.
            out.push_back(path);
            continue;
        }
        // An error in a subfolder ends this folder as well and so climbs to the top; the paths
        // already in out are kept.
        if (S_ISDIR(st.st_mode) && !walk(path, out, depth + 1)) {
            ok = false;
            break;
        }
    }
    closedir(d);
    return ok;
}

void collectFrom(const std::string& folder, std::vector<std::string>& out) {
    if (folder.empty()) return;
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;  // links and files skipped
    // Without trailing slashes "/a" and "/a/" yield the same module paths, which collectModules
    // can then recognise as duplicates.
    std::string f = folder;
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    walk(f, out, 0);
}

int64_t fileTime(const struct stat& st) {
    // 100 ns units since 1601, as file times are counted elsewhere.
    constexpr int64_t kEpochDelta = 11644473600LL;
    // A time of 0 s and 250 ns after 1970 gives 116444736000000002: the last 50 ns are cut off.
    return (int64_t(st.st_mtim.tv_sec) + kEpochDelta) * 10000000LL + int64_t(st.st_mtim.tv_nsec) / 100;
}

void latestIn(const std::string& folder, int64_t& latest, int depth) {
    if (depth > 64) return;
    // A part of a bundle that cannot be read is left out: the stamp is that
    // of what could be read (a change there shows once it is readable).
    DIR* d = opendir(folder.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        std::string path = folder + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        // Subfolders count with their own times too, so removing a file from one shows even though
        // no remaining file changed.
        latest = std::max(latest, fileTime(st));
        if (S_ISDIR(st.st_mode)) latestIn(path, latest, depth + 1);
    }
    closedir(d);
}

std::string selfExe() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    // readlink writes no terminating zero, so the length must come from its result.
    return std::string(buf, size_t(n));
}

// Has the same shape as a failed result printed by scanModule, so addScanResult need not know
// which side reported it.
Json failure(const std::string& path, const std::string& error) {
    return Json::object().set("path", path).set("ok", false).set("error", error);
}

bool truthy(const Json& v) { return v.isBool() ? v.asBool(false) : v.isNumber() && v.asNumber(0) != 0; }

}  // namespace

void VstScanner::setProgram(const std::string& path) {
    std::lock_guard<std::mutex> lock(programMutex_);
    program_ = path;
}

// A path given to setProgram wins; an empty one falls back to the running executable.
std::string VstScanner::program() {
    {
        std::lock_guard<std::mutex> lock(programMutex_);
        if (!program_.empty()) return program_;
    }
    return selfExe();
}

Json VstScanner::scan(const Json& folders, bool rescan, bool standard) {
    // Held for the whole scan, children included, because it guards cache_: a second scan waits
    // and then finds the first one's results. The program path has its own mutex, so setProgram
    // does not wait for a scan.
    std::lock_guard<std::mutex> lock(scanMutex_);
    const std::string exe = program();
    Json plugins = Json::array(), errors = Json::array();
    for (const std::string& path : vst::collectModules(folders, standard)) {
        // Taken before the child runs, so a module that changes during its scan has a different
        // stamp next time and is scanned again.
        const int64_t stamp = vst::moduleStamp(path);
        auto it = cache_.find(path);
        if (rescan || it == cache_.end() || it->second.stamp != stamp) {
            Json result = vst::runScanChild(exe, path);
            // Failures are cached as well: a module that hung is not started again until its stamp
            // changes or the caller asks for a rescan.
            it = cache_.insert_or_assign(path, CacheEntry{stamp, std::move(result)}).first;
        }
        vst::addScanResult(path, it->second.result, plugins, errors);
    }
    return Json::object().set("plugins", std::move(plugins)).set("errors", std::move(errors));
}

namespace vst {

std::vector<std::string> standardFolders() {
    std::vector<std::string> out;
    if (const char* home = getenv("HOME"); home && *home == '/') out.push_back(std::string(home) + "/.vst3");
    out.push_back("/usr/lib/vst3");
    out.push_back("/usr/local/lib/vst3");
    out.push_back(exeDir() + "/VST3");
    return out;
}

std::vector<std::string> collectModules(const Json& folders, bool standard) {
    std::vector<std::string> out;
    if (standard)
        for (const std::string& f : standardFolders()) collectFrom(f, out);
    if (folders.isArray()) {
        for (const Json& f : folders.items()) {
            std::string path = f.isString() ? f.str() : f.isNumber() ? formatNumber(f.asNumber(0)) : std::string();
            // Only absolute folders without control bytes are walked.
            if (path.empty() || path[0] != '/' ||
                std::any_of(path.begin(), path.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
                continue;
            collectFrom(path, out);
        }
    }
    // unique removes only neighbouring duplicates, so the sort must come first; it also gives a
    // stable order when folders overlap.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

int64_t moduleStamp(const std::string& path) {
    struct stat st;
    // Follows links, so a linked module is stamped by its target. A missing target gives
    // LLONG_MIN, which changes once the target appears.
    if (stat(path.c_str(), &st) != 0) return LLONG_MIN;
    if (!S_ISDIR(st.st_mode)) return fileTime(st);
    int64_t latest = 0;
    latestIn(path, latest, 0);
    return latest;
}

// Cuts the result out of surrounding plug-in chatter. For x{"path":1}y the last brace is at 10 and
// the opening at 1, so the 10 characters between x and y are parsed. This relies on the child
// writing "path" as the first key of its line. No match or a parse error gives a null value.
Json parseScanOutput(const std::string& output) {
    const size_t close = output.rfind('}');
    if (close == std::string::npos) return Json();
    // The last scan line that begins at or before that brace.
    size_t open = std::string::npos;
    for (size_t from = 0;;) {
        size_t at = output.find("{\"path\"", from);
        if (at == std::string::npos || at > close) break;
        open = at;
        from = at + 1;
    }
    if (open == std::string::npos) return Json();
    bool ok = false;
    Json v = Json::parse(std::string_view(output).substr(open, close - open + 1), &ok);
    return ok ? v : Json();
}

Json runScanChild(const std::string& exe, const std::string& path) {
    logLine("vst scan: scanning %s", path.c_str());
    SpawnOptions o;
    o.in = Stdio::Null;
    o.out = Stdio::Pipe;
    // Error output shares the pipe, so one read loop drains both and neither can fill up and block
    // the child.
    o.errToOut = true;
    std::string why;
    auto child = exe.empty() ? nullptr : ChildProcess::spawn({exe, "--vst-scan", path}, o, &why);
    if (!child) {
        logLine("vst scan: cannot start the scan of %s: %s", path.c_str(), why.c_str());
        return failure(path, "تعذر تشغيل الفحص");
    }
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kScanLimitMs);
    bool timedOut = false;
    const int fd = child->stdoutFd();
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, int(left));
        if (n < 0 && errno == EINTR) continue;
        // A poll timeout also comes back here; the next pass finds no time left and ends the loop.
        if (n <= 0) continue;
        char buf[16384];
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) break;  // the child closed its output
        // A module that floods its output is cut at 1 MiB; the scan line is
        // the last thing it prints, so the tail is what is kept.
        output.append(buf, size_t(got));
        // Cutting to half the limit keeps the costly erase rare: at 1050000 bytes the first 525712
        // go and 524288 stay.
        if (output.size() > (1u << 20)) output.erase(0, output.size() - (1u << 19));
    }
    int code = -1;
    if (timedOut) {
        child->kill();
        return failure(path, "الإضافة لم تستجب أثناء الفحص");
    }
    // Closing the output does not mean the child has exited. One that lingers for two more seconds
    // is killed and counts as stopped, unless it printed a result.
    if (!child->wait(2000, &code)) {
        child->kill();
        code = 1;
    }
    Json result = parseScanOutput(output);
    // A readable result wins over the exit code, so a module that crashes while unloading, after
    // its line was printed, still counts.
    if (result.isObject()) return result;
    return failure(path, code != 0 ? "توقفت الإضافة أثناء الفحص" : "رد غير مفهوم من الفحص");
}

void addScanResult(const std::string& path, const Json& result, Json& plugins, Json& errors) {
    // A good result without a "plugins" array adds nothing to either list.
    if (truthy(result.get("ok"))) {
        if (!result.get("plugins").isArray()) return;
        for (const Json& cls : result.get("plugins").items()) {
            Json entry = cls.isObject() ? cls : Json::object();
            // The path is set here from the caller's value, replacing any in the entry; an item
            // that is no object becomes an entry with the path alone.
            entry.set("path", path);
            plugins.push(std::move(entry));
        }
    } else {
        const Json& e = result.get("error");
        errors.push(Json::object().set("path", path).set("error", e.isString() ? e.str() : std::string()));
    }
}

int scanModule(const std::string& path) {
    using namespace Steinberg;
    // Below the engine's priority: a scan never competes with the mixer.
    setpriority(PRIO_PROCESS, 0, 10);
    auto print = [](const Json& line) {
        std::string text = line.dump() + "\n";
        fwrite(text.data(), 1, text.size(), stdout);
        // A pipe is fully buffered, so without the flush the line would be lost if the module
        // crashed during its unload.
        fflush(stdout);
    };
    if (!isAcceptableModulePath(path)) {
        print(failure(path, "not an absolute path to a bundle or file"));
        return 1;
    }
    // The host application of this one-module process: made first, so it
    // outlives the module.
    vsthost::MivoraHost application;
    // Module code runs from here on with no fault guard: a crash ends this process, and
    // runScanChild then finds no line to read.
    Result<std::shared_ptr<VstModule>> loaded = VstModule::create(path);
    if (!loaded) {
        const std::string& why = loaded.failure().reason;
        print(failure(path, why.empty() ? "تعذر تحميل الملف" : why));
        return 1;
    }
    const std::shared_ptr<VstModule>& module = *loaded;
    IPluginFactory* factory = module->factory();
    // The host context is handed over before any class is asked about; a factory without the third
    // interface goes without it.
    if (FUnknownPtr<IPluginFactory3> f3(factory); f3) f3->setHostContext(&application);
    PFactoryInfo finfo;
    std::string factoryVendor;
    // The fixed-size field may lack a terminating zero, so the read is bounded by its size.
    if (factory->getFactoryInfo(&finfo) == kResultOk) factoryVendor.assign(finfo.vendor, strnlen(finfo.vendor, sizeof finfo.vendor));
    // Declared after loaded, so its reference is released first, while the module's code is still
    // mapped.
    FUnknownPtr<IPluginFactory2> f2(factory);
    Json list = Json::array();
    for (int32 i = 0, n = factory->countClasses(); i < n; ++i) {
        PClassInfo2 info{};
        if (f2) {
            if (f2->getClassInfo2(i, &info) != kResultOk) continue;
        } else {
            PClassInfo basic;
            if (factory->getClassInfo(i, &basic) != kResultOk) continue;
            // The basic record has no subcategories, vendor or version. Left empty, they let the
            // class pass the instrument test below and take the factory's vendor.
            info = PClassInfo2(basic.cid, basic.cardinality, basic.category, basic.name, 0, "", "", "", "");
        }
        auto text = [](const char* s, size_t max) { return std::string(s, strnlen(s, max)); };
        if (text(info.category, sizeof info.category) != kVstAudioEffectClass) continue;
        const std::string sub = text(info.subCategories, sizeof info.subCategories);
        // Skips pure instruments: "Instrument|Synth" goes, while "Fx|Instrument", "Fx|Delay" and
        // an empty text stay.
        if (sub.find("Instrument") != std::string::npos && sub.find("Fx") == std::string::npos) continue;
        std::string vendor = text(info.vendor, sizeof info.vendor);
        if (vendor.empty()) vendor = factoryVendor;
        list.push(Json::object()
                      .set("cid", vsthost::cidText(info.cid))
                      .set("name", text(info.name, sizeof info.name))
                      .set("vendor", vendor)
                      .set("version", text(info.version, sizeof info.version))
                      .set("sub", sub));
    }
    // Printed while the module is still loaded, so the result is out before its exit code runs.
    print(Json::object().set("path", path).set("ok", true).set("module", module->name()).set("plugins", std::move(list)));
    return 0;
}

}  // namespace vst
