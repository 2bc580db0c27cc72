#include "compositor/vcam_readback.h"

#include "libs/media/rgba_to_nv12.h"

#include <GLES3/gl3.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <libyuv/scale_argb.h>

namespace {

GLsync asSync(void* fence) { return static_cast<GLsync>(fence); }

int evenContent(double scaled, int side) {
    int c = static_cast<int>(std::lround(scaled)) & ~1;
    c = std::min(c, side);
    // A bar of two pixels or less is not worth showing.
    if (side - c <= 2) c = side;
    return c;
}

}  // namespace

bool VcamLetterbox::bars() const { return cw < w || ch < h; }

VcamLetterbox vcamLetterbox(int canvasW, int canvasH, int w, int h) {
    VcamLetterbox b;
    b.w = w;
    b.h = h;
    if (canvasW <= 0 || canvasH <= 0 || w <= 0 || h <= 0) return b;
    const double scale = std::min(static_cast<double>(h) / canvasH, static_cast<double>(w) / canvasW);
    b.cw = evenContent(scale * canvasW, w);
    b.ch = evenContent(scale * canvasH, h);
    b.ox = ((w - b.cw) / 2) & ~1;
    b.oy = ((h - b.ch) / 2) & ~1;
    b.left = static_cast<float>(static_cast<double>(b.ox) / w * 2 - 1);
    b.top = static_cast<float>(1 - static_cast<double>(b.oy) / h * 2);
    b.right = static_cast<float>(static_cast<double>(b.ox + b.cw) / w * 2 - 1);
    b.bottom = static_cast<float>(1 - static_cast<double>(b.oy + b.ch) / h * 2);
    return b;
}

void VcamReadback::clearSlot(Slot& s) {
    if (s.fence) glDeleteSync(asSync(s.fence));
    s.fence = nullptr;
    s.pending = false;
}

void VcamReadback::reset() {
    for (Slot& s : slots_) clearSlot(s);
}

void VcamReadback::release() {
    for (Slot& s : slots_) {
        clearSlot(s);
        if (s.buffer) glDeleteBuffers(1, &s.buffer);
        s.buffer = 0;
    }
    ringW_ = ringH_ = 0;
    std::vector<uint8_t>().swap(scaled_);
    std::vector<uint8_t>().swap(nv12_);
    box_ = VcamLetterbox{};
}

bool VcamReadback::ensureRing(int canvasW, int canvasH) {
    if (ringW_ == canvasW && ringH_ == canvasH && slots_[0].buffer) return true;
    release();
    const auto bytes = static_cast<GLsizeiptr>(canvasW) * canvasH * 4;
    for (Slot& s : slots_) {
        glGenBuffers(1, &s.buffer);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, s.buffer);
        glBufferData(GL_PIXEL_PACK_BUFFER, bytes, nullptr, GL_STREAM_READ);
    }
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    if (glGetError() != GL_NO_ERROR) {
        release();
        return false;
    }
    ringW_ = canvasW;
    ringH_ = canvasH;
    return true;
}

void VcamReadback::convert(const uint8_t* rgba, int w, int h) {
    nv12_.resize(static_cast<size_t>(w) * h * 3 / 2);
    if (w == ringW_ && h == ringH_) {
        rgbaToNv12Rows(rgba, static_cast<size_t>(w) * 4, w, h, nv12_.data(), 0, h / 2);
        return;
    }
    const VcamLetterbox box = vcamLetterbox(ringW_, ringH_, w, h);
    if (box.w != box_.w || box.h != box_.h || box.cw != box_.cw || box.ch != box_.ch || scaled_.empty()) {
        // Opaque black converts to luma 16 and chroma 128: the bars.
        scaled_.assign(static_cast<size_t>(w) * h * 4, 0);
        for (size_t i = 3; i < scaled_.size(); i += 4) scaled_[i] = 255;
        box_ = box;
    }
    // Box averaging when shrinking by more than 1 %, as the outputs do.
    const libyuv::FilterMode filter =
        static_cast<double>(ringW_) * 0.99 > box.cw ? libyuv::kFilterBox : libyuv::kFilterBilinear;
    uint8_t* dst = scaled_.data() + (static_cast<size_t>(box.oy) * w + box.ox) * 4;
    libyuv::ARGBScale(rgba, ringW_ * 4, ringW_, ringH_, dst, w * 4, box.cw, box.ch, filter);
    rgbaToNv12Rows(scaled_.data(), static_cast<size_t>(w) * 4, w, h, nv12_.data(), 0, h / 2);
}

VcamPicture VcamReadback::grab(const RenderTexture& canvas, int w, int h, int64_t due) {
    if (!canvas.exists() || w <= 0 || h <= 0 || (w | h) & 1) return {};
    if (!ensureRing(canvas.w, canvas.h)) return {};

    Slot& write = slots_[counter_ % 3];
    clearSlot(write);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, write.buffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glBindFramebuffer(GL_FRAMEBUFFER, canvas.framebuffer);
    glReadPixels(0, 0, canvas.w, canvas.h, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    write.fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    write.due = due;
    write.w = w;
    write.h = h;
    write.pending = true;
    ++counter_;

    // The slot queued two calls earlier.
    Slot& read = slots_[counter_ % 3];
    VcamPicture picture;
    if (read.pending) {
        const GLenum waited =
            glClientWaitSync(asSync(read.fence), GL_SYNC_FLUSH_COMMANDS_BIT, 100u * 1000 * 1000);
        if (waited == GL_ALREADY_SIGNALED || waited == GL_CONDITION_SATISFIED) {
            glBindBuffer(GL_PIXEL_PACK_BUFFER, read.buffer);
            const auto bytes = static_cast<GLsizeiptr>(ringW_) * ringH_ * 4;
            const void* mapped = glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, bytes, GL_MAP_READ_BIT);
            if (mapped) {
                convert(static_cast<const uint8_t*>(mapped), read.w, read.h);
                glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
                picture = VcamPicture{nv12_.data(), read.w, read.h, read.due};
            }
        }
        clearSlot(read);
    }
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    return picture;
}
