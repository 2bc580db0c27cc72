#include "libs/media/image_decode.h"

#include "libs/media/av_decode.h"

#include <cerrno>
#include <new>
#include <sys/stat.h>

const char* const kImageOpenFailed = "تعذر فتح الصورة. تأكد أن الملف موجود وبصيغة PNG أو JPG.";
const char* const kImageUnsupported = "صيغة الصورة غير مدعومة";
const char* const kImageTooLarge = "الصورة أكبر من 8192 بكسل";
const char* const kImageReadFailed = "تعذر قراءة الصورة";

namespace {

bool fail(std::string* error, const char* text, std::string* detail, std::string reason) {
    if (error) *error = text;
    if (detail) *detail = std::move(reason);
    return false;
}

std::string sizeText(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

}  // namespace

bool decodeImageFile(const std::string& path, DecodedImage* out, std::string* error, std::string* detail) {
    if (path.empty() || path[0] != '/') return fail(error, kImageOpenFailed, detail, "the path is not absolute");
    // A FIFO would block the loader for good, a device never ends.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return fail(error, kImageOpenFailed, detail, "cannot open: " + avErrorText(-errno));
    if (!S_ISREG(st.st_mode)) return fail(error, kImageOpenFailed, detail, "not a regular file");
    AvInputOptions input;
    // Picture demuxers only, chosen by the file's bytes: no file sequences
    // by name pattern, no playlists that open other files.
    input.formats = "png_pipe,jpeg_pipe,gif,gif_pipe,bmp_pipe,tiff_pipe,webp_pipe";
    // The parameters come from the picture's own header as it is decoded;
    // probing them first would decode the whole picture twice.
    input.findStreamInfo = false;
    AvDecoderOptions decoder;
    decoder.threads = 1;  // one picture: threads would only wait on each other
    decoder.maxSide = kMaxImageSide;
    decoder.strict = true;  // a cut or damaged file fails instead of showing a grey part
    AvVideoReader reader;
    int rc = reader.open(path, input, decoder);
    if (rc < 0) return fail(error, kImageOpenFailed, detail, "cannot open: " + avErrorText(rc));
    AvVideoDecoder& d = reader.decoder();
    // Containers that give the size up front (GIF) are refused before any
    // decoding.
    if (d.codedWidth() > kMaxImageSide || d.codedHeight() > kMaxImageSide)
        return fail(error, kImageTooLarge, detail, "too large: " + sizeText(d.codedWidth(), d.codedHeight()));
    rc = reader.next();
    if (d.tooLarge())
        return fail(error, kImageTooLarge, detail, "too large: " + sizeText(d.refusedWidth(), d.refusedHeight()));
    if (rc < 0) return fail(error, kImageOpenFailed, detail, "cannot decode: " + avErrorText(rc));
    const int w = d.width(), h = d.height();
    if (w <= 0 || h <= 0) return fail(error, kImageOpenFailed, detail, "no picture");
    if (w > kMaxImageSide || h > kMaxImageSide)
        return fail(error, kImageTooLarge, detail, "too large: " + sizeText(w, h));
    try {
        // Zero-filled, then the whole picture written over it.
        out->pixels.assign(static_cast<size_t>(w) * h * 4, 0);
    } catch (const std::bad_alloc&) {
        return fail(error, kImageReadFailed, detail, "no memory for " + sizeText(w, h));
    }
    if (!d.toBgra(out->pixels.data(), w * 4, w, h, AlphaMode::Premultiplied)) {
        out->pixels.clear();
        return fail(error, kImageUnsupported, detail, "no conversion to BGRA");
    }
    out->width = w;
    out->height = h;
    return true;
}
