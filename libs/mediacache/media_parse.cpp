// Parsers of the text the cache reads from outside: Range headers from
// pages and .meta files from its folder.
#include "libs/mediacache/media_cache.h"

#include "libs/common/text.h"

#include <openssl/evp.h>

#include <charconv>
#include <cstdio>

std::string mediaCacheKey(std::string_view url) {
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int digestLength = 0;
    if (EVP_Digest(url.data(), url.size(), digest, &digestLength, EVP_sha256(), nullptr) != 1 || digestLength < 20) {
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key;
    key.reserve(40);
    for (int i = 0; i < 20; ++i) {
        key.push_back(kHex[digest[i] >> 4]);
        key.push_back(kHex[digest[i] & 15]);
    }
    return key;
}

namespace {

// Line 2 of a .meta: leading blanks and a sign allowed, reading stops at the
// first other character, 0 without digits; out of range reads as 0 (no
// file has such a length, so the entry is dropped).
int64_t leadingNumber(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)end;
    if (error != std::errc()) return 0;
    return negative ? -value : value;
}

}  // namespace

std::optional<ByteRangeRequest> parseRangeHeader(std::string_view value) {
    constexpr std::string_view kPrefix = "bytes=";
    if (value.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    value.remove_prefix(kPrefix.size());
    const size_t dash = value.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto first = parseDecimal(value.substr(0, dash));
    if (!first) return std::nullopt;  // also refuses suffix ranges, signs and blanks
    ByteRangeRequest range{*first, std::nullopt};
    const std::string_view tail = value.substr(dash + 1);
    if (!tail.empty()) {
        const auto last = parseDecimal(tail);
        if (!last) return std::nullopt;  // lists, blanks, a second dash
        range.last = *last;
    }
    return range;
}

std::optional<MediaMeta> parseMetaText(std::string_view text) {
    std::string_view lines[5];
    int count = 0;
    while (count < 5 && !text.empty()) {
        const size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            // The last line of a file without a final LF still reads.
            lines[count++] = text;
            text = {};
        } else {
            lines[count++] = text.substr(0, end);
            text.remove_prefix(end + 1);
        }
    }
    if (count < 3) return std::nullopt;
    MediaMeta meta;
    const std::string_view first = lines[0];
    const size_t slash = first.find_last_of("/\\");
    meta.dataName = std::string(slash == std::string_view::npos ? first : first.substr(slash + 1));
    meta.size = leadingNumber(lines[1]);
    meta.contentType = std::string(lines[2]);
    meta.etag = std::string(lines[3]);
    meta.allowOrigin = std::string(lines[4]);
    return meta;
}

std::string formatMetaText(const MediaMeta& meta) {
    std::string text;
    text += meta.dataName;
    text += '\n';
    text += std::to_string(meta.size);
    text += '\n';
    text += meta.contentType;
    text += '\n';
    text += meta.etag;
    text += '\n';
    text += meta.allowOrigin;
    text += '\n';
    return text;
}
