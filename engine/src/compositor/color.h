// Colours as the scene and its sources give them: "#rrggbb" text.
#pragma once

#include <cstdint>
#include <string>

// 0xRRGGBB of "#rrggbb"; fallback for text shorter than 7 or without '#'.
// The digits are read like strtol (a stop at the first non-digit).
uint32_t parseColor(const std::string& text, uint32_t fallback);
// r, g, b in 0..1.
void colorToRgb(uint32_t rgb, float out[3]);
