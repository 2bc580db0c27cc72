#include "compositor/snapshot.h"

#include "compositor/text_paint.h"

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Process-wide: the temporary names of every writer in the process (the
// pid names the process) must differ.
std::atomic<unsigned> tempSequence{0};

// Premultiplied to straight alpha, rounded to the nearest code value; BGRA
// input (CPU paintings) comes out as RGBA.
void unpremultiplyRow(const uint8_t* in, uint8_t* out, int w, bool bgra) {
    const int r = bgra ? 2 : 0, b = bgra ? 0 : 2;
    for (int x = 0; x < w; ++x, in += 4, out += 4) {
        unsigned a = in[3];
        if (a == 0) {
            out[0] = out[1] = out[2] = out[3] = 0;
        } else if (a == 255) {
            out[0] = in[r];
            out[1] = in[1];
            out[2] = in[b];
            out[3] = 255;
        } else {
            const unsigned channel[3] = {in[r], in[1], in[b]};
            for (int c = 0; c < 3; ++c) {
                unsigned v = (channel[c] * 255u + a / 2) / a;
                out[c] = static_cast<uint8_t>(v > 255 ? 255 : v);
            }
            out[3] = static_cast<uint8_t>(a);
        }
    }
}

Result<> encodePng(FILE* f, const uint8_t* rgba, int w, int h, bool bgra) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return Failure{"png: no write struct", ""};
    png_infop info = png_create_info_struct(png);
    std::vector<uint8_t> row(static_cast<size_t>(w) * 4);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return Failure{"png: encoding failed", ""};
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGBA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Speed over size: a snapshot holds up one frame of the render thread.
    png_set_compression_level(png, 3);
    png_write_info(png, info);
    for (int y = 0; y < h; ++y) {
        unpremultiplyRow(rgba + static_cast<size_t>(y) * w * 4, row.data(), w, bgra);
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return {};
}

Result<> writePng(const std::string& path, const uint8_t* rgba, int w, int h, bool bgra) {
    if (path.empty() || w <= 0 || h <= 0 || !rgba) return Failure{"nothing to write", ""};
    // A fresh name beside the target, made with the mode a new file gets
    // under the user's umask (mkstemp would force 0600).
    std::string temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
        temp = path + ".partial-" + std::to_string(getpid()) + "-" + std::to_string(++tempSequence);
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return Failure{std::string("cannot create the file: ") + std::strerror(errno), ""};
    FILE* f = fdopen(fd, "wb");
    if (!f) {
        close(fd);
        unlink(temp.c_str());
        return Failure{"cannot open the file", ""};
    }
    // The first failure is the one told.
    Result<> written = encodePng(f, rgba, w, h, bgra);
    if ((std::fflush(f) != 0 || fsync(fileno(f)) != 0) && written)
        written = Failure{std::string("write failed: ") + std::strerror(errno), ""};
    if (std::fclose(f) != 0 && written) written = Failure{"close failed", ""};
    if (written && std::rename(temp.c_str(), path.c_str()) != 0)
        written = Failure{std::string("rename failed: ") + std::strerror(errno), ""};
    if (!written) unlink(temp.c_str());
    return written;
}

}  // namespace

Result<> writePremultipliedPng(const std::string& path, const uint8_t* rgba, int w, int h) {
    return writePng(path, rgba, w, h, false);
}

Result<> saveCanvasPng(const TextureCanvas& canvas, const std::string& path) {
    return writePng(path, canvas.pixels(), canvas.width(), canvas.height(), true);
}

Result<> saveTexturePng(const RenderTexture& texture, const std::string& path) {
    if (!texture.exists() || texture.format != TextureFormat::Bgra8) return Failure{"no picture", ""};
    std::vector<uint8_t> pixels(static_cast<size_t>(texture.w) * texture.h * 4);
    if (!readTexturePixels(texture, pixels.data())) return Failure{"read-back failed", ""};
    // A texture filled from a CPU painting holds BGRA bytes (sampled through
    // a swizzle); the read-back gives them as stored.
    return writePng(path, pixels.data(), texture.w, texture.h, texture.bgraSwizzle);
}
