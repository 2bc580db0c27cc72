// The virtual devices' shared blocks: what the mixer thread pays per block
// of program sound, and what one camera picture costs each side (the
// engine's write into a slot, the reader's checked copy out of it).
#include "libs/protocol/vaudio_shm.h"
#include "libs/protocol/vcam_shm.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

void BM_VaudioWriteBlock(benchmark::State& state) {
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[kVaudioShmSize]());
    auto* h = reinterpret_cast<VaudioShmHeader*>(bytes.get());
    std::vector<float> block(2 * 480, 0.25f);
    int64_t p = 0;
    for (auto _ : state) {
        writeVaudioBlock(h, block.data(), 480, p);
        p += 480;
    }
}
BENCHMARK(BM_VaudioWriteBlock);

void BM_VcamPicture(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0));
    const int ht = static_cast<int>(state.range(1));
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[kVcamShmSize]());
    auto* h = reinterpret_cast<VcamShmHeader*>(bytes.get());
    h->magic = kVcamMagic;
    h->version = kVcamVersion;
    const std::vector<uint8_t> picture(static_cast<size_t>(w) * ht * 3 / 2, 0x80);
    std::vector<uint8_t> out;
    int64_t n = 0;
    for (auto _ : state) {
        ++n;
        std::memcpy(vcamBeginSlot(h, n, w, ht), picture.data(), picture.size());
        vcamCommitSlot(h, n, 1000);
        VcamFrameInfo info;
        benchmark::DoNotOptimize(readVcamFrame(h, kVcamShmSize, 1000, n - 1, out, &info));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(picture.size()) * 2);
}
BENCHMARK(BM_VcamPicture)->Args({1280, 720})->Args({1920, 1080});

}  // namespace
