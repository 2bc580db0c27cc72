// libFuzzer target: the standard error of the media decoder child (ffmpeg's
// messages about a file or a network stream), split into log lines.
//
// Every line is non-empty, at most 400 bytes (plus what masking adds back),
// holds no CR or LF, and never contains the secret.
#include "libs/media/media_decoder_args.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "decoder_lines_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string secret = "s3cret";
    DecoderLineSplitter lines(secret);
    auto check = [&](const std::string& line) {
        if (line.empty()) fail("an empty line");
        if (line.size() > 400) fail("a line over 400 bytes");
        if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos) fail("a line break inside");
        if (line.find(secret) != std::string::npos) fail("the secret leaked");
    };
    // Fed in two pieces, as reads arrive.
    const size_t half = size / 2;
    lines.feed(reinterpret_cast<const char*>(data), half, check);
    lines.feed(reinterpret_cast<const char*>(data) + half, size - half, check);
    lines.finish(check);
    // The live decoder's log: 300 bytes a line, nothing masked.
    DecoderLineSplitter live({}, 300);
    live.feed(reinterpret_cast<const char*>(data), size, [&](const std::string& line) {
        if (line.empty() || line.size() > 300) fail("a live line empty or over 300 bytes");
    });
    return 0;
}
