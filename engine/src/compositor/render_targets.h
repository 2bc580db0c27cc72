// The canvas and NV12 render targets, and the read-back ring that turns the
// canvas into NV12 pictures for the encoder outputs. Render thread only.
#pragma once

#include "compositor/canvas_config.h"
#include "compositor/gpu_device.h"
#include "libs/common/parallel_rows.h"
#include "libs/seams/nv12_frame.h"

#include <cstdint>
#include <memory>
#include <vector>

// Four-tap averaging is on when the canvas is more than 1 % wider than the
// destination (chroma: half the canvas width); the height is not compared.
bool useFourTaps(int canvasWidth, int destWidth, bool chroma);

// Whether the device can native-encode from an NV12 texture: never with GLES
// (no NV12 render target); the native feed is skipped.
bool createNv12Target(int width, int height);

class RenderTargets {
public:
    RenderTargets() = default;
    RenderTargets(const RenderTargets&) = delete;
    RenderTargets& operator=(const RenderTargets&) = delete;
    ~RenderTargets() { release(); }

    // (Re)creates the canvas, the planes and the read-back ring at the
    // config's sizes; false as soon as one render target fails (that target
    // stays empty and the drawing on it does nothing). The NV12 path is the
    // device's (nv12Path()) unless given.
    bool create(const CanvasConfig& config);
    bool create(const CanvasConfig& config, Nv12Path path);
    // Releases every target and the ring.
    void release();

    // Queues the asynchronous read-back of this frame (pixel-buffer ring of
    // 3 slots with fences) and returns the NV12 picture of the frame queued
    // two calls earlier with its time stamp, or null while the ring fills or
    // when a read-back fails. Never waits for the GPU to go idle.
    // GPU path: the plane programs convert the canvas and the planes are
    // read back. CPU path: the canvas is read back as RGBA, scaled to the
    // output size when that is smaller (libyuv: box filter past 1 %,
    // bilinear below) and converted here, its rows shared with two helper
    // threads.
    Nv12Frame grabNv12(int64_t stamp, int64_t* outStamp);
    // Forgets what the ring holds (rate change, no output needing it).
    void resetNv12Ring();

    // The composed canvas of the current frame (canvas size, RGBA8 target).
    RenderTexture canvas;
    // NV12 planes of the output size (GPU path only). When the output width is a multiple
    // of 4 they are packed RGBA8 targets whose bytes are the plane's bytes
    // (luma w/4 x h, chroma w/4 x h/2 of U,V pairs: a quarter of the
    // fragments and a plain RGBA read-back); otherwise luma R8 (w x h) and
    // chroma RG8 (w/2 x h/2).
    RenderTexture luma;
    RenderTexture chroma;

private:
    // One read-back slot: a pixel-pack buffer that receives both planes
    // packed as NV12 (luma rows, then the interleaved chroma rows), or the
    // RGBA canvas on the CPU path, and the fence that says the copy has
    // landed.
    struct Slot {
        uint32_t buffer = 0;
        void* fence = nullptr;  // GLsync
        int64_t stamp = 0;
        bool filled = false;
    };
    static constexpr int kRingSlots = 3;

    void clearSlot(Slot& s);
    void releaseRing();
    bool resizeRing(int w, int h, size_t bytes);
    // Queues the read-back of this frame into the ring's write slot.
    void queueGpuPlanes();
    void queueRgba();
    // Copies / converts a landed slot into a pooled picture.
    Nv12Frame takePlanes(const void* mapped);
    Nv12Frame takeRgba(const void* mapped);

    Nv12Path path_ = Nv12Path::Gpu;
    // The canvas at the output size (CPU path, smaller output only).
    std::vector<uint8_t> scaled_;
    // Helper threads of the CPU conversion, made with the first CPU-path
    // targets.
    std::unique_ptr<ParallelRows> rows_;

    Slot slots_[kRingSlots];
    unsigned counter_ = 0;
    int outW_ = 0, outH_ = 0;
    int ringW_ = 0, ringH_ = 0;  // the canvas (CPU path) or the output (GPU path)
    size_t ringBytes_ = 0;
    // Pictures handed to the outputs come back here once every output has
    // dropped them.
    Nv12FramePool pool_;
};
