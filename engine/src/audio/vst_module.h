// A loaded VST 3 module: a ".vst3" bundle (its Linux binary under
// Contents/<arch>-linux/) or a single shared-object file, opened with its
// entry functions and its plug-in factory.
#pragma once

#include <pluginterfaces/base/ipluginbase.h>

#include <memory>
#include <string>

class VstModule {
public:
    // Loads the module; null with an English reason on failure. The module
    // code runs (its ModuleEntry): call under a fault guard.
    static std::shared_ptr<VstModule> create(const std::string& path, std::string* error);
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

// The shared object to open for a module path: the bundle's binary, or the
// path itself for a file. Empty with a reason when there is none.
std::string vstBinaryPath(const std::string& modulePath, std::string* error);

// A module path that may be handed to the loader: absolute, no control
// bytes, naming an existing folder or regular file.
bool isAcceptableModulePath(const std::string& path);
