// Loading the NVIDIA encoder at run time, against the machine's real (absent)
// driver and against a fake driver library built by the tests (no NVIDIA GPU
// here): the texts of every refusal, the filled function list, and one load
// per loader however many threads ask.
#include "outputs/nvenc_api.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kHeaderVersion = (NVENCAPI_MAJOR_VERSION << 4) | NVENCAPI_MINOR_VERSION;

// The cases about the machine's own driver expect none (no NVIDIA GPU here).
bool nvidiaDriverPresent() {
    void* h = dlopen("libnvidia-encode.so.1", RTLD_NOW | RTLD_LOCAL);
    if (h) dlclose(h);
    return h != nullptr;
}

// The test's own handle on the fake driver: the loader's dlopen of the same
// path shares its state, so the settings made here are what it sees.
class FakeNvencDriver : public ::testing::Test {
protected:
    void SetUp() override {
        handle = dlopen(MIVORA_FAKE_NVENC_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        set = reinterpret_cast<void (*)(uint32_t, int, int)>(dlsym(handle, "fakeNvencSet"));
        createCalls = reinterpret_cast<int (*)()>(dlsym(handle, "fakeNvencCreateCalls"));
        ASSERT_TRUE(set && createCalls);
        set(kHeaderVersion, NV_ENC_SUCCESS, NV_ENC_SUCCESS);
    }
    void TearDown() override {
        if (handle) dlclose(handle);
    }

    static NvencLibraries fake() { return {MIVORA_FAKE_NVENC_PATH, MIVORA_FAKE_NVENC_PATH}; }

    void* handle = nullptr;
    void (*set)(uint32_t, int, int) = nullptr;
    int (*createCalls)() = nullptr;
};

TEST_F(FakeNvencDriver, RefusalsNameTheirCause) {
    struct Case {
        const char* what;
        NvencLibraries libraries;
        uint32_t maxVersion;
        int versionStatus;
        int createStatus;
        std::string error;
    };
    const std::string fakePath = MIVORA_FAKE_NVENC_PATH;
    const Case cases[] = {
        {"this machine's driver", NvencLibraries{}, kHeaderVersion, 0, 0,
         "libnvidia-encode.so.1 not found (no NVIDIA driver)"},
        {"missing library", {"/nonexistent/libnvidia-encode.so.1", fakePath}, kHeaderVersion, 0, 0,
         "/nonexistent/libnvidia-encode.so.1 not found (no NVIDIA driver)"},
        {"no NVENC exports", {MIVORA_FAKE_CUDA_ONLY_PATH, fakePath}, kHeaderVersion, 0, 0,
         "NVENC entry points missing"},
        {"version query fails", fake(), kHeaderVersion, NV_ENC_ERR_GENERIC, 0, "NVENC version query failed"},
        {"one minor below", fake(), 0xB0, 0, 0, "driver supports NVENC API 11.0, needs 11.1 (update the NVIDIA driver)"},
        {"older major, higher minor", fake(), 0xA2, 0, 0,
         "driver supports NVENC API 10.2, needs 11.1 (update the NVIDIA driver)"},
        {"nothing at all", fake(), 0, 0, 0, "driver supports NVENC API 0.0, needs 11.1 (update the NVIDIA driver)"},
        {"instance refused", fake(), kHeaderVersion, 0, NV_ENC_ERR_OUT_OF_MEMORY, "NvEncodeAPICreateInstance failed"},
        {"no CUDA driver", {fakePath, "/nonexistent/libcuda.so.1"}, kHeaderVersion, 0, 0,
         "/nonexistent/libcuda.so.1 not found (no NVIDIA driver)"},
        {"no CUDA exports", {fakePath, "libm.so.6"}, kHeaderVersion, 0, 0, "CUDA entry points missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.libraries.encode == NvencLibraries{}.encode && nvidiaDriverPresent()) continue;
        set(c.maxVersion, c.versionStatus, c.createStatus);
        auto api = openNvencApi(c.libraries);
        EXPECT_FALSE(api->loaded);
        EXPECT_EQ(api->error, c.error);
        // A refused driver leaves no half-filled table behind.
        EXPECT_EQ(api->functions.nvEncOpenEncodeSessionEx, nullptr);
        EXPECT_EQ(api->cuda.cuCtxCreate, nullptr);
    }
}

TEST_F(FakeNvencDriver, AcceptedDriverFillsBothTables) {
    // The header's own version and any newer driver are accepted.
    for (uint32_t version : {kHeaderVersion, 0xC1u, 0xC0u}) {
        SCOPED_TRACE(version);
        set(version, NV_ENC_SUCCESS, NV_ENC_SUCCESS);
        auto api = openNvencApi(fake());
        ASSERT_TRUE(api->loaded) << api->error;
        EXPECT_TRUE(api->error.empty());
        EXPECT_EQ(api->functions.version, static_cast<uint32_t>(NV_ENCODE_API_FUNCTION_LIST_VER));
        // The entries are the fake driver's own functions.
        ASSERT_NE(api->functions.nvEncOpenEncodeSessionEx, nullptr);
        void* encoder = nullptr;
        EXPECT_EQ(api->functions.nvEncOpenEncodeSessionEx(nullptr, &encoder), NV_ENC_ERR_INVALID_PTR);
        ASSERT_TRUE(api->functions.nvEncEncodePicture && api->functions.nvEncLockBitstream);
        ASSERT_TRUE(api->cuda.cuInit && api->cuda.cuDeviceGet && api->cuda.cuCtxCreate && api->cuda.cuCtxDestroy &&
                    api->cuda.cuCtxPushCurrent && api->cuda.cuCtxPopCurrent);
        EXPECT_EQ(api->cuda.cuInit(0), CUDA_SUCCESS);
    }
}

TEST_F(FakeNvencDriver, LoaderLoadsOnceAcrossThreads) {
    NvencLoader loader(fake());
    const int before = createCalls();
    std::vector<const NvencApi*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &loader.get(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(createCalls() - before, 1);
    for (const NvencApi* api : seen) EXPECT_EQ(api, seen[0]);
    EXPECT_TRUE(seen[0]->loaded) << seen[0]->error;
}

TEST_F(FakeNvencDriver, FailedLoadIsFinal) {
    set(0xB0, NV_ENC_SUCCESS, NV_ENC_SUCCESS);
    NvencLoader loader(fake());
    const std::string first = loader.get().error;
    EXPECT_EQ(first, "driver supports NVENC API 11.0, needs 11.1 (update the NVIDIA driver)");
    // A driver that would now pass is not looked at again.
    set(kHeaderVersion, NV_ENC_SUCCESS, NV_ENC_SUCCESS);
    const int before = createCalls();
    EXPECT_FALSE(loader.get().loaded);
    EXPECT_EQ(loader.get().error, first);
    EXPECT_EQ(createCalls(), before);
}

}  // namespace
