/*
 * Turns a module path into a loaded plug-in module: vstBinaryPath finds the shared object,
 * VstModule::create opens it, runs its entry function and takes the factory, and
 * VstModuleCache::load keeps a weak reference so that later calls share the same object. While
 * loading, create fills the members in the order they are gained, and the destructor gives back
 * just those that were set. An early return from create therefore needs no clean-up of its own.
 */
#include "vst/vst_module.h"

#include <pluginterfaces/base/ipluginbase.h>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/utsname.h>

namespace {

std::string archFolder() {
#if defined(__x86_64__)
    return "x86_64-linux";
#elif defined(__aarch64__)
    return "aarch64-linux";
#elif defined(__i386__)
    return "i386-linux";
#else
    struct utsname u;
    return uname(&u) == 0 ? std::string(u.machine) + "-linux" : std::string("unknown-linux");
#endif
}

// Trailing slashes go first, so "/opt/Synth.vst3/" gives "Synth.vst3" and not an empty name.
std::string baseName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// A dot in front belongs to the name: "Synth.vst3" gives "Synth", while ".vst3" stays whole.
std::string stem(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

bool isAcceptableModulePath(const std::string& path) {
    if (path.empty() || path[0] != '/' || path.size() > 4096) return false;
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f) return false;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) || S_ISREG(st.st_mode);
}

Result<std::string> vstBinaryPath(const std::string& modulePath) {
    struct stat st;
    if (stat(modulePath.c_str(), &st) != 0) return Failure{"module not found", ""};
    if (S_ISREG(st.st_mode)) return modulePath;
    if (!S_ISDIR(st.st_mode)) return Failure{"not a bundle or a file", ""};
    std::string folder = modulePath;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // For "/opt/Synth.vst3/" on x86-64 the first try is
    // "/opt/Synth.vst3/Contents/x86_64-linux/Synth.so".
    folder += "/Contents/" + archFolder();
    std::string want = folder + "/" + stem(baseName(modulePath)) + ".so";
    if (stat(want.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return want;
    // A bundle whose binary is named otherwise: its only shared object.
    std::string found;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            // The length test leaves out a file called just ".so"; the first match in directory
            // order is taken.
            if (n.size() > 3 && n.compare(n.size() - 3, 3, ".so") == 0) {
                found = folder + "/" + n;
                break;
            }
        }
        closedir(d);
    }
    if (found.empty()) return Failure{"no binary for " + archFolder() + " in the bundle", ""};
    return found;
}

Result<std::shared_ptr<VstModule>> VstModule::create(const std::string& path) {
    Result<std::string> binary = vstBinaryPath(path);
    if (!binary) return binary.failure();
    std::shared_ptr<VstModule> m(new VstModule());
    m->path_ = path;
    m->name_ = stem(baseName(path));
    // Local symbols: two plug-ins built from the same SDK sources must not
    // bind to each other's copies.
    m->handle_ = dlopen(binary->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m->handle_) {
        const char* e = dlerror();
        return Failure{e ? e : "dlopen failed", ""};
    }
    using EntryFn = bool (*)(void*);
    using FactoryFn = Steinberg::IPluginFactory* (*)();
    // ModuleEntry may be absent and the load still goes on; GetPluginFactory is required, and its
    // presence is checked before ModuleEntry runs.
    auto entry = reinterpret_cast<EntryFn>(dlsym(m->handle_, "ModuleEntry"));
    auto getFactory = reinterpret_cast<FactoryFn>(dlsym(m->handle_, "GetPluginFactory"));
    if (!getFactory) return Failure{"the module has no GetPluginFactory", ""};
    if (entry) {
        if (!entry(m->handle_)) return Failure{"ModuleEntry failed", ""};
        // Set after a successful entry, so the destructor calls ModuleExit just for a module whose
        // ModuleEntry returned true.
        m->entered_ = true;
    }
    m->factory_ = getFactory();
    if (!m->factory_) return Failure{"GetPluginFactory returned nothing", ""};
    return m;
}

VstModule::~VstModule() {
    // The factory's code lives in the module, so it is released before ModuleExit and dlclose;
    // after the unload that call would land in unmapped memory.
    if (factory_) factory_->release();
    if (handle_) {
        if (entered_) {
            using ExitFn = bool (*)();
            if (auto exitFn = reinterpret_cast<ExitFn>(dlsym(handle_, "ModuleExit"))) exitFn();
        }
        dlclose(handle_);
    }
}

Result<std::shared_ptr<VstModule>> VstModuleCache::load(const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = modules_.find(path);
        if (it != modules_.end())
            if (auto m = it->second.lock()) return m;
    }
    // Loading runs the module's code, which may fault and never return here:
    // no lock is held meanwhile.
    Result<std::shared_ptr<VstModule>> m = VstModule::create(path);
    // A failed load leaves no entry, so the next call tries again; a success replaces an expired
    // reference.
    if (m) {
        std::lock_guard<std::mutex> lock(mutex_);
        modules_[path] = *m;
    }
    return m;
}
