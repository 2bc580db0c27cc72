// libFuzzer target: what a page or its browser sends the engine. The first
// byte picks the reader: page messages (video timing, video end, media
// addresses and the page origin sent with them) or a screencast picture
// (PNG).
//
// Timing reports are accepted only with a finite period strictly between 5
// and 200 ms and finite times; media addresses are at most 40, each an
// http(s) line of at most 2000 bytes; a decoded picture's buffer matches
// its size, which is at most 8192 on a side.
#include "browser/page_picture.h"
#include "browser/page_text.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "page_message_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t which = data[0] % 4;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (which) {
    case 0:
        if (auto t = parseVideoTiming(text)) {
            if (!(t->periodMs > 5 && t->periodMs < 200)) fail("period out of range");
            if (!std::isfinite(t->displayMs) || !std::isfinite(t->pageNowMs)) fail("time not finite");
        }
        break;
    case 1:
        parseVideoEnd(text);
        break;
    case 2: {
        auto local = [](const std::string& host) { return host.find('1') != std::string::npos; };
        for (bool pageLocal : {false, true}) {
            auto list = mediaAddresses(text, pageLocal, local);
            if (list.size() > 40) fail("more than 40 addresses");
            for (const auto& a : list) {
                if (a.size() > 2000) fail("address over 2000 bytes");
                if (a.rfind("http://", 0) != 0 && a.rfind("https://", 0) != 0) fail("address not http(s)");
                if (!pageLocal && local(*addressHost(a))) fail("local address from a public page");
            }
        }
        // The page address a media request's origin is made of.
        const std::string origin = pageOrigin(std::string(text));
        if (!origin.empty()) {
            const size_t scheme = origin.find("://");
            if (scheme == std::string::npos || scheme == 0) fail("origin without a scheme");
            if (origin.find_first_of("/?#@", scheme + 3) != std::string::npos) fail("origin beyond its authority");
        }
        break;
    }
    default: {
        PagePicture picture;
        if (decodePagePng(text, picture)) {
            if (picture.width < 1 || picture.height < 1 || picture.width > 8192 || picture.height > 8192)
                fail("picture size out of range");
            if (picture.pixels.size() != size_t(picture.width) * picture.height * 4) fail("buffer size wrong");
        }
        break;
    }
    }
    return 0;
}
