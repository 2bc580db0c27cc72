// Message cards: a dark rounded card with a title and a subtitle that the
// UI puts over any source of the active scene ("source.message"). The card
// is painted on the CPU into a texture of its own and shown only as an
// overlay of the preview, never on the canvas, the outputs or the projector.
#pragma once

#include "compositor/gpu_device.h"
#include "libs/common/failure.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Json;
class Scene;
class TextureCanvas;
struct Source;

// The card's scale: 1 at 640 x 240 pixels, following the smaller of the
// two ratios, never below 0.5.
double messageCardScale(int width, int height);

// The texture size of a source's card: its rectangle rounded (halves away
// from zero), at least 64 x 48. A side beyond kMaxTextureSide cannot be
// painted.
struct CardSize {
    int w = 0;
    int h = 0;
};
CardSize messageCardSize(const Rect& rect);

class TextPainter;
class TextPaintSlot;

// A card's paint on the text painter's thread (a card as large as the
// canvas costs about 10 ms of Cairo work at 1920 x 1080 and a whole frame at
// 3840 x 2160, every frame while the source is resized): the request in
// flight and its size. Member of Source; render thread, stateMutex held.
struct MessageCardPaint {
    MessageCardPaint() = default;
    MessageCardPaint(const MessageCardPaint&) = delete;
    MessageCardPaint& operator=(const MessageCardPaint&) = delete;
    ~MessageCardPaint();  // a paint still in flight is dropped

    TextPainter* painter = nullptr;  // the compositor's; outlives every source
    std::shared_ptr<TextPaintSlot> slot;
    bool waiting = false;  // asked for and not taken yet
    CardSize size;         // last asked for (refused ones too)
};

// Paints a card into the whole canvas, opened at width x height (cleared).
// Any thread that owns a font map (see textFontMap); a failure (English
// reason only) when the canvas or the drawing fails.
Result<> paintMessageCard(TextureCanvas& canvas, int width, int height, const std::string& title,
                          const std::string& subtitle, bool dashed);

// Paints a card into the whole texture through the render thread's canvas.
// Render thread.
Result<> drawMessageCard(RenderTexture& texture, const std::string& title, const std::string& subtitle,
                         bool dashed);

// "source.message": the texts of one source of the active scene; an empty
// title takes the card away at once. Render thread; takes stateMutex.
void setSourceMessage(Scene& scene, const Json& cmd);

// The repaint rule, every frame for a source with a title: a new text,
// a retry that is due or a new size paints the card again, on the text
// painter's thread when the source has one (the finished card is uploaded
// by a later tick; the previous one stays shown meanwhile), else at once.
// A failed paint hides the card and is retried a second later. Render
// thread, stateMutex held.
void tickMessageCard(Source& s, int64_t now);

// One card to draw over the canvas in the preview: the source's rectangle
// in canvas pixels and the card's texture (premultiplied RGBA, drawn with
// kDrawPremultiplied, stretched over the rectangle).
struct MessageCardOverlay {
    Rect rect;
    uint32_t texture = 0;  // GL name; valid until the next tick of the scene
    int textureW = 0;
    int textureH = 0;
};

// The cards shown over the visible sources of the active scene, in draw
// order. Render thread, stateMutex held (and held while they are drawn).
std::vector<MessageCardOverlay> visibleMessageCards(const Scene& scene);
