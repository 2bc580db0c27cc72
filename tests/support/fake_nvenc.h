// The tests' handle on the fake NVIDIA driver library (tests/fakes): its
// controls, and an NVENC table loaded from it. The loader's dlopen of the same
// path shares the library's state, so what is set here is what it sees.
#pragma once

#include "outputs/nvenc_api.h"

#include <dlfcn.h>
#include <memory>
#include <string>

struct FakeNvenc {
    FakeNvenc() {
        handle = dlopen(MIVORA_FAKE_NVENC_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!handle) return;
        set = reinterpret_cast<void (*)(uint32_t, int, int)>(dlsym(handle, "fakeNvencSet"));
        fail = reinterpret_cast<void (*)(const char*, int, int)>(dlsym(handle, "fakeNvencFail"));
        clearFailures = reinterpret_cast<void (*)()>(dlsym(handle, "fakeNvencClearFailures"));
        pause = reinterpret_cast<void (*)(int)>(dlsym(handle, "fakeNvencPause"));
        valueOf = reinterpret_cast<int64_t (*)(const char*)>(dlsym(handle, "fakeNvencValue"));
        createCalls = reinterpret_cast<int (*)()>(dlsym(handle, "fakeNvencCreateCalls"));
        if (set) set((NVENCAPI_MAJOR_VERSION << 4) | NVENCAPI_MINOR_VERSION, 0, 0);
        if (clearFailures) clearFailures();
        if (pause) pause(0);
    }
    ~FakeNvenc() {
        if (clearFailures) clearFailures();
        if (pause) pause(0);
        if (handle) dlclose(handle);
    }
    FakeNvenc(const FakeNvenc&) = delete;
    FakeNvenc& operator=(const FakeNvenc&) = delete;

    bool ok() const { return handle && set && fail && clearFailures && pause && valueOf && createCalls; }
    int64_t value(const char* key) const { return valueOf(key); }
    static NvencLibraries libraries() { return {MIVORA_FAKE_NVENC_PATH, MIVORA_FAKE_NVENC_PATH}; }
    // A fresh load of the fake (not the process's loadNvenc).
    static std::unique_ptr<NvencApi> load() { return openNvencApi(libraries()); }

    void* handle = nullptr;
    void (*set)(uint32_t, int, int) = nullptr;
    void (*fail)(const char*, int, int) = nullptr;
    void (*clearFailures)() = nullptr;
    void (*pause)(int) = nullptr;
    int64_t (*valueOf)(const char*) = nullptr;
    int (*createCalls)() = nullptr;
};
