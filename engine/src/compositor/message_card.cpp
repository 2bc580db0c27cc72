#include "compositor/message_card.h"

#include "libs/common/clock.h"
#include "libs/common/json.h"
#include "libs/common/log.h"
#include "compositor/scene.h"
#include "compositor/text_paint.h"
#include "compositor/text_painter.h"
#include "compositor/text_style.h"

#include <algorithm>
#include <cairo.h>
#include <cmath>
#include <optional>

namespace {

// Straight colours of the card.
constexpr double kFill[4] = {0.03, 0.07, 0.14, 0.82};
constexpr double kBorder[4] = {56 / 255.0, 200 / 255.0, 255 / 255.0, 0.85};
constexpr uint32_t kTitleColor = 0xFFFFFF;
// (0.75, 0.86, 0.95) to the nearest byte.
constexpr uint32_t kSubtitleColor = 0xBFDBF2;

constexpr int kMinCardW = 64;
constexpr int kMinCardH = 48;
constexpr int kMaxCardSide = 1 << 20;

// The calling thread's painting canvas (the render thread's); its memory is
// kept between paints.
TextureCanvas& renderThreadCanvas() {
    thread_local TextureCanvas canvas;
    return canvas;
}

}  // namespace

double messageCardScale(int width, int height) {
    return std::max(std::min(height / 240.0, width / 640.0), 0.5);
}

CardSize messageCardSize(const Rect& rect) {
    // A negative or NaN size gives the minimum; an absurd one stays absurd
    // (and fails to paint) without overflowing.
    auto side = [](float v, int least) {
        if (!(v > least)) return least;
        if (!(v < kMaxCardSide)) return kMaxCardSide;
        return static_cast<int>(std::lround(v));
    };
    return CardSize{side(rect.w, kMinCardW), side(rect.h, kMinCardH)};
}

Result<> paintMessageCard(TextureCanvas& canvas, int width, int height, const std::string& title,
                          const std::string& subtitle, bool dashed) {
    if (!canvas.begin(width, height)) return Failure{"no picture memory", ""};
    cairo_t* cr = canvas.context();
    const double W = width, H = height;
    const double k = messageCardScale(width, height);

    const double l = 4 * k, t = 4 * k, r = W - 4 * k, b = H - 4 * k;
    if (r > l && b > t) {
        roundedRectPath(cr, l, t, r, b, 16 * k);
        cairo_set_source_rgba(cr, kFill[0], kFill[1], kFill[2], kFill[3]);
        cairo_fill_preserve(cr);

        const double stroke = 2.5 * k;
        cairo_set_source_rgba(cr, kBorder[0], kBorder[1], kBorder[2], kBorder[3]);
        cairo_set_line_width(cr, stroke);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        cairo_set_miter_limit(cr, 10);
        if (dashed) {
            // Dashes and gaps of two stroke widths; the round caps add half
            // a width at each end of every dash.
            const double dashes[2] = {2 * stroke, 2 * stroke};
            cairo_set_dash(cr, dashes, 2, 0);
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        }
        cairo_stroke(cr);
        cairo_set_dash(cr, nullptr, 0, 0);
    }

    const float textX = static_cast<float>(12 * k);
    const float textW = static_cast<float>(W - 24 * k);
    if (!title.empty()) {
        TextFormatPtr format = makeTextFormat(static_cast<float>(30 * k), true, true, kAlignCenter);
        if (!format) {
            canvas.end();
            return Failure{"no text format", ""};
        }
        PaintRect box{textX, static_cast<float>(0.18 * H), textW, static_cast<float>((0.55 - 0.18) * H)};
        drawPlainText(cr, title, format.get(), box, kTitleColor, 1.0f);
    }
    if (!subtitle.empty()) {
        TextFormatPtr format = makeTextFormat(static_cast<float>(19 * k), false, true, kAlignCenter);
        if (!format) {
            canvas.end();
            return Failure{"no text format", ""};
        }
        PaintRect box{textX, static_cast<float>(0.52 * H), textW, static_cast<float>((0.85 - 0.52) * H)};
        drawPlainText(cr, subtitle, format.get(), box, kSubtitleColor, 1.0f);
    }
    if (!canvas.end()) return Failure{"cairo drawing failed", ""};
    return {};
}

Result<> drawMessageCard(RenderTexture& texture, const std::string& title, const std::string& subtitle,
                         bool dashed) {
    TextureCanvas& canvas = renderThreadCanvas();
    if (!texture.exists()) return Failure{"no texture", ""};
    if (Result<> painted = paintMessageCard(canvas, texture.w, texture.h, title, subtitle, dashed); !painted)
        return painted;
    if (!texture.uploadBgra(canvas.pixels(), canvas.width(), canvas.height()))
        return Failure{"the texture cannot be filled", ""};
    return {};
}

void setSourceMessage(Scene& scene, const Json& cmd) {
    std::lock_guard<std::mutex> lock(scene.stateMutex);
    Source* s = scene.find(cmd.get("source").asString(""));
    if (!s) return;
    s->messageTitle = cmd.get("title").asString("");
    s->messageSubtitle = cmd.get("subtitle").asString("");
    s->messageDirty = true;
    if (s->messageTitle.empty()) {
        s->messageTexture.release();
        s->messageShown = false;
    }
}

namespace {

// The outcome of a paint: shown, or hidden and retried a second later.
void settlePaint(Source& s, const Result<>& painted, int64_t now) {
    // One line per run of failures, not one a second.
    if (!painted && s.messageRetryAt == 0)
        logLine("card[%s]: %dx%d: %s", s.id.c_str(), s.messagePaint.size.w, s.messagePaint.size.h,
                painted.failure().reason.c_str());
    s.messageShown = painted.ok();
    s.messageDirty = !painted;
    s.messageRetryAt = painted ? 0 : now + ticksPerSecond();
}

// Puts a finished painting into the card's texture (kept a render target,
// so a snapshot can read it back).
Result<> uploadCard(Source& s, const TextureCanvas& canvas) {
    if (s.messageTexture.create(canvas.width(), canvas.height(), TextureFormat::Bgra8, true) &&
        s.messageTexture.uploadBgra(canvas.pixels(), canvas.width(), canvas.height()))
        return {};
    return Failure{"the texture cannot be made", ""};
}

}  // namespace

MessageCardPaint::~MessageCardPaint() {
    if (painter && slot) painter->close(*slot);
}

void tickMessageCard(Source& s, int64_t now) {
    MessageCardPaint& paint = s.messagePaint;
    if (paint.waiting) {
        std::optional<TextPicture> picture = paint.painter->take(*paint.slot);
        if (picture) {
            paint.waiting = false;
            // An empty title took the card away while it was painted.
            if (!s.messageTitle.empty()) {
                Result<> painted = std::move(picture->painted);
                if (painted) painted = uploadCard(s, *picture->canvas);
                settlePaint(s, painted, now);
            }
            paint.painter->recycle(std::move(picture->canvas));
        }
    }
    if (s.messageTitle.empty()) return;

    // The size last asked for, rather than the texture's: a texture that
    // cannot be made is retried once a second, not on every frame.
    const CardSize target = messageCardSize(s.rect);
    const bool resized = paint.size.w != target.w || paint.size.h != target.h;
    if (!resized && !(s.messageDirty && now >= s.messageRetryAt)) return;
    paint.size = target;

    // Refused before any memory is taken: the UI chooses the rectangle.
    if (target.w > kMaxTextureSide || target.h > kMaxTextureSide) {
        settlePaint(s, Failure{"larger than a texture may be", ""}, now);
        return;
    }
    if (!s.services.textPainter) {
        Result<> painted = s.messageTexture.create(target.w, target.h, TextureFormat::Bgra8, true)
                               ? drawMessageCard(s.messageTexture, s.messageTitle, s.messageSubtitle, true)
                               : Failure{"the texture cannot be made", ""};
        settlePaint(s, painted, now);
        return;
    }
    if (!paint.slot) {
        paint.painter = s.services.textPainter;
        paint.slot = std::make_shared<TextPaintSlot>();
    }
    paint.painter->requestJob(paint.slot, [size = target, title = s.messageTitle,
                                           subtitle = s.messageSubtitle](TextureCanvas& canvas) {
        return paintMessageCard(canvas, size.w, size.h, title, subtitle, true);
    });
    paint.waiting = true;
    // Asked for; a failed paint marks it again.
    s.messageDirty = false;
}

std::vector<MessageCardOverlay> visibleMessageCards(const Scene& scene) {
    std::vector<MessageCardOverlay> out;
    for (const auto& s : scene.sources) {
        if (!s->visible || s->messageTitle.empty() || !s->messageShown || !s->messageTexture.exists()) continue;
        out.push_back(MessageCardOverlay{s->rect, s->messageTexture.texture, s->messageTexture.w,
                                         s->messageTexture.h});
    }
    return out;
}
