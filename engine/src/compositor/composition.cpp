/*
 * Builds the canvas picture from the scene's sources. composeCanvas picks how the pass starts,
 * then hands each visible source to drawSource in list order, so later ones land on top.
 * drawSource works out where the picture goes and which part of it is read, then draws it directly
 * or through the filters. It binds no target itself, so a pass must already be open.
 */
#include "compositor/composition.h"

#include <algorithm>

TexRect sourceRectOf(float pw, float ph, float cw, float ch, const float crop[4], bool flipH, bool flipV) {
    TexRect r;  // (0, 0, 1, 1)
    float l = crop[0], t = crop[1], rr = crop[2], b = crop[3];
    if (pw != 0 && ph != 0 && l + t + rr + b > 0) {
        // At least one pixel stays, however large the crop. With cw 400, left 100 and right 60, x
        // is 0.25 and w is 0.6.
        r.x = std::min(cw - 1, l) / cw;
        r.y = std::min(ch - 1, t) / ch;
        r.w = std::max(cw - l - rr, 1.0f) / cw;
        r.h = std::max(ch - t - b, 1.0f) / ch;
    }
    // A flip starts at the far edge and runs backwards: x 0.25, w 0.6 becomes x 0.85, w -0.6.
    if (flipH) {
        r.x += r.w;
        r.w = -r.w;
    }
    if (flipV) {
        r.y += r.h;
        r.h = -r.h;
    }
    return r;
}

// pw and ph must be above zero, since both divide. A 400x200 picture in a 300x300 dst scales by
// 0.75 to 300x150, 75 down.
Rect fitRect(float pw, float ph, const Rect& dst) {
    const float scale = std::min(dst.h / ph, dst.w / pw);
    const float w = pw * scale, h = ph * scale;
    return Rect{dst.x + (dst.w - w) / 2, dst.y + (dst.h - h) / 2, w, h};
}

void drawSource(const Source& s, const Rect& dst, const DrawSettings& settings, float W, float H) {
    int mode = s.drawMode;
    if (mode < 0) return;
    if (mode == kDrawColorFill) {
        const float color[4] = {s.color[0], s.color[1], s.color[2], s.colorAlpha};
        drawQuad(0, dst, W, H, kDrawColorFill, settings.opacity, color, nullptr);
        return;
    }
    if (!s.hasPicture || !s.texture.exists()) return;
    float pw = static_cast<float>(s.texture.w), ph = static_cast<float>(s.texture.h);
    Rect to = dst;
    if (s.fitPicture) {
        // Only the top half holds colour, so the aspect comes from half the texture height.
        if (mode == kDrawStackedAlpha) ph = static_cast<float>(s.texture.h / 2);
        if (!(pw > 0) || !(ph > 0)) return;
        to = fitRect(pw, ph, dst);
    }
    // Pages crop in page pixels once they are built; every other picture in
    // its own pixels.
    TexRect src = sourceRectOf(pw, ph, pw, ph, settings.crop, settings.flipH, settings.flipV);
    const bool exact = drawsTexelsExactly(to, &src, s.texture.w, s.texture.h);
    if (!settings.fx.active()) {
        drawQuad(s.texture.texture, to, W, H, mode, settings.opacity, nullptr, &src, exact);
        return;
    }
    FilterBlock fx = settings.fx;
    fx.texelW = 1.0f / (pw < 2 ? 1.0f : pw);
    fx.texelH = 1.0f / (ph < 2 ? 1.0f : ph);
    drawFiltered(s.texture.texture, to, W, H, mode, settings.opacity, &src, fx, exact);
}

namespace {

// Whether drawing the source writes every canvas pixel with alpha 1 (an
// opaque picture or fill at full opacity over the whole canvas), so the
// clear before it would be overwritten anyway.
bool coversCanvasOpaquely(const Source& s, float W, float H) {
    if (s.draw.opacity < 1.0f) return false;
    if (s.drawMode == kDrawColorFill) {
        if (s.colorAlpha < 1.0f) return false;
    } else if (s.drawMode != kDrawOpaque || !s.hasPicture || !s.texture.exists() || s.draw.fx.active() ||
               s.fitPicture) {
        return false;
    }
    const Rect& r = s.rect;
    return r.x <= 0 && r.y <= 0 && r.x + r.w >= W && r.y + r.h >= H;
}

}  // namespace

void composeCanvas(const Scene& scene, const RenderTexture& canvas) {
    const float W = static_cast<float>(canvas.w), H = static_cast<float>(canvas.h);
    const Source* first = nullptr;
    for (const auto& s : scene.sources)
        if (s && s->visible && s->drawMode >= 0) {
            first = s.get();
            break;
        }
    // Skipping the clear is right only for the backmost drawable source, as nothing lies beneath
    // it.
    bool bound = first && coversCanvasOpaquely(*first, W, H) ? beginPass(canvas) : clearPass(canvas);
    if (!bound) return;
    for (const auto& s : scene.sources)
        if (s && s->visible) drawSource(*s, s->rect, s->draw, W, H);
}
