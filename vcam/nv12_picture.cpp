/*
 * Produces the packed NV12 pictures the camera delivers, all at the output size. One path
 * resamples an NV12 source, or paints a flat colour when there is none; the other turns a decoded
 * image file into a standby picture by scaling, cropping and converting it. The functions share no
 * state. Both paths rely on even sides, since each U,V pair covers a block of 2x2 pixels.
 */
#include "vcam/nv12_picture.h"

#include "libs/media/image_decode.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <libyuv/scale_argb.h>

void copyNv12(const uint8_t* src, int srcW, int srcH, uint8_t* dst, int w, int h) {
    const size_t luma = static_cast<size_t>(w) * h;
    if (!src) {
        std::memset(dst, kStandbyY, luma);
        for (size_t i = luma; i < luma * 3 / 2; i += 2) {
            dst[i] = kStandbyU;
            dst[i + 1] = kStandbyV;
        }
        return;
    }
    if (srcW == w && srcH == h) {
        std::memcpy(dst, src, luma * 3 / 2);
        return;
    }
    // 32-bit products are enough: sides are at most 1920.
    for (int i = 0; i < h; ++i) {
        // Integer division picks the source row: from 1080 to 720 rows, output row 2 reads row 3.
        // As i stays below h, the result stays below srcH.
        const uint8_t* row = src + static_cast<size_t>(srcH * i / h) * srcW;
        uint8_t* out = dst + static_cast<size_t>(i) * w;
        for (int j = 0; j < w; ++j) out[j] = row[srcW * j / w];
    }
    const uint8_t* srcUv = src + static_cast<size_t>(srcW) * srcH;
    uint8_t* dstUv = dst + luma;
    const int sh2 = srcH / 2, sw2 = srcW / 2, h2 = h / 2, w2 = w / 2;
    for (int i = 0; i < h2; ++i) {
        const uint8_t* row = srcUv + static_cast<size_t>(sh2 * i / h2) * srcW;
        uint8_t* out = dstUv + static_cast<size_t>(i) * w;
        for (int j = 0; j < w2; ++j) {
            // Chroma is chosen by whole pairs, so U and V never swap. From width 1920 to 1280, j =
            // 3 gives pair 960 * 3 / 640 = 4, read from bytes 8 and 9.
            const int pair = sw2 * j / w2;
            out[2 * j] = row[2 * pair];
            out[2 * j + 1] = row[2 * pair + 1];
        }
    }
}

namespace {
// The cast truncates, so callers add 0.5 to round to nearest.
uint8_t clampByte(double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)); }
}  // namespace

std::vector<uint8_t> standbyFromBgra(const uint8_t* bgra, int w0, int h0, int w, int h) {
    if (!bgra || w0 <= 0 || h0 <= 0 || w <= 0 || h <= 0) return {};
    // The larger ratio makes the image cover both sides. 640x640 for 1280x720 gives s = 2, a
    // 1280x1280 image and y0 = 280 rows cut from the top.
    const double s = std::max(static_cast<double>(w) / w0, static_cast<double>(h) / h0);
    // The max keeps a rounding error from making the scaled image smaller than the output, which
    // would send px() outside the buffer.
    const int sw = std::max(w, static_cast<int>(std::ceil(w0 * s)));
    const int sh = std::max(h, static_cast<int>(std::ceil(h0 * s)));
    std::vector<uint8_t> scaled(static_cast<size_t>(sw) * sh * 4);
    libyuv::ARGBScale(bgra, w0 * 4, w0, h0, scaled.data(), sw * 4, sw, sh, libyuv::kFilterBox);
    const int x0 = (sw - w) / 2, y0 = (sh - h) / 2;
    auto px = [&](int y, int x) { return &scaled[(static_cast<size_t>(y + y0) * sw + x + x0) * 4]; };
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3 / 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = px(y, x);  // B, G, R
            // Black gives 16 and white 235, the ends of the limited luma range.
            out[static_cast<size_t>(y) * w + x] = clampByte(16 + 0.1826 * p[2] + 0.6142 * p[1] + 0.062 * p[0] + 0.5);
        }
    uint8_t* uv = out.data() + static_cast<size_t>(w) * h;
    for (int i = 0; i < h / 2; ++i)
        for (int j = 0; j < w / 2; ++j) {
            // Averages the four pixels that share one U,V pair. The weights of each chroma sum to
            // zero, so any grey lands on 128.
            double r = 0, g = 0, b = 0;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    const uint8_t* p = px(2 * i + dy, 2 * j + dx);
                    b += p[0];
                    g += p[1];
                    r += p[2];
                }
            r /= 4, g /= 4, b /= 4;
            uv[static_cast<size_t>(i) * w + 2 * j] = clampByte(128 - 0.1006 * r - 0.3386 * g + 0.4392 * b + 0.5);
            uv[static_cast<size_t>(i) * w + 2 * j + 1] = clampByte(128 + 0.4392 * r - 0.3989 * g - 0.0403 * b + 0.5);
        }
    return out;
}

std::vector<uint8_t> loadStandbyPicture(const std::string& programDir, int w, int h) {
    const std::string path = programDir + (w < h ? "/vcam-standby-portrait.png" : "/vcam-standby.png");
    DecodedImage image;
    std::string error, detail;
    // Every decoding failure ends as an empty picture; the error texts are dropped.
    if (!decodeImageFile(path, &image, &error, &detail)) return {};
    return standbyFromBgra(image.pixels.data(), image.width, image.height, w, h);
}
