// A stand-in for the NVIDIA driver libraries (this machine has no NVIDIA
// GPU): exports the NVENC and CUDA entry points the engine's loader looks
// up, with results the tests choose through fakeNvencSet (or, for a whole
// engine, MIVORA_FAKE_NVENC_MAX_VERSION). Built twice: with FAKE_CUDA_ONLY it
// lacks the NVENC entry points.
#include <ffnvcodec/dynlink_cuda.h>
#include <ffnvcodec/nvEncodeAPI.h>

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<uint32_t> maxVersion{(NVENCAPI_MAJOR_VERSION << 4) | NVENCAPI_MINOR_VERSION};
std::atomic<int> versionStatus{NV_ENC_SUCCESS};
std::atomic<int> createStatus{NV_ENC_SUCCESS};
std::atomic<int> createCalls{0};

// CUDA's "no CUDA-capable device" (100); the stripped header leaves it out.
constexpr CUresult kNoDevice = static_cast<CUresult>(100);

#ifndef FAKE_CUDA_ONLY
// Answers like a driver that finds no encoder on the device.
NVENCSTATUS NVENCAPI fakeOpenSession(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS*, void**) {
    return NV_ENC_ERR_NO_ENCODE_DEVICE;
}
NVENCSTATUS NVENCAPI fakeDestroyEncoder(void*) { return NV_ENC_SUCCESS; }
#endif

// Inside the engine the tests cannot call fakeNvencSet: the version comes
// from the environment there.
__attribute__((constructor)) void readEnvironment() {
    if (const char* v = std::getenv("MIVORA_FAKE_NVENC_MAX_VERSION")) maxVersion = static_cast<uint32_t>(std::atoi(v));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void fakeNvencSet(uint32_t version, int versionResult, int createResult) {
    maxVersion = version;
    versionStatus = versionResult;
    createStatus = createResult;
}

__attribute__((visibility("default"))) int fakeNvencCreateCalls() { return createCalls.load(); }

#ifndef FAKE_CUDA_ONLY
__attribute__((visibility("default"))) NVENCSTATUS NVENCAPI NvEncodeAPIGetMaxSupportedVersion(uint32_t* version) {
    *version = maxVersion.load();
    return static_cast<NVENCSTATUS>(versionStatus.load());
}

__attribute__((visibility("default"))) NVENCSTATUS NVENCAPI NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST* list) {
    createCalls.fetch_add(1);
    if (!list || list->version != NV_ENCODE_API_FUNCTION_LIST_VER) return NV_ENC_ERR_INVALID_VERSION;
    if (createStatus.load() != NV_ENC_SUCCESS) return static_cast<NVENCSTATUS>(createStatus.load());
    list->nvEncOpenEncodeSessionEx = fakeOpenSession;
    list->nvEncDestroyEncoder = fakeDestroyEncoder;
    return NV_ENC_SUCCESS;
}
#endif

__attribute__((visibility("default"))) CUresult CUDAAPI cuInit(unsigned int) { return kNoDevice; }
__attribute__((visibility("default"))) CUresult CUDAAPI cuDeviceGet(CUdevice*, int) { return kNoDevice; }
__attribute__((visibility("default"))) CUresult CUDAAPI cuCtxCreate_v2(CUcontext*, unsigned int, CUdevice) {
    return kNoDevice;
}
__attribute__((visibility("default"))) CUresult CUDAAPI cuCtxDestroy_v2(CUcontext) { return CUDA_SUCCESS; }

}  // extern "C"
