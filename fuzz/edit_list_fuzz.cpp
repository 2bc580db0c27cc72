// libFuzzer target: MP4/MOV box trees (the edit lists of a media file the
// user picked) read from arbitrary bytes.
//
// The walk never reads outside the bytes it was given (every read is
// checked here), ends on every input, and its offsets are finite.
#include "libs/media/edit_list.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "edit_list_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t reads = 0;
    EditListOffsets r = readEditListFrom(
        [&](uint64_t off, void* buf, size_t n) {
            if (++reads > 1000000) fail("the walk does not end");
            if (off > size || size - off < n) return false;
            std::memcpy(buf, data + off, n);
            return true;
        },
        size);
    if (!std::isfinite(r.pictureOffset) || !std::isfinite(r.soundOffset)) fail("offset not finite");
    if ((!r.pictureFound && r.pictureOffset != 0) || (!r.soundFound && r.soundOffset != 0)) fail("offset without a flag");
    return 0;
}
