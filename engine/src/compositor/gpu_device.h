// The engine's GPU device: an OpenGL ES 3 context through EGL (the X11
// platform with $DISPLAY, else surfaceless; Mesa's llvmpipe without a GPU),
// the built-in programs, render textures and the draw primitives every
// picture path shares.
//
// Every GL call runs on the render thread (after initGpu, which compiles the
// programs on the main thread before the render thread exists). Memory row 0
// is the top row of every texture, render target and read-back.
#pragma once

class EventSink;

#include "libs/common/failure.h"

#include <cstdint>
#include <string>

// Makes the EGL display and the GLES 3 context, reads the renderer's name and
// compiles every built-in program. A failure (English reason only; the
// caller words the user's text) when no usable device exists or a built-in
// program does not compile. Main thread, once, before the render thread
// starts; leaves no context current.
Result<> initGpu();

// GL_RENDERER of the device ("gpu" of "ready" and of the reply to "hello").
const std::string& adapterName();

// Where the outputs' NV12 pictures are made. On a hardware GPU the plane
// programs convert the canvas and only the planes are read back. On a
// software renderer those passes are compiled shaders run on the CPU and
// cost many times what a vector loop does, so the canvas is read back as
// RGBA and converted on the CPU.
enum class Nv12Path { Gpu, Cpu };

// The path for a renderer name (GL_RENDERER): the CPU for llvmpipe,
// softpipe and SwiftShader. A choice of "cpu" or "gpu" (MIVORA_NV12_PATH)
// wins; anything else is ignored.
Nv12Path chooseNv12Path(const std::string& renderer, const char* choice);

// The path initGpu chose for this device.
Nv12Path nv12Path();

// Binds the context to the calling thread (the render thread) / releases it.
bool gpuMakeCurrent();
void gpuReleaseCurrent();

// Destroys the programs, the context and the display (main thread, at
// shut-down, after the render thread has released every texture).
void shutdownGpu();

// Render thread, once per frame: checks the robust context's reset status.
// A reset is logged and reported once ("gpu.reset"); true while the device is
// lost (drawing then goes on against the dead context and has no effect).
bool gpuCheckReset(EventSink& events);

// Window surfaces of the preview and the projector. The windows are made
// on their own threads with the X visual of the engine's config; the
// surfaces live on the render thread, like every other GL object.
//
// The visual id a window needs for the engine's EGL config: 0 when the
// device cannot draw into X windows (surfaceless, no config). Any thread
// after initGpu.
unsigned long gpuWindowVisualId();
// An EGL window surface on the engine's display for an X window that exists
// (see window_surface.h), never null; a failure holds the EGL error as its
// reason. Any thread (EGL serialises its display); destroyed on the thread
// where it was last current, or anywhere when it never was.
Result<void*> gpuCreateWindowSurface(unsigned long window);
void gpuDestroyWindowSurface(void* surface);
// Makes the surface the context's draw target (framebuffer 0) with swap
// interval 0: a present never waits for the monitor. Render thread.
bool gpuBeginWindowFrame(void* surface);
// Presents the surface and binds the context to no surface again.
bool gpuPresentWindowFrame(void* surface);

// Texture formats by the numbers the rest of the engine knows them by.
enum class TextureFormat : int {
    Bgra8 = 87,  // canvas, sources, widgets (stored as RGBA; BGRA uploads swizzle)
    Rg8 = 49,    // NV12 chroma plane
    R8 = 61,     // NV12 luma plane
};

// A texture with, when made as a render target, its framebuffer. Owned by one
// record; moving is allowed, copying never needed. Render thread only.
struct RenderTexture {
    uint32_t texture = 0;  // GL texture name, 0 when absent
    uint32_t framebuffer = 0;  // present only for render targets
    int w = 0;
    int h = 0;
    TextureFormat format = TextureFormat::Bgra8;
    bool bgraSwizzle = false;  // holds BGRA bytes read through a swizzle

    RenderTexture() = default;
    RenderTexture(const RenderTexture&) = delete;
    RenderTexture& operator=(const RenderTexture&) = delete;
    RenderTexture(RenderTexture&& o) noexcept;
    RenderTexture& operator=(RenderTexture&& o) noexcept;
    ~RenderTexture() { release(); }

    // True at once when a texture of this size and format exists (the render
    // target flag is not compared). Otherwise re-creates it; a zero or
    // negative size leaves the record empty and returns false.
    bool create(int width, int height, TextureFormat fmt, bool renderTarget);
    void release();
    bool exists() const { return texture != 0; }

    // Puts a CPU picture into the texture, re-creating it when the size
    // changes. BGRA bytes (Cairo, captures, decoders) go up as RGBA with a
    // swizzle; strideBytes is the distance between rows (0: packed).
    bool uploadBgra(const uint8_t* pixels, int width, int height, int strideBytes = 0);
    bool uploadRgba(const uint8_t* pixels, int width, int height, int strideBytes = 0);
};

// Destination rectangle in target pixels (y down), as the scene stores it.
struct Rect {
    float x = 0, y = 0, w = 0, h = 0;
};

// Source rectangle in texture coordinates (0..1, v down); a negative width or
// height mirrors the picture.
struct TexRect {
    float x = 0, y = 0, w = 1, h = 1;
};

// Draw modes of a picture; every mode yields premultiplied colour times the
// opacity.
enum DrawMode : int {
    kDrawOpaque = 0,         // alpha forced to 1
    kDrawStraightAlpha = 1,  // rgb multiplied by alpha
    kDrawPremultiplied = 2,  // unchanged
    kDrawColorFill = 3,      // the fill colour, no texture read
    kDrawStackedAlpha = 4,   // colour in the top half, alpha in the green of the bottom half
};

// Filter operation types of the filter block.
enum FilterOp : int {
    kFxColorCorrection = 1,
    kFxChromaKey = 2,
    kFxColorKey = 3,
    kFxLumaKey = 4,
};

constexpr int kMaxFilterOps = 8;

// The filter block of one draw: head (operation count, texel width, texel
// height, sharpen amount) and up to 8 operations of four vectors each:
// [type, a, b, c], p1, p2, p3. Operations beyond count are ignored.
struct FilterBlock {
    int count = 0;
    float texelW = 0, texelH = 0;
    float sharpen = 0;
    float ops[kMaxFilterOps][16] = {};
    bool active() const { return count > 0 || sharpen > 0; }
};

// Makes the target's framebuffer the only output at its own size with the
// fixed pipeline (no depth, sampler at unit 0). clearPass also clears it to
// opaque black. False when the target has no framebuffer.
bool beginPass(const RenderTexture& target);
bool clearPass(const RenderTexture& target);
// The same for any framebuffer of w x h, 0 being the window surface current
// on this thread (whose row 0 is the bottom row: a window's picture is
// drawn upside down in the engine's convention).
void beginFramebufferPass(uint32_t framebuffer, int w, int h);

// One rectangle with the draw mode's program and premultiplied blending.
// Mode 3 reads no texture (pass 0) and writes color (RGBA, taken as
// premultiplied) times the opacity; src null means the whole picture.
// exact: every fragment samples a texel centre (see drawsTexelsExactly);
// the draw then samples the nearest texel, which gives the same values as
// the bilinear sample for much less work on a software renderer (not in
// the stacked-alpha mode, whose halves are stretched).
void drawQuad(uint32_t texture, const Rect& dst, float targetW, float targetH, int mode, float opacity,
              const float* color = nullptr, const TexRect* src = nullptr, bool exact = false);

// Whether a picture of texW x texH drawn from src (null: whole) into dst
// maps one texel to one target pixel at whole-pixel offsets (mirrored or
// not), so that every fragment centre falls on a texel centre.
bool drawsTexelsExactly(const Rect& dst, const TexRect* src, int texW, int texH);

// The same through the filter program of the block's chain (generated for
// the chain's signature and cached). A block with no operations and no
// sharpen draws exactly like drawQuad.
void drawFiltered(uint32_t texture, const Rect& dst, float targetW, float targetH, int mode, float opacity,
                  const TexRect* src, const FilterBlock& fx, bool exact = false);

// NV12 conversion of a picture into one plane (BT.709 limited range). The
// luma plane is R8 at the output size, the chroma plane RG8 (U, V) at half
// size. clip: destination (left, top, right, bottom) in clip space with +1 at
// the top, or null for the whole plane; dw, dh: the destination size that
// clip stands for (ignored without clip). fourTap averages four samples a
// quarter of a destination texel from the centre (downscaling).
void convertPlane(bool chroma, uint32_t sourceTexture, const RenderTexture& plane, bool fourTap,
                  const float* clip = nullptr, int dw = 0, int dh = 0);

// The same conversion of a whole picture into a packed RGBA8 target whose
// bytes are the plane's bytes: luma target (outW / 4) x outH, chroma target
// (outW / 4) x (outH / 2) holding U,V pairs. outW must be a multiple of 4.
void convertPlanePacked(bool chroma, const RenderTexture& source, const RenderTexture& packed, int outW, int outH,
                        bool fourTap);

// Reads a render target's pixels synchronously (snapshot, tests; never on
// the steady path of a frame). RGBA8 rows (4 bytes a pixel) for Bgra8
// targets, 1 byte for R8, 2 for Rg8; row 0 is the top.
bool readTexturePixels(const RenderTexture& target, uint8_t* out);

// Number of filter programs generated so far (the cache is per signature).
int filterProgramCount();
