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

// Three read-back slots with fences: each frame queues the canvas, and the
// picture of the frame queued two calls earlier is converted, so the read
// never waits on work the GPU has only just been given. The canvas comes
// back whole and is scaled and converted on the CPU (libyuv box or bilinear
// scaling, then the NV12 kernel the outputs use), which also serves
// software renderers, where a scaling pass costs several times as much.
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
    // No reader: forget the queued frames (the buffers stay).
    void reset();
    void release();

private:
    struct Slot {
        uint32_t buffer = 0;
        void* fence = nullptr;  // GLsync
        int64_t due = 0;
        int w = 0, h = 0;       // the camera size asked for when queued
        bool pending = false;
    };
    void clearSlot(Slot& s);
    bool ensureRing(int canvasW, int canvasH);
    void convert(const uint8_t* rgba, int w, int h);

    Slot slots_[3];
    unsigned counter_ = 0;
    int ringW_ = 0, ringH_ = 0;
    // The camera-sized RGBA picture (bars already black) and the NV12 result.
    std::vector<uint8_t> scaled_;
    std::vector<uint8_t> nv12_;
    VcamLetterbox box_;
    int canvasW_ = 0, canvasH_ = 0;
};
