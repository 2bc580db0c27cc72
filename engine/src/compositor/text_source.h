// The "text" source: its picture painted once per start (and retried once a
// second after a failed paint), the automatic sizing of its rectangle, and
// the binding of a CPU painting to a render texture that every painted
// widget shares. Render thread, stateMutex held.
#pragma once

#include "compositor/text_paint.h"

#include <cstdint>

struct Source;
struct RenderTexture;

// Start of a "text" source (Source::start, after its texture was released):
// paints the config's text and sizes the rectangle; prevW/prevH are the
// texture's size before the release (0 without one). A failed paint sets
// the status "error" and a retry one second later.
void setupText(Source& s, int prevW, int prevH);

// Per tick: repaints a text whose paint failed once its retry is due.
void tickText(Source& s, int64_t due);

// Paints the style into the texture, re-made at the size the text needs.
bool drawTextSource(RenderTexture& texture, const TextStyle& style, std::string* reason = nullptr);

// Widgets: open the canvas at the texture's size (cleared, identity
// transform, grayscale antialiasing), paint with Cairo, then upload it.
// beginTextureDraw is false when the texture is absent or no memory is had.
bool beginTextureDraw(TextureCanvas& canvas, const RenderTexture& texture);
bool endTextureDraw(TextureCanvas& canvas, RenderTexture& texture);
