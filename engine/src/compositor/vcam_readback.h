// The virtual camera's picture: the composed canvas letterboxed into the
// size the camera's reader asks for, as BT.709 limited NV12. Render thread.
#pragma once

#include "compositor/gpu_device.h"

#include <cstdint>
#include <vector>

// Where the canvas lands in a camera picture of w x h: the content size
// (even, the whole side when only 2 pixels or fewer would be left), its
// even offsets, and the same rectangle in clip space. Bars (luma 16,
// chroma 128) fill the rest.
struct VcamLetterbox {
    int cw = 0, ch = 0;
    int ox = 0, oy = 0;
    float left = -1, top = 1, right = 1, bottom = -1;
    bool bars() const;
    int w = 0, h = 0;
};
VcamLetterbox vcamLetterbox(int canvasW, int canvasH, int w, int h);

// A picture handed to the camera writer: NV12 of width x height, packed.
struct VcamPicture {
    const uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int64_t due = 0;  // the due time of the frame it shows
    explicit operator bool() const { return data != nullptr; }
};

// Three read-back slots with fences: each frame queues its work, and the
// picture of the frame queued two calls earlier is taken, so the read never
// waits on work the GPU has only just been given. On the device's GPU path
// (nv12Path()) the plane programs draw the letterboxed canvas into a luma
// and a chroma target of the camera's size (bars cleared to 16 and 128) and
// the planes come back; on the CPU path (software renderers, where a
// scaling pass costs several times as much) the canvas comes back whole and
// is scaled (libyuv) and converted with the outputs' NV12 kernel.
class VcamReadback {
public:
    VcamReadback() = default;
    VcamReadback(const VcamReadback&) = delete;
    VcamReadback& operator=(const VcamReadback&) = delete;
    ~VcamReadback() { release(); }

    // Queues this frame's canvas and returns the camera picture (w x h) of
    // the frame queued two calls earlier, or an empty one while the ring
    // fills or a read-back failed. The picture stays valid until the next
    // call.
    VcamPicture grab(const RenderTexture& canvas, int w, int h, int64_t due);
    VcamPicture grab(const RenderTexture& canvas, int w, int h, int64_t due, Nv12Path path);
    // No reader: forget the queued frames (the buffers stay).
    void reset();
    void release();

private:
    struct Slot {
        uint32_t buffer = 0;
        void* fence = nullptr;  // GLsync
        int64_t due = 0;
        int w = 0, h = 0;       // the camera size asked for when queued
        bool planes = false;    // NV12 planes (GPU path) rather than the RGBA canvas
        int canvasW = 0, canvasH = 0;
        bool pending = false;
    };
    void clearSlot(Slot& s);
    bool ensureRing(size_t bytes);
    void convert(const uint8_t* rgba, int w, int h);
    // GPU path: the letterboxed planes of w x h queued into the bound buffer.
    bool queuePlanes(const RenderTexture& canvas, int w, int h);

    Slot slots_[3];
    unsigned counter_ = 0;
    size_t ringBytes_ = 0;
    int ringW_ = 0, ringH_ = 0;  // the canvas of the CPU path's conversion
    RenderTexture luma_, chroma_;  // GPU path, the camera's size
    // The camera-sized RGBA picture (bars already black) and the NV12 result.
    std::vector<uint8_t> scaled_;
    std::vector<uint8_t> nv12_;
    VcamLetterbox box_;
    int canvasW_ = 0, canvasH_ = 0;
};
