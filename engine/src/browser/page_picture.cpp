#include "browser/page_picture.h"

#include <cstring>
#include <png.h>

bool decodePagePng(std::string_view png, PagePicture& out) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return false;
    if (image.width == 0 || image.height == 0 || image.width > 8192 || image.height > 8192) {
        png_image_free(&image);
        return false;
    }
    // BGRA in the file's own (sRGB) coding: libpng does not premultiply
    // these formats, and the browser's colour is premultiplied already.
    image.format = PNG_FORMAT_BGRA;
    out.pixels.resize(size_t(image.width) * image.height * 4);
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    return true;
}
