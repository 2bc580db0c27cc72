#include "compositor/render_targets.h"

#include "common/log.h"

#include <GLES3/gl3.h>
#include <cstring>

namespace {

GLsync asSync(void* fence) { return static_cast<GLsync>(fence); }

}  // namespace

bool useFourTaps(int canvasWidth, int destWidth, bool chroma) {
    return static_cast<double>(canvasWidth) * (chroma ? 0.5 : 1.0) * 0.99 > destWidth;
}

bool createNv12Target(int, int) { return false; }

void RenderTargets::clearSlot(Slot& s) {
    if (s.fence) glDeleteSync(asSync(s.fence));
    s.fence = nullptr;
    s.filled = false;
}

void RenderTargets::releaseRing() {
    for (Slot& s : slots_) {
        clearSlot(s);
        if (s.buffer) glDeleteBuffers(1, &s.buffer);
        s.buffer = 0;
    }
    ringW_ = ringH_ = 0;
}

bool RenderTargets::resizeRing(int w, int h) {
    if (ringW_ == w && ringH_ == h && slots_[0].buffer) return true;
    releaseRing();
    size_t bytes = static_cast<size_t>(w) * h * 3 / 2;
    for (Slot& s : slots_) {
        glGenBuffers(1, &s.buffer);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, s.buffer);
        glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(bytes), nullptr, GL_STREAM_READ);
    }
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    ringW_ = w;
    ringH_ = h;
    pool_.clear();
    return glGetError() == GL_NO_ERROR;
}

bool RenderTargets::create(const CanvasConfig& config) {
    if (!canvas.create(config.width, config.height, TextureFormat::Bgra8, true)) return false;
    int ow = config.outWidth, oh = config.outHeight;
    if (ow % 4 == 0) {
        if (!luma.create(ow / 4, oh, TextureFormat::Bgra8, true)) return false;
        if (!chroma.create(ow / 4, oh / 2, TextureFormat::Bgra8, true)) return false;
    } else {
        if (!luma.create(ow, oh, TextureFormat::R8, true)) return false;
        if (!chroma.create(ow / 2, oh / 2, TextureFormat::Rg8, true)) return false;
    }
    if (!resizeRing(ow, oh)) logLine("gpu: read-back ring of %dx%d cannot be made", ow, oh);
    return true;
}

void RenderTargets::release() {
    releaseRing();
    pool_.clear();
    canvas.release();
    luma.release();
    chroma.release();
}

void RenderTargets::resetNv12Ring() {
    for (Slot& s : slots_) clearSlot(s);
}

Nv12Frame RenderTargets::grabNv12(int64_t stamp, int64_t* outStamp) {
    if (!luma.exists() || !chroma.exists() || !slots_[0].buffer || !canvas.exists()) return nullptr;
    const bool packed = luma.format == TextureFormat::Bgra8;
    const int w = packed ? luma.w * 4 : luma.w, h = luma.h;
    const bool lumaTaps = useFourTaps(canvas.w, w, false), chromaTaps = useFourTaps(canvas.w, w / 2, true);
    if (packed) {
        convertPlanePacked(false, canvas, luma, w, h, lumaTaps);
        convertPlanePacked(true, canvas, chroma, w, h, chromaTaps);
    } else {
        convertPlane(false, canvas.texture, luma, lumaTaps);
        convertPlane(true, canvas.texture, chroma, chromaTaps);
    }

    Slot& write = slots_[counter_ % kRingSlots];
    clearSlot(write);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, write.buffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    const GLenum lumaFormat = packed ? GL_RGBA : GL_RED, chromaFormat = packed ? GL_RGBA : GL_RG;
    glBindFramebuffer(GL_FRAMEBUFFER, luma.framebuffer);
    glReadPixels(0, 0, luma.w, h, lumaFormat, GL_UNSIGNED_BYTE, nullptr);
    glBindFramebuffer(GL_FRAMEBUFFER, chroma.framebuffer);
    glReadPixels(0, 0, chroma.w, chroma.h, chromaFormat, GL_UNSIGNED_BYTE,
                 reinterpret_cast<void*>(static_cast<uintptr_t>(w) * h));
    write.fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    write.stamp = stamp;
    write.filled = true;
    ++counter_;

    // The slot written two calls earlier: its copy has had two frames to land.
    Slot& read = slots_[counter_ % kRingSlots];
    Nv12Frame result;
    if (read.filled) {
        GLenum waited = glClientWaitSync(asSync(read.fence), GL_SYNC_FLUSH_COMMANDS_BIT, 100u * 1000 * 1000);
        if (waited == GL_ALREADY_SIGNALED || waited == GL_CONDITION_SATISFIED) {
            size_t bytes = static_cast<size_t>(w) * h * 3 / 2;
            glBindBuffer(GL_PIXEL_PACK_BUFFER, read.buffer);
            const void* mapped =
                glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(bytes), GL_MAP_READ_BIT);
            if (mapped) {
                auto frame = pool_.take(bytes);
                std::memcpy(frame->data(), mapped, bytes);
                *outStamp = read.stamp;
                result = frame;
                glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
            }
        }
        clearSlot(read);
    }
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    return result;
}
