// libFuzzer target: H.264 sequence parameter sets as a phone sends them,
// rewritten for decoding without reordering.
//
// The rewrite never reads outside the bytes it was given, ends on every
// input, and what it writes is a well-formed set: the same header byte, no
// start code inside, and a second rewrite finds nothing left to change.
#include "libs/media/sps_rewrite.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "sps_rewrite_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out;
    std::string description;
    if (!rewriteSps(data, size, out, description)) return 0;
    if (out.empty() || out[0] != data[0]) fail("header byte changed");
    if (description.empty()) fail("no description");
    for (size_t i = 1; i + 2 < out.size(); ++i)
        if (out[i] == 0 && out[i + 1] == 0 && out[i + 2] <= 2) fail("start code or unescaped zeros in the output");
    std::vector<uint8_t> again;
    std::string second;
    if (rewriteSps(out.data(), out.size(), again, second)) fail("the rewritten set is rewritten again");
    return 0;
}
