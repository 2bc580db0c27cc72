/*
 * Answers three questions for serving a folder over URLs: which file a URL names, which bytes a
 * range header asks for, and which content type a path gets. The three public functions keep no
 * state and don't call each other, so they can be used in any order. Only the file lookup touches
 * the disk. Bad input to the lookup or the range parser comes back as nullopt, while an unknown
 * extension falls back to a generic binary type.
 */
#include "shell/virtual_hosts.h"

#include "libs/common/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Accepts digits only and must consume the whole text: "12x", a sign, or a value beyond 64 bits
// fails.
bool parseNumber(std::string_view s, uint64_t& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::string> fileForUrl(const std::string& root, std::string_view url) {
    // https://host/path?query#fragment
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    const auto slash = url.find('/', scheme + 3);
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view path = url.substr(slash);
    // npos is the largest size_t, so min picks whichever delimiter comes first, and the whole path
    // stays when neither is present.
    path = path.substr(0, std::min(path.find('?'), path.find('#')));
    std::string decoded;
    for (size_t i = 0; i < path.size(); ++i) {
        // Decodes once, before the checks below, so "%2e%2e" is seen as ".." there. An escape cut
        // short or with non-hex digits rejects the URL.
        if (path[i] == '%' && i + 2 < path.size()) {
            int hi = hexDigitValue(path[i + 1]), lo = hexDigitValue(path[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            decoded.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (path[i] == '%') {
            return std::nullopt;
        } else {
            decoded.push_back(path[i]);
        }
    }
    if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos) return std::nullopt;
    // No component may climb: checked on the text, then on the real path
    // (a link inside the folder may not lead out of it either).
    size_t start = 0;
    // Compares whole components, so a name like "a..b" passes. The <= lets an empty last component
    // end the loop normally.
    while (start <= decoded.size()) {
        size_t end = decoded.find('/', start);
        if (end == std::string::npos) end = decoded.size();
        if (decoded.compare(start, end - start, "..") == 0) return std::nullopt;
        start = end + 1;
    }
    std::error_code ec;
    const fs::path base = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    // relative_path() drops the leading slash; joining an absolute path would discard base.
    // canonical resolves links and fails when the file doesn't exist.
    const fs::path file = fs::canonical(base / fs::path(decoded).relative_path(), ec);
    if (ec) return std::nullopt;
    const std::string b = base.string(), f = file.string();
    // The slash test stops a sibling with the same prefix: for base /srv/ui, /srv/ui-old/a matches
    // the text but has '-' at that position.
    if (f.size() <= b.size() || f.compare(0, b.size(), b) != 0 || f[b.size()] != '/') return std::nullopt;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    return f;
}

std::optional<ByteRange> parseByteRange(std::string_view header, uint64_t size) {
    header = trim(header);
    if (header.substr(0, 6) != "bytes=") return std::nullopt;
    std::string_view range = trim(header.substr(6));
    if (range.find(',') != std::string_view::npos) return std::nullopt;  // one range only
    const auto dash = range.find('-');
    // An empty file has no satisfiable range, and size - 1 below would wrap around.
    if (dash == std::string_view::npos || size == 0) return std::nullopt;
    std::string_view a = trim(range.substr(0, dash)), b = trim(range.substr(dash + 1));
    uint64_t first = 0, last = 0;
    if (a.empty()) {
        uint64_t suffix = 0;
        if (!parseNumber(b, suffix) || suffix == 0) return std::nullopt;
        // With size 1000, "-200" gives 800 to 999; a suffix of 1000 or more gives the whole file.
        first = suffix >= size ? 0 : size - suffix;
        last = size - 1;
    } else {
        if (!parseNumber(a, first) || first >= size) return std::nullopt;
        if (b.empty()) {
            last = size - 1;
        } else {
            if (!parseNumber(b, last) || last < first) return std::nullopt;
            // With size 1000, "900-2000" becomes 900 to 999.
            last = std::min(last, size - 1);
        }
    }
    return ByteRange{first, last};
}

std::string mimeTypeFor(std::string_view path) {
    const auto dot = path.find_last_of('.');
    const auto slash = path.find_last_of('/');
    // A dot before the last slash belongs to a folder name, as in "/v1.2/readme".
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    std::string ext(path.substr(dot + 1));
    // The unsigned char parameter matters: tolower is undefined for negative values other than
    // EOF.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    static const struct {
        const char* ext;
        const char* type;
    } types[] = {
        {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"}, {"json", "application/json"}, {"map", "application/json"},
        {"txt", "text/plain; charset=utf-8"}, {"svg", "image/svg+xml"}, {"png", "image/png"},
        {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"}, {"webp", "image/webp"},
        {"bmp", "image/bmp"}, {"ico", "image/x-icon"}, {"woff", "font/woff"}, {"woff2", "font/woff2"},
        {"ttf", "font/ttf"}, {"otf", "font/otf"}, {"mp4", "video/mp4"}, {"m4v", "video/mp4"},
        {"webm", "video/webm"}, {"mov", "video/quicktime"}, {"mp3", "audio/mpeg"}, {"wav", "audio/wav"},
        {"ogg", "audio/ogg"}, {"m4a", "audio/mp4"}, {"aac", "audio/aac"}, {"flac", "audio/flac"},
        {"wasm", "application/wasm"},
    };
    for (const auto& t : types)
        if (ext == t.ext) return t.type;
    return "application/octet-stream";
}
