// The settings of a "text" source and the sizes that follow from them.
// Pure values and arithmetic: no painting here.
#pragma once

#include "libs/common/json.h"

#include <cstdint>
#include <string>
#include <string_view>

enum TextAlign : int { kAlignStart = 0, kAlignCenter = 1, kAlignEnd = 2 };

struct TextStyle {
    std::string text = "نص";  // UTF-8
    std::string font;          // family; empty: the default family
    float size = 72;           // pixels, as given (clamped where it is used)
    float opacity = 1;
    uint32_t color = 0xFFFFFF;  // 0xRRGGBB
    bool bold = true;
    bool italic = false;
    int align = kAlignCenter;
    bool outline = false;
    float outlineSize = 4;
    uint32_t outlineColor = 0x000000;
    bool background = false;
    uint32_t bgColor = 0x000000;
    float bgOpacity = 0.6f;
    bool shadow = false;
    float wrapWidth = 0;  // 0: one line per paragraph
};

// What reaches the layout of a text: at most kMaxTextCodePoints code points
// (more never fits the largest texture at a readable size), and a
// zero-width space after every kMaxUnbrokenRun code points without a blank,
// because wrapping a long unbroken run costs time that grows with the
// square of its length. Either way a paint stays within a frame.
constexpr size_t kMaxTextCodePoints = 4000;
constexpr size_t kMaxUnbrokenRun = 40;
constexpr size_t kMaxTextBytesReserved = 4 * kMaxTextCodePoints;
std::string layoutText(std::string_view utf8);

// Reads a source's "config" with the typed reads of Json (colours with
// parseColor); numbers that are not finite take their defaults.
TextStyle readTextStyle(const Json& config);

// Layout size: the style's size clamped to 6..512.
float layoutFontSize(float size);

// Right-to-left when any character lies in U+0590..U+08FF (Hebrew through
// Arabic Extended-A).
bool isRightToLeft(const std::string& utf8);

constexpr int kMaxTextureSide = 8192;

// The box around a laid-out text: margins and the texture size.
struct TextGeometry {
    float layoutSize = 0;     // 6..512
    float outlineRadius = 0;  // R: 1..24 with an outline, else 0
    int outlineCopies = 0;    // 16, or 24 when R > 4; 0 without an outline
    float padding = 0;        // P: 0.3 x layout size with a plate
    float plateRadius = 0;    // corner radius: 0.2 x layout size
    float shadowRoom = 0;     // S: 6 with a shadow
    float margin = 0;         // M = 6 + R + P + S
    float contentWidth = 0;   // C: the wrap width, or the measured width
    int textureWidth = 0;     // clamp(ceil(2M + C), 8, 8192)
    int textureHeight = 0;    // clamp(ceil(2M + measured height), 8, 8192)
};

// Margins first (they need no layout), then the content box and texture
// once the text has been measured. The plate's padding and corners follow
// the layout size, not the raw one, so a huge "size" can never push the
// text out of a texture that is clamped to 8192.
TextGeometry textMargins(const TextStyle& style);
TextGeometry textGeometry(const TextStyle& style, float measuredWidth, float measuredHeight);

// The widest content box that still fits a texture with these margins: a
// wrap width above it is laid out at this width.
float maxContentWidth(const TextGeometry& margins);
