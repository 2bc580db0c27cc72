/*
 * Turns a text source's JSON settings into a bounded TextStyle and works out the texture box the
 * text needs. readTextStyle limits the values and passes the text through layoutText. textMargins
 * then gives the space around the text before it is measured, maxContentWidth the room left for
 * it, and textGeometry the final size once the measurements are known. No state is kept between
 * calls.
 */
#include "compositor/text_style.h"

#include "compositor/color.h"

#include <algorithm>
#include <cmath>

namespace {

// NaN fails both comparisons and comes out unchanged, so callers must rule it out first, as
// layoutFontSize does.
float clampf(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

float finiteNumber(const Json& config, const char* key, float def) {
    // Out-of-float-range values saturate rather than becoming infinities.
    return static_cast<float>(config.get(key).asClamped(def, -1e30, 1e30));
}

}  // namespace

TextStyle readTextStyle(const Json& config) {
    TextStyle s;
    s.text = layoutText(config.get("text").asString("نص"));
    s.font = config.get("font").asString("");
    s.size = finiteNumber(config, "size", 72);
    s.color = parseColor(config.get("color").asString(""), 0xFFFFFF);
    s.opacity = clampf(finiteNumber(config, "opacity", 1), 0, 1);
    s.bold = config.get("bold").asBool(true);
    s.italic = config.get("italic").asBool(false);
    std::string align = config.get("align").asString("center");
    // An absent or unknown value falls through to centre.
    s.align = align == "start" ? kAlignStart : align == "end" ? kAlignEnd : kAlignCenter;
    s.outline = config.get("outline").asBool(false);
    s.outlineSize = clampf(finiteNumber(config, "outlineSize", 4), 1, 40);
    s.outlineColor = parseColor(config.get("outlineColor").asString(""), 0x000000);
    s.background = config.get("background").asBool(false);
    s.bgColor = parseColor(config.get("bgColor").asString(""), 0x000000);
    s.bgOpacity = clampf(finiteNumber(config, "bgOpacity", 0.6f), 0, 1);
    s.shadow = config.get("shadow").asBool(false);
    // A negative width becomes 0, which means no wrapping.
    s.wrapWidth = std::max(0.0f, finiteNumber(config, "wrapWidth", 0));
    return s;
}

float layoutFontSize(float size) { return std::isfinite(size) ? clampf(size, 6, 512) : 72; }

// The tested lead bytes can never be UTF-8 continuation bytes, so checking each byte pair matches
// only at the start of a character. One match decides: the letter U+0646 is D9 86 and returns true
// even inside Latin text. Empty text gives false.
bool isRightToLeft(const std::string& utf8) {
    // U+0590..U+08FF are exactly the two-byte sequences D6 90 .. E0 A3 BF:
    // lead bytes D6..DF, plus E0 A0..A3 for U+0800..U+08FF.
    for (size_t i = 0; i + 1 < utf8.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(utf8[i]);
        unsigned char c = static_cast<unsigned char>(utf8[i + 1]);
        if (b == 0xD6 && c >= 0x90 && c <= 0xBF) return true;
        if (b >= 0xD7 && b <= 0xDF && c >= 0x80 && c <= 0xBF) return true;
        if (b == 0xE0 && c >= 0xA0 && c <= 0xA3) return true;
    }
    return false;
}

// With size 72, an outline of 4 and a plate, R = 4 with 16 copies, P = 21.6 and the margin is
// 31.6; a shadow makes it 37.6.
TextGeometry textMargins(const TextStyle& style) {
    TextGeometry g;
    g.layoutSize = layoutFontSize(style.size);
    if (style.outline) {
        // readTextStyle lets an outline reach 40, so a setting of 30 becomes a radius of 24 here.
        g.outlineRadius = clampf(style.outlineSize, 1, 24);
        g.outlineCopies = g.outlineRadius > 4 ? 24 : 16;
    }
    if (style.background) {
        g.padding = 0.3f * g.layoutSize;
        g.plateRadius = 0.2f * g.layoutSize;
    }
    g.shadowRoom = style.shadow ? 6.0f : 0.0f;
    g.margin = 6 + g.outlineRadius + g.padding + g.shadowRoom;
    return g;
}

float maxContentWidth(const TextGeometry& margins) { return kMaxTextureSide - 2 * margins.margin; }

TextGeometry textGeometry(const TextStyle& style, float measuredWidth, float measuredHeight) {
    TextGeometry g = textMargins(style);
    g.contentWidth = style.wrapWidth > 0 ? std::min(style.wrapWidth, maxContentWidth(g)) : measuredWidth;
    auto side = [](float v) {
        // Clamping as a double comes before the cast, because converting a value beyond int's
        // range is undefined. A width of 300 with margins of 31.6 gives 363.2, hence 364.
        double c = std::ceil(static_cast<double>(v));
        return static_cast<int>(std::clamp(c, 8.0, static_cast<double>(kMaxTextureSide)));
    };
    g.textureWidth = side(2 * g.margin + g.contentWidth);
    g.textureHeight = side(2 * g.margin + measuredHeight);
    return g;
}

std::string layoutText(std::string_view utf8) {
    std::string out;
    out.reserve(std::min(utf8.size(), kMaxTextBytesReserved));
    size_t codePoints = 0, run = 0;
    for (size_t i = 0; i < utf8.size() && codePoints < kMaxTextCodePoints;) {
        // One code point: a lead byte and its continuation bytes (a broken
        // sequence is passed on whole; the painter replaces it).
        size_t end = i + 1;
        while (end < utf8.size() && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) ++end;
        const char c = utf8[i];
        const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        // Only these four ASCII blanks end a run. The 41st code point in a row gets the break
        // before it and counts as the first of the next run; inserted breaks do not count towards
        // the code point limit.
        run = blank ? 0 : run + 1;
        if (run > kMaxUnbrokenRun) {
            out += "\u200B";  // zero-width space: a place to break, nothing drawn
            run = 1;
        }
        out.append(utf8.substr(i, end - i));
        ++codePoints;
        i = end;
    }
    return out;
}
