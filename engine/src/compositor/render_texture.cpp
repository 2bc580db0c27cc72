// Render textures: creation, uploads (BGRA through a swizzle) and read-back.
#include "compositor/gpu_device.h"

#include <GLES3/gl3.h>
#include <utility>

namespace {

struct FormatInfo {
    GLenum internal, format;
    int bytes;
};

FormatInfo formatInfo(TextureFormat f) {
    switch (f) {
    case TextureFormat::R8: return {GL_R8, GL_RED, 1};
    case TextureFormat::Rg8: return {GL_RG8, GL_RG, 2};
    // Bgra8 is stored as RGBA8 too; uploadPixels settles the byte order with a swizzle.
    default: return {GL_RGBA8, GL_RGBA, 4};
    }
}

}  // namespace

RenderTexture::RenderTexture(RenderTexture&& o) noexcept { *this = std::move(o); }

RenderTexture& RenderTexture::operator=(RenderTexture&& o) noexcept {
    if (this != &o) {
        release();
        // The source is left with zero names, so the two objects cannot both delete the texture.
        texture = std::exchange(o.texture, 0u);
        framebuffer = std::exchange(o.framebuffer, 0u);
        w = std::exchange(o.w, 0);
        h = std::exchange(o.h, 0);
        format = o.format;
        bgraSwizzle = std::exchange(o.bgraSwizzle, false);
    }
    return *this;
}

bool RenderTexture::create(int width, int height, TextureFormat fmt, bool renderTarget) {
    // A matching texture is kept with its pixels, so repeated uploads of one size allocate
    // nothing.
    if (texture && w == width && h == height && format == fmt) return true;
    // glTexStorage2D fixes a texture's size for good, so another size or format needs a new one; a
    // size of zero or less leaves the object empty.
    release();
    if (width <= 0 || height <= 0) return false;
    FormatInfo fi = formatInfo(fmt);
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexStorage2D(GL_TEXTURE_2D, 1, fi.internal, width, height);
    glBindTexture(GL_TEXTURE_2D, 0);
    if (glGetError() != GL_NO_ERROR) {
        release();
        return false;
    }
    if (renderTarget) {
        glGenFramebuffers(1, &framebuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
        GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        if (status != GL_FRAMEBUFFER_COMPLETE) {
            release();
            return false;
        }
    }
    // Size and format are set only after the checks have passed, so a failed create leaves zero
    // sizes.
    w = width;
    h = height;
    format = fmt;
    return true;
}

void RenderTexture::release() {
    if (framebuffer) glDeleteFramebuffers(1, &framebuffer);
    if (texture) glDeleteTextures(1, &texture);
    framebuffer = 0;
    texture = 0;
    w = h = 0;
    // A new texture starts with the plain channel order, so the flag has to fall back with it.
    bgraSwizzle = false;
}

namespace {

bool uploadPixels(RenderTexture& t, const uint8_t* pixels, int width, int height, int strideBytes, bool bgra) {
    if (!pixels || !t.create(width, height, TextureFormat::Bgra8, false)) return false;
    glBindTexture(GL_TEXTURE_2D, t.texture);
    if (t.bgraSwizzle != bgra) {
        // BGRA bytes go up as RGBA (a BGRA upload costs 3x on llvmpipe) and
        // are read back in order through the swizzle.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_R, bgra ? GL_BLUE : GL_RED);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_B, bgra ? GL_RED : GL_BLUE);
        t.bgraSwizzle = bgra;
    }
    // Row length counts pixels, not bytes: a stride of 7680 at width 1900 gives 1920, and a stride
    // of zero or less means tightly packed rows.
    int rowPixels = strideBytes > 0 ? strideBytes / 4 : width;
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, rowPixels == width ? 0 : rowPixels);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    // Unpack state belongs to the context, so a row length left set would skew later uploads.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    return true;
}

}  // namespace

bool RenderTexture::uploadBgra(const uint8_t* pixels, int width, int height, int strideBytes) {
    return uploadPixels(*this, pixels, width, height, strideBytes, true);
}

bool RenderTexture::uploadRgba(const uint8_t* pixels, int width, int height, int strideBytes) {
    return uploadPixels(*this, pixels, width, height, strideBytes, false);
}

// Works only on a texture made as a render target. For Bgra8, `out` must hold w * h * 4 bytes with
// no row padding, which is 3,686,400 for 1280x720.
bool readTexturePixels(const RenderTexture& target, uint8_t* out) {
    if (!target.framebuffer || !out) return false;
    FormatInfo fi = formatInfo(target.format);
    glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer);
    // A bound pack buffer would turn `out` into an offset.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, target.w, target.h, fi.format, GL_UNSIGNED_BYTE, out);
    return glGetError() == GL_NO_ERROR;
}

