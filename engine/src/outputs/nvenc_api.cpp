/*
 * Loads the NVENC and CUDA libraries at run time and collects their entry points in one NvencApi.
 * The steps run in order, encoder library first, and the first that fails ends the load with its
 * reason in error. loadNvenc keeps one loader for the process, so later callers get the first
 * outcome again. Callers must check loaded before they call through the tables.
 */
#include "outputs/nvenc_api.h"

#include "core/test_mode.h"

#include <cstdlib>
#include <dlfcn.h>

namespace {

// NvEncodeAPIGetMaxSupportedVersion reports (major << 4) | minor. A driver
// accepts every API version up to its maximum, so it must reach the version
// of the header the structures are laid out by (11.1 here).
constexpr uint32_t kNeededVersion = (NVENCAPI_MAJOR_VERSION << 4) | NVENCAPI_MINOR_VERSION;

using GetMaxVersionFn = NVENCSTATUS NVENCAPI(uint32_t*);
using CreateInstanceFn = NVENCSTATUS NVENCAPI(NV_ENCODE_API_FUNCTION_LIST*);

// Null when the library lacks the name. Nothing checks Fn against the real function, so it must
// match the library's signature.
template <typename Fn>
Fn* symbol(void* module, const char* name) {
    return reinterpret_cast<Fn*>(dlsym(module, name));
}

// A relative path counts as unset, so the default library name stays.
std::string envPath(const char* name) {
    const char* value = std::getenv(name);
    if (!value || value[0] != '/') return {};
    return value;
}

}  // namespace

// Also runs after a load that stopped halfway, hence the null checks.
NvencApi::~NvencApi() {
    if (cudaModule) dlclose(cudaModule);
    if (module) dlclose(module);
}

std::unique_ptr<NvencApi> openNvencApi(const NvencLibraries& libraries) {
    auto api = std::make_unique<NvencApi>();
    // A refused driver keeps no table: nobody may call into it.
    auto fail = [&](std::string text) {
        api->error = std::move(text);
        api->functions = NV_ENCODE_API_FUNCTION_LIST{};
        api->cuda = CudaFunctions{};
        // api is captured, not local to the lambda, so it needs the explicit move. It is null
        // afterwards: the result of fail must be returned at once.
        return std::move(api);
    };
    api->module = dlopen(libraries.encode.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!api->module) return fail(libraries.encode + " not found (no NVIDIA driver)");
    auto* getMaxVersion = symbol<GetMaxVersionFn>(api->module, "NvEncodeAPIGetMaxSupportedVersion");
    auto* createInstance = symbol<CreateInstanceFn>(api->module, "NvEncodeAPICreateInstance");
    if (!getMaxVersion || !createInstance) return fail("NVENC entry points missing");
    uint32_t version = 0;
    if (getMaxVersion(&version) != NV_ENC_SUCCESS) return fail("NVENC version query failed");
    // For 11.1 the needed value is 11 * 16 + 1 = 177: a driver reporting 176 (11.0) is refused,
    // 192 (12.0) passes.
    if (version < kNeededVersion)
        return fail("driver supports NVENC API " + std::to_string(version >> 4) + "." + std::to_string(version & 0xF) +
                    ", needs " + std::to_string(NVENCAPI_MAJOR_VERSION) + "." +
                    std::to_string(NVENCAPI_MINOR_VERSION) + " (update the NVIDIA driver)");
    api->functions.version = NV_ENCODE_API_FUNCTION_LIST_VER;
    if (createInstance(&api->functions) != NV_ENC_SUCCESS) return fail("NvEncodeAPICreateInstance failed");

    // A Linux session runs on a CUDA context (there is no Direct3D device).
    api->cudaModule = dlopen(libraries.cuda.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!api->cudaModule) return fail(libraries.cuda + " not found (no NVIDIA driver)");
    CudaFunctions& cu = api->cuda;
    cu.cuInit = symbol<tcuInit>(api->cudaModule, "cuInit");
    cu.cuDeviceGet = symbol<tcuDeviceGet>(api->cudaModule, "cuDeviceGet");
    // CUDA's own header maps the plain names to these by macro, but dlsym needs the exported name,
    // so _v2 is spelled out.
    cu.cuCtxCreate = symbol<tcuCtxCreate_v2>(api->cudaModule, "cuCtxCreate_v2");
    cu.cuCtxDestroy = symbol<tcuCtxDestroy_v2>(api->cudaModule, "cuCtxDestroy_v2");
    cu.cuCtxPushCurrent = symbol<tcuCtxPushCurrent_v2>(api->cudaModule, "cuCtxPushCurrent_v2");
    cu.cuCtxPopCurrent = symbol<tcuCtxPopCurrent_v2>(api->cudaModule, "cuCtxPopCurrent_v2");
    if (!cu.cuInit || !cu.cuDeviceGet || !cu.cuCtxCreate || !cu.cuCtxDestroy || !cu.cuCtxPushCurrent ||
        !cu.cuCtxPopCurrent)
        return fail("CUDA entry points missing");
    api->loaded = true;
    return api;
}

const NvencApi& NvencLoader::get() {
    // A failed load returns normally, so it uses up the flag too and is not retried. Threads that
    // come meanwhile wait here.
    std::call_once(once_, [this] { api_ = openNvencApi(libraries_); });
    return *api_;
}

NvencLibraries nvencLibraries() {
    NvencLibraries libraries;
    if (!engineTestMode()) return libraries;
    if (std::string p = envPath("MIVORA_NVENC_LIBRARY"); !p.empty()) libraries.encode = p;
    if (std::string p = envPath("MIVORA_CUDA_LIBRARY"); !p.empty()) libraries.cuda = p;
    return libraries;
}

const NvencApi& loadNvenc() {
    // Never destroyed: encode threads may still hold the function list while
    // the process exits.
    static NvencLoader* loader = new NvencLoader(nvencLibraries());
    return loader->get();
}
