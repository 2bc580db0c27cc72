/*
 * Reads the canvas back from the GPU as NV12 pictures without stalling on the frame just drawn.
 * Each grab queues a copy into one of three pixel buffers with a fence, then collects the one
 * queued two calls earlier. The NV12 conversion runs either on the GPU, through queuePlanes before
 * the copy, or on the CPU, through convert after it; both place the picture with vcamLetterbox.
 * The calls need the GL context that owns the buffers to be current.
 */
#include "compositor/vcam_readback.h"

#include "libs/seams/rgba_to_nv12.h"

#include <GLES3/gl3.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <libyuv/scale_argb.h>

namespace {

GLsync asSync(void* fence) { return static_cast<GLsync>(fence); }

// Rounds to an even size, so the content covers whole 2x2 chroma blocks. With a side of 1280,
// 1278.75 rounds to 1279 and drops to 1278; the bar of 2 that remains is removed by returning
// 1280.
int evenContent(double scaled, int side) {
    int c = static_cast<int>(std::lround(scaled)) & ~1;
    c = std::min(c, side);
    // A bar of two pixels or less is not worth showing.
    if (side - c <= 2) c = side;
    return c;
}

}  // namespace

bool VcamLetterbox::bars() const { return cw < w || ch < h; }

// The smaller scale fits the whole canvas inside the output. A 1440x1080 canvas in 1280x720 gives
// content of 960x720 at ox = 160, with clip edges from -0.75 to 0.75 and no bars above or below.
VcamLetterbox vcamLetterbox(int canvasW, int canvasH, int w, int h) {
    VcamLetterbox b;
    b.w = w;
    b.h = h;
    if (canvasW <= 0 || canvasH <= 0 || w <= 0 || h <= 0) return b;
    const double scale = std::min(static_cast<double>(h) / canvasH, static_cast<double>(w) / canvasW);
    b.cw = evenContent(scale * canvasW, w);
    b.ch = evenContent(scale * canvasH, h);
    // Even offsets keep luma and chroma edges aligned. Six spare pixels halve to 3 and become 2,
    // leaving 4 on the other side.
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

// Drops the queued pictures but keeps the buffers and targets. The next two grabs then return
// nothing, until the ring has filled again.
void VcamReadback::reset() {
    for (Slot& s : slots_) clearSlot(s);
}

void VcamReadback::release() {
    for (Slot& s : slots_) {
        clearSlot(s);
        if (s.buffer) glDeleteBuffers(1, &s.buffer);
        s.buffer = 0;
    }
    ringBytes_ = 0;
    ringW_ = ringH_ = 0;
    luma_.release();
    chroma_.release();
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<uint8_t>().swap(scaled_);
    std::vector<uint8_t>().swap(nv12_);
    box_ = VcamLetterbox{};
}

bool VcamReadback::ensureRing(size_t bytes) {
    // The buffers are made and freed together, so checking the first is enough. The ring never
    // shrinks here; growing it discards pictures still queued.
    if (ringBytes_ >= bytes && slots_[0].buffer) return true;
    for (Slot& s : slots_) {
        clearSlot(s);
        if (s.buffer) glDeleteBuffers(1, &s.buffer);
        s.buffer = 0;
    }
    ringBytes_ = 0;
    for (Slot& s : slots_) {
        glGenBuffers(1, &s.buffer);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, s.buffer);
        glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(bytes), nullptr, GL_STREAM_READ);
    }
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    if (glGetError() != GL_NO_ERROR) {
        release();
        return false;
    }
    ringBytes_ = bytes;
    return true;
}

// Expects grab to have bound the slot's pack buffer and set the pack alignment to 1. The pointer
// arguments of glReadPixels are then byte offsets into that buffer.
bool VcamReadback::queuePlanes(const RenderTexture& canvas, int w, int h) {
    if (luma_.w != w || luma_.h != h || !luma_.exists() || !chroma_.exists()) {
        if (!luma_.create(w, h, TextureFormat::R8, true) || !chroma_.create(w / 2, h / 2, TextureFormat::Rg8, true)) {
            // Tried again next frame.
            luma_.release();
            chroma_.release();
            return false;
        }
    }
    const VcamLetterbox box = vcamLetterbox(canvas.w, canvas.h, w, h);
    if (box.bars()) {
        // Black bars in limited range.
        beginPass(luma_);
        glClearColor(16.0f / 255, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        beginPass(chroma_);
        glClearColor(128.0f / 255, 128.0f / 255, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        // The clear colour is context state, so it is left at opaque black rather than the chroma
        // value.
        glClearColor(0, 0, 0, 1);
    }
    const float clip[4] = {box.left, box.top, box.right, box.bottom};
    // True when the width shrinks by more than 1 %: a 1920 canvas into 1280 compares 1900.8 with
    // 1280. Chroma makes the same test at half width.
    const bool lumaTaps = static_cast<double>(canvas.w) * 0.99 > box.cw;
    const bool chromaTaps = static_cast<double>(canvas.w) * 0.5 * 0.99 > box.cw / 2;
    convertPlane(false, canvas.texture, luma_, lumaTaps, clip, box.cw, box.ch);
    convertPlane(true, canvas.texture, chroma_, chromaTaps, clip, box.cw / 2, box.ch / 2);
    glBindFramebuffer(GL_FRAMEBUFFER, luma_.framebuffer);
    glReadPixels(0, 0, w, h, GL_RED, GL_UNSIGNED_BYTE, nullptr);
    glBindFramebuffer(GL_FRAMEBUFFER, chroma_.framebuffer);
    // Interleaved chroma follows the luma directly, as NV12 requires. At 1280x720 it starts at
    // byte 921600 and the whole picture takes 1382400.
    glReadPixels(0, 0, w / 2, h / 2, GL_RG, GL_UNSIGNED_BYTE,
                 reinterpret_cast<void*>(static_cast<uintptr_t>(w) * h));
    return true;
}

// Takes the source size from ringW_ and ringH_, which grab must set from the slot first. Equal
// sizes skip the scaling.
void VcamReadback::convert(const uint8_t* rgba, int w, int h) {
    nv12_.resize(static_cast<size_t>(w) * h * 3 / 2);
    if (w == ringW_ && h == ringH_) {
        rgbaToNv12Rows(rgba, static_cast<size_t>(w) * 4, w, h, nv12_.data(), 0, h / 2);
        return;
    }
    const VcamLetterbox box = vcamLetterbox(ringW_, ringH_, w, h);
    // A buffer of the wrong size is emptied so that the test below rebuilds it. Otherwise the bars
    // persist between frames, and only the content rectangle is overwritten.
    if (static_cast<size_t>(w) * h * 4 != scaled_.size()) scaled_.clear();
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
    // ARGBScale treats the four channels alike, so RGBA bytes keep their order.
    libyuv::ARGBScale(rgba, ringW_ * 4, ringW_, ringH_, dst, w * 4, box.cw, box.ch, filter);
    rgbaToNv12Rows(scaled_.data(), static_cast<size_t>(w) * 4, w, h, nv12_.data(), 0, h / 2);
}

VcamPicture VcamReadback::grab(const RenderTexture& canvas, int w, int h, int64_t due) {
    return grab(canvas, w, h, due, nv12Path());
}

VcamPicture VcamReadback::grab(const RenderTexture& canvas, int w, int h, int64_t due, Nv12Path path) {
    // Odd sizes are refused because the chroma plane is exactly half as wide and half as high.
    if (!canvas.exists() || w <= 0 || h <= 0 || (w | h) & 1) return {};
    const bool planes = path == Nv12Path::Gpu;
    const size_t canvasBytes = static_cast<size_t>(canvas.w) * canvas.h * 4;
    const size_t planeBytes = static_cast<size_t>(w) * h * 3 / 2;
    // Sized for the larger of the two layouts, so switching the path between calls needs no new
    // ring.
    if (!ensureRing(std::max(canvasBytes, planeBytes))) return {};

    Slot& write = slots_[counter_ % 3];
    clearSlot(write);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, write.buffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    if (planes) {
        // Returning before counter_ advances makes the next call reuse this slot.
        if (!queuePlanes(canvas, w, h)) {
            glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
            return {};
        }
    } else {
        glBindFramebuffer(GL_FRAMEBUFFER, canvas.framebuffer);
        glReadPixels(0, 0, canvas.w, canvas.h, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    }
    write.canvasW = canvas.w;
    write.canvasH = canvas.h;
    write.planes = planes;
    // Placed after the reads, so its signal means the copy into the buffer is complete.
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
            // The canvas this slot holds (the canvas may have been remade since).
            ringW_ = read.canvasW;
            ringH_ = read.canvasH;
            // The layout and sizes come from the slot, as the path or output size may have changed
            // since it was queued.
            const size_t bytes = read.planes ? static_cast<size_t>(read.w) * read.h * 3 / 2
                                             : static_cast<size_t>(ringW_) * ringH_ * 4;
            const void* mapped =
                glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(bytes), GL_MAP_READ_BIT);
            if (mapped) {
                if (read.planes) {
                    nv12_.resize(bytes);
                    std::memcpy(nv12_.data(), mapped, bytes);
                } else {
                    convert(static_cast<const uint8_t*>(mapped), read.w, read.h);
                }
                glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
                // Made from nv12_'s own pointer; the next picture read overwrites that memory and
                // release frees it.
                picture = VcamPicture{nv12_.data(), read.w, read.h, read.due};
            }
        }
        clearSlot(read);
    }
    // While a pack buffer stays bound, any other glReadPixels would write into the ring instead of
    // its caller's memory.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    return picture;
}
