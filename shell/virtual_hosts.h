// The two virtual hosts the UI is served from: the app host (the `ui`
// folder) and the cache host (the cache folder). Neither name exists on the
// internet (".invalid" never resolves); the browser never looks them up, as
// every request to them is answered by the shell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* kAppHost = "app.mivora-studio.invalid";
inline constexpr const char* kCacheHost = "cache.mivora-studio.invalid";
inline constexpr const char* kAppOrigin = "https://app.mivora-studio.invalid";
inline constexpr const char* kCacheOrigin = "https://cache.mivora-studio.invalid";
inline constexpr const char* kEntryPage = "https://app.mivora-studio.invalid/index.html";

struct ByteRange {
    uint64_t first = 0;
    uint64_t last = 0;  // inclusive
};

// The file under `root` that a URL of a virtual host names: the path
// percent-decoded, query and fragment dropped; nullopt for a path that would
// leave the folder (".." or a link out of it), holds a NUL, or names no
// regular file.
std::optional<std::string> fileForUrl(const std::string& root, std::string_view url);

// One "bytes=" range of a file of `size` bytes (first-last, first-, -suffix),
// clamped to the file; nullopt when it is malformed or unsatisfiable.
std::optional<ByteRange> parseByteRange(std::string_view header, uint64_t size);

// The Content-Type of a file by its extension.
std::string mimeTypeFor(std::string_view path);
