// libFuzzer target: the reader-side checks of the virtual camera's and the
// virtual microphone's shared blocks, on headers of arbitrary bytes (a
// hostile or stale writer).
//
// Byte 0 picks the layout (bit 0) and whether the mapping is a byte short
// of it (bit 1); the next 4096 bytes are the header; after them, 8 bytes of
// a read position and 2 of a frame count for the microphone's copy. A
// delivered picture is always of a valid size and fits its slot; a copy
// never yields more frames than asked; nothing crashes.
#include "libs/protocol/vaudio_shm.h"
#include "libs/protocol/vcam_shm.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "shm_header_fuzz: %s\n", what);
    std::abort();
}

uint8_t* block() {
    // One zeroed block the size of the larger layout, reused by every run.
    static std::vector<uint8_t> bytes(kVcamShmSize);
    return bytes.data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool camera = (data[0] & 1) == 0;
    const bool short_ = (data[0] & 2) != 0;
    ++data;
    --size;
    uint8_t* b = block();
    std::memset(b, 0, 4096);
    const size_t header = size < 4096 ? size : 4096;
    std::memcpy(b, data, header);
    data += header;
    size -= header;
    const int64_t nowMs = 1'000'000;

    if (camera) {
        const size_t mapped = kVcamShmSize - (short_ ? 1 : 0);
        auto* h = reinterpret_cast<VcamShmHeader*>(b);
        std::vector<uint8_t> out;
        VcamFrameInfo info;
        const VcamReadResult r = readVcamFrame(h, mapped, nowMs, 0, out, &info);
        if (r == VcamReadResult::Delivered) {
            if (short_) fail("a picture from a mapping shorter than the layout");
            if (!vcamSizeValid(info.width, info.height)) fail("a picture of an invalid size");
            if (out.size() != static_cast<size_t>(info.width) * info.height * 3 / 2 || out.size() > kVcamSlotBytes)
                fail("a picture that does not fit its slot");
        }
        vcamRequestValid(readVcamRequest(h), nowMs);
        return 0;
    }

    const size_t mapped = kVaudioShmSize - (short_ ? 1 : 0);
    auto* h = reinterpret_cast<VaudioShmHeader*>(b);
    if (checkVaudioLayout(h, mapped, 10'000'000) == VaudioLayoutCheck::Ok && short_) fail("a short mapping accepted");
    const VaudioWriterView v = readVaudioWriter(h, nowMs);
    if (v.delayMs < 0 || v.delayMs > kVaudioMaxDelayMs) fail("a delay out of range");
    if (v.writePos && (*v.writePos < 0 || *v.writePos > kVaudioMaxPosition)) fail("an unusable write position");
    int64_t t = 0;
    uint16_t n = 480;
    if (size >= 8) std::memcpy(&t, data, 8);
    if (size >= 10) std::memcpy(&n, data + 8, 2);
    n = static_cast<uint16_t>(n % 4801);
    std::vector<float> out(2 * static_cast<size_t>(n < 480 ? 480 : n));
    const int count = copyVaudioFrames(h, t, n, out.data());
    if (count < 0 || count > n) fail("more frames than asked");
    if (std::optional<int64_t> p = vaudioPlayPosition(nowMs * 10000, vaudioField(h->delayMs).load(), v.startQpc,
                                                      vaudioField(h->ticksPerSecond).load()))
        copyVaudioFrames(h, *p, 480, out.data());
    return 0;
}
