// libFuzzer target: the text the page media cache takes from outside: a
// page's Range header, a server's response header lines (Content-Length,
// Content-Range), addresses, and the .meta files of the cache folder.
//
// Byte 0 picks the parser; the rest is its input. Every accepted value
// obeys the parser's promise (a range's first byte is not negative, a
// Content-Range has first <= last < total, a .meta written back reads the
// same); nothing crashes.
#include "libs/mediacache/media_cache.h"
#include "libs/net/http_client.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "media_headers_fuzz: %s\n", what);
    std::abort();
}

bool hasLineBreak(std::string_view text) { return text.find('\n') != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
    case 0:
        if (const auto range = parseRangeHeader(text)) {
            if (range->first < 0 || (range->last && *range->last < 0)) fail("negative range");
            if (text.find_first_of(" ,+") != std::string_view::npos) fail("range with blanks, signs or a list");
        }
        break;
    case 1:
        if (const auto range = parseContentRange(text)) {
            if (range->first < 0 || range->first > range->last || range->last >= range->total) fail("bad Content-Range");
        }
        if (const auto length = parseContentLength(text)) {
            if (*length < 0) fail("negative Content-Length");
        }
        break;
    case 2:
        if (const auto header = parseHeaderLine(text)) {
            if (header->first.empty() || header->second.find_first_of("\r\n") != std::string::npos) fail("bad header");
        }
        break;
    case 3:
        if (isHttpUrl(text) && text.find("://") == std::string_view::npos) fail("address without a scheme");
        (void)mediaCacheKey(text);
        break;
    default:
        if (const auto meta = parseMetaText(text)) {
            if (meta->dataName.find_first_of("/\\") != std::string::npos) fail("data name leaves the folder");
            if (hasLineBreak(meta->dataName) || hasLineBreak(meta->contentType) || hasLineBreak(meta->etag) ||
                hasLineBreak(meta->allowOrigin)) {
                fail("line break inside a .meta field");
            }
            const auto again = parseMetaText(formatMetaText(*meta));
            if (!again || again->dataName != meta->dataName || again->size != meta->size ||
                again->contentType != meta->contentType || again->etag != meta->etag ||
                again->allowOrigin != meta->allowOrigin) {
                fail(".meta does not read back");
            }
        }
        break;
    }
    return 0;
}
