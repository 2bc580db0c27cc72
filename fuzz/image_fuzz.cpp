// libFuzzer target: picture files of "image" sources decoded from arbitrary
// bytes (the file is a memfd reached through /proc/self/fd).
//
// A decoded picture is at most 8192 on a side, holds exactly width x height
// BGRA pixels, and is premultiplied: no colour above its alpha. A refusal
// always carries one of the loader's texts.
#include "libs/media/image_decode.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "image_fuzz: %s\n", what);
    std::abort();
}

int memFile() {
    static int fd = memfd_create("image_fuzz", 0);
    if (fd < 0) fail("no memfd");
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = memFile();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) fail("cannot write the file");
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    DecodedImage img;
    std::string error, detail;
    if (!decodeImageFile(path, &img, &error, &detail)) {
        if (error != kImageOpenFailed && error != kImageUnsupported && error != kImageTooLarge &&
            error != kImageReadFailed)
            fail("a refusal without the loader's text");
        return 0;
    }
    if (img.width <= 0 || img.height <= 0 || img.width > kMaxImageSide || img.height > kMaxImageSide)
        fail("a size out of bounds");
    if (img.pixels.size() != static_cast<size_t>(img.width) * img.height * 4) fail("pixels and size disagree");
    for (size_t i = 0; i < img.pixels.size(); i += 4) {
        const uint8_t a = img.pixels[i + 3];
        if (img.pixels[i] > a || img.pixels[i + 1] > a || img.pixels[i + 2] > a) fail("a colour above its alpha");
    }
    return 0;
}
