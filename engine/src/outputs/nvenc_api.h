// Run-time loading of the NVIDIA encoder (NVENC) and of the CUDA driver a
// Linux encode session is opened on. Nothing is linked against the NVIDIA
// libraries: a machine without them runs the engine and encodes with ffmpeg.
#pragma once

#include <ffnvcodec/dynlink_cuda.h>
#include <ffnvcodec/nvEncodeAPI.h>

#include <memory>
#include <mutex>
#include <string>

// The CUDA driver calls a session needs: a context on the first device,
// made current around the encoder calls of whichever thread makes them.
struct CudaFunctions {
    tcuInit* cuInit = nullptr;
    tcuDeviceGet* cuDeviceGet = nullptr;
    tcuCtxCreate_v2* cuCtxCreate = nullptr;
    tcuCtxDestroy_v2* cuCtxDestroy = nullptr;
    tcuCtxPushCurrent_v2* cuCtxPushCurrent = nullptr;
    tcuCtxPopCurrent_v2* cuCtxPopCurrent = nullptr;
};

// One loaded driver; unloads its libraries when destroyed. Immutable once
// made, so any thread may read it.
struct NvencApi {
    NvencApi() = default;
    NvencApi(const NvencApi&) = delete;
    NvencApi& operator=(const NvencApi&) = delete;
    ~NvencApi();

    void* module = nullptr;      // libnvidia-encode.so.1 (null when not loaded)
    void* cudaModule = nullptr;  // libcuda.so.1 (null when not loaded)
    NV_ENCODE_API_FUNCTION_LIST functions{};
    CudaFunctions cuda;
    std::string error;  // why the load failed (English, for the log); empty when loaded
    bool loaded = false;
};

struct NvencLibraries {
    std::string encode = "libnvidia-encode.so.1";
    std::string cuda = "libcuda.so.1";
};

// Loads both libraries and checks the driver, every time it is called.
std::unique_ptr<NvencApi> openNvencApi(const NvencLibraries& libraries);

// Loads at most once, whichever thread asks first; the outcome (loaded or
// failed) is final for the object's lifetime.
class NvencLoader {
public:
    explicit NvencLoader(NvencLibraries libraries) : libraries_(std::move(libraries)) {}
    const NvencApi& get();  // any thread

private:
    std::once_flag once_;
    NvencLibraries libraries_;
    std::unique_ptr<NvencApi> api_;  // written once under once_
};

// The process's driver. In test mode MIVORA_NVENC_LIBRARY and
// MIVORA_CUDA_LIBRARY (absolute paths) replace the NVIDIA libraries, so the
// tests can load a fake driver.
const NvencApi& loadNvenc();
NvencLibraries nvencLibraries();
