/*
 * Turns the composed canvas into NV12 pictures through a ring of asynchronous read-backs. create
 * sizes the targets, the ring and the scratch memory for one of two paths; grabNv12 then queues a
 * copy into one slot and collects the slot filled two calls before. On the GPU path the planes are
 * converted before the read-back and the landed bytes are only copied, while on the CPU path the
 * slot holds RGBA, which takeRgba scales and converts in bands across threads. The path, the ring
 * size and scaled_ have to agree, and grabNv12 checks this on the CPU path before it queues
 * anything.
 */
#include "compositor/render_targets.h"

#include "libs/common/log.h"
#include "libs/seams/rgba_to_nv12.h"

#include <GLES3/gl3.h>
#include <cstring>
#include <libyuv/scale_argb.h>

namespace {

GLsync asSync(void* fence) { return static_cast<GLsync>(fence); }

// Threads that share the CPU conversion with the render thread: a 1080p
// picture takes about two milliseconds on one core; three parts keep it
// near two thirds of a millisecond of the frame.
constexpr int kConversionHelpers = 2;

// One picture for the CPU path: the read-back canvas, scaled into `scaled`
// first when the output is smaller, then converted.
struct ConversionJob {
    const uint8_t* canvas;
    int canvasW, canvasH;
    uint8_t* scaled;  // null: the output is the canvas's size
    libyuv::FilterMode filter;
    int w, h;
    uint8_t* nv12;
};

// Row pairs [begin, end) of the output: scales their rows (libyuv computes
// any band of the destination on its own) and converts them.
void convertPairs(void* context, int begin, int end) {
    const auto* job = static_cast<const ConversionJob*>(context);
    const uint8_t* rgba = job->canvas;
    if (job->scaled) {
        // A band writes only its own rows of the shared `scaled` buffer, so the threads need no
        // lock: pairs 180 to 360 cover rows 360 to 719. The scaler treats the four bytes of a
        // pixel alike, so RGBA order passes through it unchanged.
        libyuv::ARGBScaleClip(job->canvas, job->canvasW * 4, job->canvasW, job->canvasH, job->scaled, job->w * 4,
                              job->w, job->h, 0, 2 * begin, job->w, 2 * (end - begin), job->filter);
        rgba = job->scaled;
    }
    rgbaToNv12Rows(rgba, static_cast<size_t>(job->w) * 4, job->w, job->h, job->nv12, begin, end);
}

}  // namespace

// From a canvas of 1920, a luma width of 1280 gives 1900.8 > 1280 and turns the averaging on,
// while 1910 leaves it off. Chroma at full size compares 950.4 with 960 and stays off.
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
    ringBytes_ = 0;
}

bool RenderTargets::resizeRing(int w, int h, size_t bytes) {
    if (ringW_ == w && ringH_ == h && ringBytes_ == bytes && slots_[0].buffer) return true;
    releaseRing();
    for (Slot& s : slots_) {
        glGenBuffers(1, &s.buffer);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, s.buffer);
        glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(bytes), nullptr, GL_STREAM_READ);
    }
    // With a pack buffer bound, glReadPixels takes its pointer as an offset into it, so none may
    // stay bound for code that reads into plain memory.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    ringW_ = w;
    ringH_ = h;
    ringBytes_ = bytes;
    pool_.clear();
    return glGetError() == GL_NO_ERROR;
}

bool RenderTargets::create(const CanvasConfig& config) { return create(config, nv12Path()); }

bool RenderTargets::create(const CanvasConfig& config, Nv12Path path) {
    // Slots of the two paths hold different layouts, RGBA or NV12, so copies in flight from the
    // old path cannot be read by the new one.
    if (path != path_) resetNv12Ring();
    path_ = path;
    if (!canvas.create(config.width, config.height, TextureFormat::Bgra8, true)) return false;
    const int ow = config.outWidth, oh = config.outHeight;
    size_t ringBytes = static_cast<size_t>(ow) * oh * 3 / 2;
    if (path == Nv12Path::Cpu) {
        luma.release();
        chroma.release();
        // The whole canvas comes back and a smaller output is scaled on the
        // CPU: a scaling pass of llvmpipe costs several times as much.
        ringBytes = static_cast<size_t>(config.width) * config.height * 4;
        // An empty scaled_ is the sign for no scaling, which takeRgba and grabNv12 test; the swap
        // also gives the memory back, which clear() would not.
        if (ow == config.width && oh == config.height)
            std::vector<uint8_t>().swap(scaled_);
        else
            scaled_.resize(static_cast<size_t>(ow) * oh * 4);
        if (!rows_) rows_ = std::make_unique<ParallelRows>(kConversionHelpers, "nv12-convert");
    } else {
        std::vector<uint8_t>().swap(scaled_);
        if (ow % 4 == 0) {
            if (!luma.create(ow / 4, oh, TextureFormat::Bgra8, true)) return false;
            if (!chroma.create(ow / 4, oh / 2, TextureFormat::Bgra8, true)) return false;
        } else {
            if (!luma.create(ow, oh, TextureFormat::R8, true)) return false;
            if (!chroma.create(ow / 2, oh / 2, TextureFormat::Rg8, true)) return false;
        }
    }
    outW_ = ow;
    outH_ = oh;
    const bool cpu = path == Nv12Path::Cpu;
    if (!resizeRing(cpu ? config.width : ow, cpu ? config.height : oh, ringBytes))
        logLine("gpu: read-back ring of %dx%d cannot be made", ow, oh);
    return true;
}

// Needs the GL context current while anything is held; a second call, such as the destructor's,
// finds zero names and makes no GL call.
void RenderTargets::release() {
    releaseRing();
    pool_.clear();
    canvas.release();
    std::vector<uint8_t>().swap(scaled_);
    luma.release();
    chroma.release();
    rows_.reset();
    outW_ = outH_ = 0;
}

void RenderTargets::resetNv12Ring() {
    for (Slot& s : slots_) clearSlot(s);
}

void RenderTargets::queueGpuPlanes() {
    const bool packed = luma.format == TextureFormat::Bgra8;
    const int w = outW_, h = outH_;
    const bool lumaTaps = useFourTaps(canvas.w, w, false), chromaTaps = useFourTaps(canvas.w, w / 2, true);
    if (packed) {
        convertPlanePacked(false, canvas, luma, w, h, lumaTaps);
        convertPlanePacked(true, canvas, chroma, w, h, chromaTaps);
    } else {
        convertPlane(false, canvas.texture, luma, lumaTaps);
        convertPlane(true, canvas.texture, chroma, chromaTaps);
    }
    const GLenum lumaFormat = packed ? GL_RGBA : GL_RED, chromaFormat = packed ? GL_RGBA : GL_RG;
    // The pointers below are offsets into the pack buffer that grabNv12 has bound: luma starts at
    // 0 and chroma at w * h, which is 921,600 for 1280x720.
    glBindFramebuffer(GL_FRAMEBUFFER, luma.framebuffer);
    glReadPixels(0, 0, luma.w, h, lumaFormat, GL_UNSIGNED_BYTE, nullptr);
    glBindFramebuffer(GL_FRAMEBUFFER, chroma.framebuffer);
    glReadPixels(0, 0, chroma.w, chroma.h, chromaFormat, GL_UNSIGNED_BYTE,
                 reinterpret_cast<void*>(static_cast<uintptr_t>(w) * h));
}

void RenderTargets::queueRgba() {
    glBindFramebuffer(GL_FRAMEBUFFER, canvas.framebuffer);
    glReadPixels(0, 0, canvas.w, canvas.h, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
}

Nv12Frame RenderTargets::takePlanes(const void* mapped) {
    auto frame = pool_.take(static_cast<size_t>(outW_) * outH_ * 3 / 2);
    std::memcpy(frame->data(), mapped, frame->size());
    return frame;
}

Nv12Frame RenderTargets::takeRgba(const void* mapped) {
    auto frame = pool_.take(static_cast<size_t>(outW_) * outH_ * 3 / 2);
    // Box averaging when the output is more than 1 % narrower, as the
    // plane programs' four taps; bilinear otherwise.
    const libyuv::FilterMode filter =
        useFourTaps(ringW_, outW_, false) ? libyuv::kFilterBox : libyuv::kFilterBilinear;
    ConversionJob job{static_cast<const uint8_t*>(mapped), ringW_, ringH_, scaled_.empty() ? nullptr : scaled_.data(),
                      filter, outW_, outH_, frame->data()};
    rows_->run(outH_ / 2, convertPairs, &job);
    return frame;
}

Nv12Frame RenderTargets::grabNv12(int64_t stamp, int64_t* outStamp) {
    if (!slots_[0].buffer || !canvas.exists()) return nullptr;
    const bool cpu = path_ == Nv12Path::Cpu;
    // Rejects targets that are out of step, as after a create that stopped halfway: on the CPU
    // path the ring must match the canvas, and scaled_ must be filled exactly when the output size
    // differs from it.
    if (cpu ? !rows_ || ringW_ != canvas.w || ringH_ != canvas.h ||
                  (outW_ != canvas.w || outH_ != canvas.h) == scaled_.empty()
            : !luma.exists() || !chroma.exists())
        return nullptr;

    // With counter_ at 5 this writes slot 2; the increment makes it 6, so slot 0 is read, which
    // was written at 3.
    Slot& write = slots_[counter_ % kRingSlots];
    clearSlot(write);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, write.buffer);
    // The default alignment of 4 would pad R8 rows whose width is not a multiple of 4 and shift
    // the planes.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    if (cpu)
        queueRgba();
    else
        queueGpuPlanes();
    write.fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    write.stamp = stamp;
    write.filled = true;
    ++counter_;

    // The slot written two calls earlier: its copy has had two frames to land.
    Slot& read = slots_[counter_ % kRingSlots];
    Nv12Frame result;
    if (read.filled) {
        // Waits at most 100 ms; the flush bit makes sure the fence reaches the GPU, and a timeout
        // costs this picture only.
        GLenum waited = glClientWaitSync(asSync(read.fence), GL_SYNC_FLUSH_COMMANDS_BIT, 100u * 1000 * 1000);
        if (waited == GL_ALREADY_SIGNALED || waited == GL_CONDITION_SATISFIED) {
            glBindBuffer(GL_PIXEL_PACK_BUFFER, read.buffer);
            const void* mapped =
                glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(ringBytes_), GL_MAP_READ_BIT);
            if (mapped) {
                result = cpu ? takeRgba(mapped) : takePlanes(mapped);
                *outStamp = read.stamp;
                glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
            }
        }
        // Emptied on failure too, so a slot is neither delivered twice nor retried late.
        clearSlot(read);
    }
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    return result;
}
