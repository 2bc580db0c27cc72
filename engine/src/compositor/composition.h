// The composition of the canvas (render thread, the scene's stateMutex held
// by the caller).
#pragma once

#include "compositor/scene.h"

#include <cstdint>

// Clears the canvas to opaque black and draws every visible source of the
// scene in list order (the first at the back).
void composeCanvas(const Scene& scene, const RenderTexture& canvas);

// Draws one source with its crop, flips, opacity and filters into the pass
// that is bound.
void drawSource(const Source& s, const Rect& dst, const DrawSettings& settings, float targetW, float targetH);

// A picture of pw x ph scaled to fit dst, keeping its aspect, centred.
Rect fitRect(float pw, float ph, const Rect& dst);

// The source rectangle of a picture of pw x ph with a crop (l, t, r, b) in
// picture pixels (cw x ch is the crop reference) and the flips.
TexRect sourceRectOf(float pw, float ph, float cw, float ch, const float crop[4], bool flipH, bool flipV);
