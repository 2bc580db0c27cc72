// A loaded VST 3 module: a ".vst3" bundle (its Linux binary under
// Contents/<arch>-linux/) or a single shared-object file, opened with its
// entry functions and its plug-in factory; and the cache that shares one
// loaded module between the instances of one path.
#pragma once

#include "libs/common/failure.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Steinberg {
class IPluginFactory;
}

class VstModule {
public:
    // Loads the module; a failure's reason is English (no user text: the
    // caller words it). The module code runs (its ModuleEntry): call under a
    // fault guard.
    static Result<std::shared_ptr<VstModule>> create(const std::string& path);
    ~VstModule();  // releases the factory, ModuleExit, unloads
    VstModule(const VstModule&) = delete;
    VstModule& operator=(const VstModule&) = delete;

    Steinberg::IPluginFactory* factory() const { return factory_; }
    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }

private:
    VstModule() = default;
    void* handle_ = nullptr;
    bool entered_ = false;
    Steinberg::IPluginFactory* factory_ = nullptr;
    std::string path_, name_;
};

// The modules a host has loaded, by path, held weakly: a module is unloaded
// once its last instance lets go.
class VstModuleCache {
public:
    // Plug-in thread (the only one that loads, so two loads of one path
    // never race): the loaded module of the path, else a new load.
    Result<std::shared_ptr<VstModule>> load(const std::string& path);

private:
    // mutex guards modules_ (a leaf lock; never held while a module loads).
    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<VstModule>> modules_;
};

// The shared object to open for a module path: the bundle's binary, or the
// path itself for a file.
Result<std::string> vstBinaryPath(const std::string& modulePath);

// A module path that may be handed to the loader: absolute, no control
// bytes, naming an existing folder or regular file.
bool isAcceptableModulePath(const std::string& path);
