// The canvas state, the canvas and NV12 render targets, and the read-back
// ring that turns the canvas into NV12 pictures for the encoder outputs.
// Everything here is render-thread state unless marked atomic.
#pragma once

#include "compositor/gpu_device.h"
#include "outputs/output.h"

#include <atomic>
#include <cstdint>

// The canvas settings. width/height/outWidth/outHeight are written by
// "canvas.set" on the render thread and read there; fps and previewFps are
// atomic because other threads read them (captures, the preview, stats).
struct CanvasConfig {
    int width = 1280;
    int height = 720;
    std::atomic<int> fps{30};
    int outWidth = 1280;
    int outHeight = 720;
    std::atomic<int> previewFps{30};
};
extern CanvasConfig canvasConfig;

// The composed canvas of the current frame (canvas size, RGBA8 target).
extern RenderTexture canvasTarget;
// NV12 planes of the output size. When the output width is a multiple of 4
// they are packed RGBA8 targets whose bytes are the plane's bytes (luma
// w/4 x h, chroma w/4 x h/2 of U,V pairs: a quarter of the fragments and a
// plain RGBA read-back); otherwise luma R8 (w x h) and chroma RG8
// (w/2 x h/2).
extern RenderTexture lumaPlane;
extern RenderTexture chromaPlane;

// (Re)creates the canvas, the planes and the read-back ring at the current
// sizes; false as soon as one render target fails (that target stays empty
// and the drawing on it does nothing).
bool createRenderTargets();
// Releases every target and the ring (end of the render thread).
void releaseRenderTargets();

// Four-tap averaging is on when the canvas is more than 1 % wider than the
// destination (chroma: half the canvas width); the height is not compared.
bool useFourTaps(int canvasWidth, int destWidth, bool chroma);

// Converts the canvas into the planes, queues their asynchronous read-back
// (pixel-buffer ring of 3 slots with fences) and returns the picture queued
// two calls earlier with its time stamp, or null while the ring fills or when
// a read-back fails. Never waits for the GPU to go idle.
Nv12Frame grabNv12(int64_t stamp, int64_t* outStamp);
// Forgets what the ring holds (rate change, no output needing it).
void resetNv12Ring();
// Whether the device can native-encode from an NV12 texture: never with GLES
// (no NV12 render target); the native feed is skipped.
bool createNv12Target(int width, int height);
