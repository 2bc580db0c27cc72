#include "compositor/color.h"

#include <cstdlib>
#include <cstring>

uint32_t parseColor(const std::string& text, uint32_t fallback) {
    if (text.size() < 7 || text[0] != '#') return fallback;
    char digits[7];
    std::memcpy(digits, text.data() + 1, 6);
    digits[6] = '\0';
    // strtol's reading: leading blanks and a sign accepted, stops at the
    // first non-digit, no digit gives 0.
    long v = std::strtol(digits, nullptr, 16);
    return static_cast<uint32_t>(v) & 0xFFFFFFu;
}

void colorToRgb(uint32_t rgb, float out[3]) {
    out[0] = static_cast<float>((rgb >> 16) & 0xFF) / 255.0f;
    out[1] = static_cast<float>((rgb >> 8) & 0xFF) / 255.0f;
    out[2] = static_cast<float>(rgb & 0xFF) / 255.0f;
}
