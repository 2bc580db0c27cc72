// libFuzzer target: the reader programs' loops (the camera's frame pump and
// the microphone's capture loop) over shared blocks whose header bytes come
// from the input, as a hostile or stale writer could leave them, while the
// clock moves.
//
// Byte 0: bit 0 picks the layout; bits 1-7 how many 40 ms steps the clock
// takes between cycles (plus one). The next 4096 bytes are the header; for
// the camera, the header is rewritten after the pump's own set-up so magic
// and version are the input's too. Every picture the pump delivers has the
// camera's size; every sound buffer has the asked number of frames and only
// finite samples from a ring of finite samples; nothing crashes or hangs.
#include "libs/common/clock.h"
#include "libs/protocol/shm_object.h"
#include "libs/protocol/vaudio_shm.h"
#include "libs/protocol/vcam_shm.h"
#include "vaudio/capture_reader.h"
#include "vcam/frame_pump.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "vdev_readers_fuzz: %s\n", what);
    std::abort();
}

class StepClock final : public Clock {
public:
    int64_t now() override { return ticks; }
    void sleepUntil(int64_t t) override {
        if (t > ticks) ticks = t;
    }
    int64_t ticks = 1'000'000 * 10000LL;
};

struct CheckingSink final : FrameSink {
    bool deliver(const uint8_t* nv12, int w, int h) override {
        if (!nv12 || w != 64 || h != 36) fail("a picture of another size than the camera's");
        return true;
    }
};

std::string name(const char* what) { return "/mivora-fuzz-" + std::string(what) + "-" + std::to_string(getpid()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool camera = (data[0] & 1) == 0;
    const int64_t step = (1 + (data[0] >> 1)) * 40 * 10000LL;
    ++data;
    --size;
    const size_t header = size < 4096 ? size : 4096;
    StepClock clock;

    if (camera) {
        static const std::string mapping = name("vcam"), event = name("vcam-frame");
        ShmMapping::unlink(mapping);
        CheckingSink sink;
        FramePump::Options o;
        o.width = 64;
        o.height = 36;
        o.mappingName = mapping;
        o.eventName = event;
        FramePump pump(clock, sink, o);
        pump.cycle();
        ShmMapping view;
        int err = 0;
        if (!view.open(mapping, kVcamShmSize, &err)) fail("the pump made no block");
        std::memcpy(view.data(), data, header);
        for (int i = 0; i < 8; ++i) {
            clock.ticks += step;
            pump.cycle();
        }
        ShmMapping::unlink(mapping);
        ShmEvent::unlink(event);
        return 0;
    }

    static const std::string mapping = name("vaudio");
    ShmMapping::unlink(mapping);
    ShmMapping view;
    bool existed = false;
    int err = 0;
    if (!view.createOrOpen(mapping, kVaudioShmSize, &existed, &err)) fail("no block");
    std::memcpy(view.data(), data, header);
    // A header that would pass the reader's checks, when the input asks for it.
    auto* h = static_cast<VaudioShmHeader*>(view.data());
    if (header >= 1 && (data[0] & 1)) {
        h->magic = kVaudioMagic;
        h->version = kVaudioVersion;
        h->ticksPerSecond = ticksPerSecond();
    }
    VaudioCapture capture(clock, VaudioCapture::Options{mapping, 480});
    int buffers = 0;
    const auto deliver = [&](const float* s, int n, bool) {
        if (n != 480) fail("a buffer of another size than asked");
        for (int i = 0; i < 2 * n; ++i)
            if (!std::isfinite(s[i])) fail("a sample that is not finite from a ring of zeros");
        if (++buffers > 100000) fail("no end of buffers");
        return true;
    };
    for (int i = 0; i < 8; ++i) {
        h->writerHeartbeat = clock.ticks / 10000;  // keep a hostile writer alive
        capture.cycle(deliver);
        clock.ticks += step;
    }
    ShmMapping::unlink(mapping);
    return 0;
}
