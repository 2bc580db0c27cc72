#include "compositor/render_targets.h"

#include "common/log.h"

#include <GLES3/gl3.h>
#include <cstring>
#include <vector>

CanvasConfig canvasConfig;
RenderTexture canvasTarget;
RenderTexture lumaPlane;
RenderTexture chromaPlane;

namespace {

// One read-back slot: a pixel-pack buffer that receives both planes packed
// as NV12 (luma rows, then the interleaved chroma rows) and the fence that
// says the copy has landed.
struct ReadbackSlot {
    GLuint buffer = 0;
    GLsync fence = nullptr;
    int64_t stamp = 0;
    bool filled = false;
};

constexpr int kRingSlots = 3;

struct Readback {
    ReadbackSlot slots[kRingSlots];
    unsigned counter = 0;
    int w = 0, h = 0;
    // Pictures handed to the outputs come back here once every output has
    // dropped them, so the steady path never allocates.
    std::vector<std::shared_ptr<std::vector<uint8_t>>> pool;
};

Readback ring;

void clearSlot(ReadbackSlot& s) {
    if (s.fence) glDeleteSync(s.fence);
    s.fence = nullptr;
    s.filled = false;
}

void releaseRing() {
    for (ReadbackSlot& s : ring.slots) {
        clearSlot(s);
        if (s.buffer) glDeleteBuffers(1, &s.buffer);
        s.buffer = 0;
    }
    ring.w = ring.h = 0;
}

bool resizeRing(int w, int h) {
    if (ring.w == w && ring.h == h && ring.slots[0].buffer) return true;
    releaseRing();
    size_t bytes = static_cast<size_t>(w) * h * 3 / 2;
    for (ReadbackSlot& s : ring.slots) {
        glGenBuffers(1, &s.buffer);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, s.buffer);
        glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(bytes), nullptr, GL_STREAM_READ);
    }
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    ring.w = w;
    ring.h = h;
    ring.pool.clear();
    return glGetError() == GL_NO_ERROR;
}

std::shared_ptr<std::vector<uint8_t>> takePooledFrame(size_t bytes) {
    for (auto& f : ring.pool)
        if (f.use_count() == 1 && f->size() == bytes) return f;
    auto f = std::make_shared<std::vector<uint8_t>>(bytes);
    // Bounded: when the outputs hold more than this, extra pictures are
    // plain allocations that are freed when the outputs drop them.
    if (ring.pool.size() < 12) ring.pool.push_back(f);
    return f;
}

}  // namespace

bool useFourTaps(int canvasWidth, int destWidth, bool chroma) {
    return static_cast<double>(canvasWidth) * (chroma ? 0.5 : 1.0) * 0.99 > destWidth;
}

bool createRenderTargets() {
    if (!canvasTarget.create(canvasConfig.width, canvasConfig.height, TextureFormat::Bgra8, true)) return false;
    int ow = canvasConfig.outWidth, oh = canvasConfig.outHeight;
    if (ow % 4 == 0) {
        if (!lumaPlane.create(ow / 4, oh, TextureFormat::Bgra8, true)) return false;
        if (!chromaPlane.create(ow / 4, oh / 2, TextureFormat::Bgra8, true)) return false;
    } else {
        if (!lumaPlane.create(ow, oh, TextureFormat::R8, true)) return false;
        if (!chromaPlane.create(ow / 2, oh / 2, TextureFormat::Rg8, true)) return false;
    }
    if (!resizeRing(ow, oh)) logLine("gpu: read-back ring of %dx%d cannot be made", ow, oh);
    return true;
}

void releaseRenderTargets() {
    releaseRing();
    ring.pool.clear();
    canvasTarget.release();
    lumaPlane.release();
    chromaPlane.release();
}

void resetNv12Ring() {
    for (ReadbackSlot& s : ring.slots) clearSlot(s);
}

bool createNv12Target(int, int) { return false; }

Nv12Frame grabNv12(int64_t stamp, int64_t* outStamp) {
    if (!lumaPlane.exists() || !chromaPlane.exists() || !ring.slots[0].buffer || !canvasTarget.exists())
        return nullptr;
    const bool packed = lumaPlane.format == TextureFormat::Bgra8;
    const int w = packed ? lumaPlane.w * 4 : lumaPlane.w, h = lumaPlane.h;
    const bool lumaTaps = useFourTaps(canvasTarget.w, w, false), chromaTaps = useFourTaps(canvasTarget.w, w / 2, true);
    if (packed) {
        convertPlanePacked(false, canvasTarget, lumaPlane, w, h, lumaTaps);
        convertPlanePacked(true, canvasTarget, chromaPlane, w, h, chromaTaps);
    } else {
        convertPlane(false, canvasTarget.texture, lumaPlane, lumaTaps);
        convertPlane(true, canvasTarget.texture, chromaPlane, chromaTaps);
    }

    ReadbackSlot& write = ring.slots[ring.counter % kRingSlots];
    clearSlot(write);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, write.buffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    const GLenum lumaFormat = packed ? GL_RGBA : GL_RED, chromaFormat = packed ? GL_RGBA : GL_RG;
    glBindFramebuffer(GL_FRAMEBUFFER, lumaPlane.framebuffer);
    glReadPixels(0, 0, lumaPlane.w, h, lumaFormat, GL_UNSIGNED_BYTE, nullptr);
    glBindFramebuffer(GL_FRAMEBUFFER, chromaPlane.framebuffer);
    glReadPixels(0, 0, chromaPlane.w, chromaPlane.h, chromaFormat, GL_UNSIGNED_BYTE,
                 reinterpret_cast<void*>(static_cast<uintptr_t>(w) * h));
    write.fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    write.stamp = stamp;
    write.filled = true;
    ++ring.counter;

    // The slot written two calls earlier: its copy has had two frames to land.
    ReadbackSlot& read = ring.slots[ring.counter % kRingSlots];
    Nv12Frame result;
    if (read.filled) {
        GLenum waited = glClientWaitSync(read.fence, GL_SYNC_FLUSH_COMMANDS_BIT, 100u * 1000 * 1000);
        if (waited == GL_ALREADY_SIGNALED || waited == GL_CONDITION_SATISFIED) {
            size_t bytes = static_cast<size_t>(w) * h * 3 / 2;
            glBindBuffer(GL_PIXEL_PACK_BUFFER, read.buffer);
            const void* mapped = glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(bytes),
                                                  GL_MAP_READ_BIT);
            if (mapped) {
                auto frame = takePooledFrame(bytes);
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
