// libFuzzer target: the texts a "vst" filter takes from the UI before a
// plug-in sees them: saved states (base64, read leniently) and class ids.
// Decoding never yields more bytes than the text allows, encoding and
// decoding round-trip, and a class id that parses prints back the same.
#include "libs/common/base64.h"
#include "vst/vst_instance.h"
#include "vst/vst_interfaces.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "vst_state_fuzz: %s\n", what);
    std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string bytes = stateBytes(text);
    if (bytes.size() > size * 3 / 4 + 1) fail("more bytes than the text holds");
    const std::string back = stateBytes(base64Encode(text));
    if (back != text) fail("round trip");

    Steinberg::TUID id;
    if (vsthost::parseCid(text, id)) {
        std::string upper = text;
        for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
        if (vsthost::cidText(id) != upper) fail("class id does not print back");
    }
    return 0;
}
