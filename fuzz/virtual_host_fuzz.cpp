// libFuzzer target: the shell's answers to requests for its virtual hosts,
// whose addresses and Range headers come from pages.
//
// The input is "<url>\n<range header>". A file the URL resolves to is always
// a regular file inside the served folder; a range is always inside the file.
#include "shell/virtual_hosts.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

const std::string& servedFolder() {
    static const std::string root = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "virtual-host-fuzz-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        std::filesystem::create_directories(tmpl + "/ui/assets");
        std::ofstream(tmpl + "/ui/index.html") << "<html></html>";
        std::ofstream(tmpl + "/ui/assets/a.js") << "1";
        std::ofstream(tmpl + "/secret.txt") << "outside";
        std::error_code ec;
        std::filesystem::create_symlink(tmpl + "/secret.txt", tmpl + "/ui/link.txt", ec);
        return tmpl + "/ui";
    }();
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    const auto lf = input.find('\n');
    const std::string url = input.substr(0, lf);
    const std::string range = lf == std::string::npos ? std::string() : input.substr(lf + 1);

    const std::string& root = servedFolder();
    if (auto file = fileForUrl(root, url)) {
        const std::string canonicalRoot = std::filesystem::canonical(root).string() + "/";
        if (file->compare(0, canonicalRoot.size(), canonicalRoot) != 0 || !std::filesystem::is_regular_file(*file)) {
            std::fprintf(stderr, "virtual_host_fuzz: %s resolved outside the folder: %s\n", url.c_str(), file->c_str());
            std::abort();
        }
    }
    for (uint64_t fileSize : {uint64_t(0), uint64_t(1), uint64_t(1000), ~uint64_t(0)}) {
        if (auto r = parseByteRange(range, fileSize)) {
            if (r->first > r->last || r->last >= fileSize) {
                std::fprintf(stderr, "virtual_host_fuzz: range %s of %llu gave %llu-%llu\n", range.c_str(),
                             static_cast<unsigned long long>(fileSize), static_cast<unsigned long long>(r->first),
                             static_cast<unsigned long long>(r->last));
                std::abort();
            }
        }
        (void)mimeTypeFor(url);
    }
    return 0;
}
