// What the shell serves for its virtual hosts: files inside the folder
// only, single byte ranges, and types by extension.
#include "shell/virtual_hosts.h"
#include "support/engine_process.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

// Expected paths are built from the canonical folder, so fileForUrl has to return the resolved
// path. The refused cases include plain and percent-encoded dot segments, an encoded backslash, an
// encoded NUL, a malformed escape, folders and a missing file.
TEST(VirtualHosts, UrlsResolveOnlyToFilesInsideTheFolder) {
    TempDir dir;
    const std::string ui = dir.file("ui");
    std::filesystem::create_directories(ui + "/assets/fonts");
    std::ofstream(ui + "/index.html") << "x";
    std::ofstream(ui + "/assets/fonts/a b.woff2") << "x";
    std::ofstream(dir.file("secret.txt")) << "outside";
    // The link itself lies inside the folder but its target does not, so a check on the URL text
    // alone would let it through.
    std::filesystem::create_symlink(dir.file("secret.txt"), ui + "/link.txt");
    const std::string base = "https://app.mivora-studio.invalid";
    const std::string canonical = std::filesystem::canonical(ui).string();
    struct {
        std::string url;
        std::string file;  // empty: refused
    } cases[] = {
        {base + "/index.html", canonical + "/index.html"},
        {base + "/index.html?v=2#top", canonical + "/index.html"},
        {base + "/assets/fonts/a%20b.woff2", canonical + "/assets/fonts/a b.woff2"},
        {base + "/../secret.txt", ""},
        {base + "/%2e%2e/secret.txt", ""},
        {base + "/assets/%2E%2E/%2E%2E/secret.txt", ""},
        {base + "/link.txt", ""},
        {base + "/assets", ""},
        {base + "/", ""},
        {base + "/missing.html", ""},
        {base + "/index.html%00.png", ""},
        {base + "/bad%zz", ""},
        {base + "/..%5csecret.txt", ""},
    };
    for (const auto& c : cases) {
        auto file = fileForUrl(ui, c.url);
        EXPECT_EQ(file.value_or(""), c.file) << c.url;
    }
}

// Both ends of a range are inclusive. With 100 bytes, "bytes=-10" means the last ten, 90 to 99,
// and an end past the size is clamped, so "bytes=90-500" also gives 90 to 99. A start at or past
// the size is refused, which leaves an empty file with no valid range.
TEST(VirtualHosts, ByteRanges) {
    struct {
        const char* header;
        uint64_t size;
        bool ok;
        uint64_t first, last;
    } cases[] = {
        {"bytes=0-", 100, true, 0, 99},     {"bytes=10-19", 100, true, 10, 19}, {"bytes=90-500", 100, true, 90, 99},
        {"bytes=-10", 100, true, 90, 99},   {"bytes=-500", 100, true, 0, 99},   {"bytes=100-", 100, false, 0, 0},
        {"bytes=5-4", 100, false, 0, 0},    {"bytes=0-1,5-6", 100, false, 0, 0}, {"items=0-1", 100, false, 0, 0},
        {"bytes=-0", 100, false, 0, 0},     {"bytes=0-", 0, false, 0, 0},       {"bytes=x-1", 100, false, 0, 0},
        {"bytes=99999999999999999999999-", 100, false, 0, 0},
    };
    for (const auto& c : cases) {
        auto r = parseByteRange(c.header, c.size);
        ASSERT_EQ(r.has_value(), c.ok) << c.header;
        if (r) {
            EXPECT_EQ(r->first, c.first) << c.header;
            EXPECT_EQ(r->last, c.last) << c.header;
        }
    }
    // The extension matches regardless of case, and a dot in a folder name does not start one.
    EXPECT_EQ(mimeTypeFor("/a/b.JS"), "text/javascript; charset=utf-8");
    EXPECT_EQ(mimeTypeFor("/a.b/noext"), "application/octet-stream");
    EXPECT_EQ(mimeTypeFor("x.woff2"), "font/woff2");
}

}  // namespace
