// The "text" source's producer (makeTextProducer): its picture painted once
// per start by the compositor's TextPainter and uploaded by the tick that
// finds it finished, sizing the rectangle (a failed paint sets "error" and
// is retried a second later); the previous picture stays drawn meanwhile.
// And the binding of a CPU painting to a render texture that every painted
// widget shares. Render thread, stateMutex held.
#pragma once

#include "compositor/text_paint.h"
#include "libs/common/failure.h"

#include <cstdint>

struct RenderTexture;

// Paints the style into the texture, re-made at the size the text needs; a
// failure holds an English reason only.
Result<> drawTextSource(RenderTexture& texture, const TextStyle& style);

// Widgets: open the canvas at the texture's size (cleared, identity
// transform, grayscale antialiasing), paint with Cairo, then upload it.
// beginTextureDraw is false when the texture is absent or no memory is had.
bool beginTextureDraw(TextureCanvas& canvas, const RenderTexture& texture);
bool endTextureDraw(TextureCanvas& canvas, RenderTexture& texture);
