// One preview frame: the canvas letterboxed in the window, the message
// cards over it, and the selection overlay. Render thread.
#include "compositor/preview.h"

#include <GLES3/gl3.h>
#include <algorithm>

namespace {

const float kBackground[4] = {0.035f, 0.05f, 0.09f, 1};
const float kSelected[4] = {0.22f, 0.78f, 1, 1};
const float kSelectedLocked[4] = {1, 0.42f, 0.42f, 1};
const float kWidget[4] = {0.13f, 0.47f, 0.62f, 0.55f};
constexpr float kHandleSize = 8;

// Draws in window pixels with y down onto a surface whose row 0 is the
// bottom: the rectangle and the picture are both turned over.
class WindowPainter {
public:
    WindowPainter(float w, float h) : w_(w), h_(h) {}

    void picture(uint32_t texture, const Rect& r, int mode) const {
        const TexRect upsideDown{0, 1, 1, -1};
        drawQuad(texture, flip(r), w_, h_, mode, 1, nullptr, &upsideDown);
    }
    void fill(const Rect& r, const float* color) const { drawQuad(0, flip(r), w_, h_, kDrawColorFill, 1, color); }
    // Four bars inside the rectangle.
    void outline(const Rect& r, float t, const float* color) const {
        // The side bars start t below the top and are 2t shorter, so the four bars never overlap
        // and a translucent colour covers the corners once. With r.h 100 and t 2 they are 96 high.
        fill(Rect{r.x, r.y, r.w, t}, color);
        fill(Rect{r.x, r.y + r.h - t, r.w, t}, color);
        fill(Rect{r.x, r.y + t, t, r.h - 2 * t}, color);
        fill(Rect{r.x + r.w - t, r.y + t, t, r.h - 2 * t}, color);
    }

private:
    // Mirrors the rectangle about the window's height: at h_ 600, y 10 and height 50 become y 540.
    Rect flip(const Rect& r) const { return Rect{r.x, h_ - r.y - r.h, r.w, r.h}; }
    float w_, h_;
};

// At scale 0.5 and offsetX 100, canvas x 200 lands on window x 200, and a width of 300 becomes
// 150.
Rect toWindow(const Rect& r, const PreviewMapping& m) {
    return Rect{m.offsetX + r.x * m.scale, m.offsetY + r.y * m.scale, r.w * m.scale, r.h * m.scale};
}

}  // namespace

void renderPreview(Preview& preview, const RenderTexture& canvas, int cw, int ch,
                   const std::vector<PreviewOverlay>& overlays, int W, int H, uint32_t framebuffer) {
    W = std::max(W, 1);
    H = std::max(H, 1);
    // Mapping, layers and selection all come from this one frame, so the outlines lie exactly on
    // the picture drawn beneath them.
    const Preview::Frame frame = preview.takeFrame(W, H, cw, ch);
    const PreviewMapping& m = frame.mapping;

    beginFramebufferPass(framebuffer, W, H);
    // Clears the whole window, which colours the bars beside the canvas and is all that shows
    // while there is no canvas texture.
    glClearColor(kBackground[0], kBackground[1], kBackground[2], kBackground[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    const WindowPainter paint(static_cast<float>(W), static_cast<float>(H));
    if (canvas.exists())
        paint.picture(canvas.texture, Rect{m.offsetX, m.offsetY, m.canvasW * m.scale, m.canvasH * m.scale},
                      kDrawOpaque);
    for (const PreviewOverlay& o : overlays)
        if (o.texture) paint.picture(o.texture, toWindow(o.rect, m), kDrawPremultiplied);

    for (const PreviewLayer& l : frame.layers) {
        // The empty check keeps a layer with an empty id from counting as selected when nothing
        // is.
        const bool selected = !frame.selected.empty() && l.id == frame.selected;
        if (!l.visible || (!selected && !l.widget)) continue;
        const Rect r = toWindow(l.rect, m);
        if (!selected) {
            paint.outline(r, 1, kWidget);
            continue;
        }
        paint.outline(r, 2, l.locked ? kSelectedLocked : kSelected);
        if (l.locked) continue;
        // Left, middle and right crossed with top, middle and bottom give the handle centres. They
        // are already window pixels, so the squares stay 8 pixels wide at any scale and reach 4
        // pixels beyond the rectangle.
        const float xs[3] = {r.x, r.x + r.w / 2, r.x + r.w};
        const float ys[3] = {r.y, r.y + r.h / 2, r.y + r.h};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                if (i == 1 && j == 1) continue;  // no handle at the centre
                paint.fill(Rect{xs[i] - kHandleSize / 2, ys[j] - kHandleSize / 2, kHandleSize, kHandleSize},
                           kSelected);
            }
    }
}
