/*
 * Turns leaderboard JSON into RankData and paints it with cairo in one of three layouts.
 * readRankData fills the data first, with colours going through parseRankColor; paintRankWidget
 * then opens the canvas, picks a layout by design name and closes the canvas again. Each layout
 * derives one unit from the picture size, scales its lengths and font sizes by it, and makes its
 * text formats before drawing anything, so a missing format fails the paint with nothing half
 * drawn. The functions keep no state between calls, and what a paint shows depends on its
 * arguments alone.
 */
#include "compositor/rank_widget.h"

#include "libs/common/json.h"
#include "compositor/text_paint.h"
#include "compositor/text_style.h"

#include <algorithm>
#include <cairo.h>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// Indexed by place counted from 0, so a caller must check that the place is below 3 first.
constexpr uint32_t kPlaceColors[3] = {0xFFD66B, 0xDFE8F2, 0xE7A46A};
constexpr uint32_t kWhite = 0xFFFFFF;
const char* kDash = "\u2014";

// Channels from 0 to 1, as cairo takes them.
struct Rgb {
    double r, g, b;
};

Rgb rgbOf(uint32_t c) { return Rgb{((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0}; }

// Keeps the low 24 bits of a parsed colour, which may be negative or above 0xFFFFFF: -1 becomes
// white, 0x7FFFFFFF too.
uint32_t rgbBits(int32_t c) { return static_cast<uint32_t>(c) & 0xFFFFFF; }

void fillRounded(cairo_t* cr, double l, double t, double r, double b, double radius, uint32_t rgb, double alpha) {
    // Written as a negated comparison so that NaN edges are skipped as well as empty or inverted
    // boxes, which narrow cells can produce.
    if (!(r > l) || !(b > t)) return;
    roundedRectPath(cr, l, t, r, b, radius);
    Rgb c = rgbOf(rgb);
    cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha);
    cairo_fill(cr);
}

// The panel behind every design: a vertical gradient a little lighter at
// the top, a faint highlight over the upper part, and the outline.
void drawGlassPanel(cairo_t* cr, double l, double t, double r, double b, double radius, uint32_t outline,
                    uint32_t base, double stroke) {
    if (!(r > l) || !(b > t)) return;
    const Rgb c = rgbOf(base);
    const Rgb d{26 / 255.0, 47 / 255.0, 85 / 255.0};
    cairo_pattern_t* gradient = cairo_pattern_create_linear(l, t, l, b);
    // The top colour lies 35% of the way from the base to the fixed blue. For the default base
    // 0x0B1A33 the red goes from 11 to 11 + 15 x 0.35, about 16 of 255.
    cairo_pattern_add_color_stop_rgba(gradient, 0, c.r + (d.r - c.r) * 0.35, c.g + (d.g - c.g) * 0.35,
                                      c.b + (d.b - c.b) * 0.35, 0.92);
    cairo_pattern_add_color_stop_rgba(gradient, 0.55, c.r, c.g, c.b, 0.88);
    cairo_pattern_add_color_stop_rgba(gradient, 1, 0.6 * c.r, 0.6 * c.g, 0.6 * c.b, 0.9);
    cairo_pattern_set_extend(gradient, CAIRO_EXTEND_PAD);
    roundedRectPath(cr, l, t, r, b, radius);
    cairo_set_source(cr, gradient);
    cairo_fill(cr);
    // The context holds its own reference to its source pattern, so this gives up only the
    // reference made here.
    cairo_pattern_destroy(gradient);

    fillRounded(cr, l + stroke, t + stroke, r - stroke, t + 0.42 * (b - t), 0.8 * radius, kWhite, 0.06);

    // cairo_fill used up the first path, so the outline needs it again. The stroke is centred on
    // the edge and half of it falls outside the box; callers inset the panel by m / 2 to leave
    // room for that.
    roundedRectPath(cr, l, t, r, b, radius);
    Rgb a = rgbOf(outline);
    cairo_set_source_rgba(cr, a.r, a.g, a.b, 0.95);
    cairo_set_line_width(cr, stroke);
    cairo_stroke(cr);
}

// Text formats of one paint; any that cannot be made fails the paint.
struct Formats {
    // Stays false once one format has failed, so a layout can make all of its formats and check
    // once.
    bool ok = true;
    TextFormatPtr make(double size, bool bold, bool rtl, int align) {
        TextFormatPtr f = makeTextFormat(static_cast<float>(size), bold, rtl, align);
        if (!f) ok = false;
        return f;
    }
};

// Takes edges like the other helpers here and converts them to the corner and size that PaintRect
// holds.
void text(cairo_t* cr, const std::string& s, const TextFormatPtr& format, double l, double t, double r, double b,
          uint32_t rgb, double alpha) {
    drawPlainText(cr, s, format.get(), PaintRect{static_cast<float>(l), static_cast<float>(t),
                                                 static_cast<float>(r - l), static_cast<float>(b - t)},
                  rgb, static_cast<float>(alpha));
}

// The header above n equal rows. Places beyond the supplied rows are still drawn, with a dash for
// the name and no amount.
bool drawGlass(cairo_t* cr, double W, double H, const RankData& data, int n) {
    const uint32_t primary = rgbBits(data.primary), secondary = rgbBits(data.secondary);
    // The tighter of the two directions sets the unit. With n = 5, a picture 520 x 360 gives
    // min(360 / 360, 520 / 520) = 1.
    const double u = std::min(H / (58.0 * n + 70), W / 520);
    const double m = 10 * u;
    // The rows share all the height left under the header, so they grow when the width limits u.
    // At 520 x 360 with five rows this is (360 - 20 - 56) / 5 = 56.8.
    const double rowH = (H - 2 * m - 56 * u) / n;
    Formats f;
    auto title = f.make(24 * u, true, true, kAlignStart);
    auto metric = f.make(15 * u, true, true, kAlignCenter);
    auto badge = f.make(18 * u, true, false, kAlignCenter);
    auto name = f.make(20 * u, true, true, kAlignStart);
    auto amount = f.make(19 * u, true, false, kAlignStart);
    if (!f.ok) return false;

    drawGlassPanel(cr, m / 2, m / 2, W - m / 2, H - m / 2, 22 * u, primary, secondary, 2.2 * u);
    text(cr, data.title, title, 3 * m, m, W - 2.5 * m, m + 56 * u, kWhite, 1);
    // Centred in the 56-unit header: 12.32 units are left above it and 12.32 below.
    const double pill[4] = {2.2 * m, m + 12.32 * u, 2.2 * m + 120 * u, m + 43.68 * u};
    fillRounded(cr, pill[0], pill[1], pill[2], pill[3], 14 * u, primary, 0.18);
    text(cr, data.metricLabel, metric, pill[0], pill[1], pill[2], pill[3], primary, 1);

    for (int i = 0; i < n; ++i) {
        const bool top3 = i < 3;
        const bool exists = i < static_cast<int>(data.rows.size());
        // Each row gives up 3 units at both ends, which leaves a gap of 6 between plates. At u = 1
        // and rowH = 56.8 the first plate runs from 69 to 119.8.
        const double top = m + 56 * u + i * rowH + 3 * u;
        const double bottom = m + 56 * u + (i + 1) * rowH - 3 * u;
        fillRounded(cr, 2 * m, top, W - 2 * m, bottom, 12 * u, top3 ? kPlaceColors[i] : kWhite, top3 ? 0.10 : 0.04);

        const double plateH = bottom - top;
        // The row reads from right to left: the badge, sized by the plate's height, then the name,
        // then the amount at the left edge.
        const double cx = W - 2 * m - 0.55 * plateH, cy = (top + bottom) / 2, radius = 0.36 * plateH;
        if (radius > 0) {
            Rgb c = rgbOf(top3 ? kPlaceColors[i] : primary);
            // cairo_arc draws a line from the current point if there is one, so any leftover path
            // must go first.
            cairo_new_path(cr);
            cairo_arc(cr, cx, cy, radius, 0, 2 * M_PI);
            cairo_set_source_rgba(cr, c.r, c.g, c.b, top3 ? 0.95 : 0.35);
            cairo_fill(cr);
        }
        text(cr, std::to_string(i + 1), badge, cx - radius, cy - radius, cx + radius, cy + radius,
             top3 ? 0x0D121F : kWhite, 1);

        // The amount's box ends at 2m + 140u, one margin before the name starts. The name ends 12
        // units short of the badge.
        const double nameL = 3 * m + 140 * u, nameR = cx - radius - 12 * u;
        if (exists) {
            text(cr, data.rows[i].name, name, nameL, top, nameR, bottom, kWhite, 1);
            text(cr, formatGrouped(data.rows[i].amount), amount, 2 * m + 12 * u, top, 2 * m + 140 * u, bottom,
                 top3 ? kPlaceColors[i] : primary, 1);
        } else {
            text(cr, kDash, name, nameL, top, nameR, bottom, kWhite, 0.28);
        }
    }
    return true;
}

// One row of cells with the title block at the right. Only the height sets the unit; the width
// decides how wide the cells are.
bool drawStrip(cairo_t* cr, double W, double H, const RankData& data, int n) {
    const uint32_t primary = rgbBits(data.primary), secondary = rgbBits(data.secondary);
    const double f = H / 90;
    const double m = 8 * f;
    // At most five places fit here, even when the data asks for ten.
    const int cells = std::min(n, 5);
    const double side = std::min(220 * f, 0.26 * W);
    // The right edge of the first cell. At 1000 x 90, f = 1, m = 8 and side = min(220, 260) = 220,
    // so X = 1000 - 16 - 220 - 6 = 758 and five cells get (758 - 16) / 5 = 148.4 each.
    const double X = W - 2 * m - side - 6 * f;
    const double c = (X - 2 * m) / cells;
    Formats fm;
    auto title = fm.make(20 * f, true, true, kAlignStart);
    auto metric = fm.make(14 * f, false, true, kAlignStart);
    auto name = fm.make(17 * f, true, true, kAlignCenter);
    auto amount = fm.make(14 * f, false, false, kAlignCenter);
    if (!fm.ok) return false;

    drawGlassPanel(cr, m / 2, m / 2, W - m / 2, H - m / 2, 20 * f, primary, secondary, 2.2 * f);
    text(cr, data.title, title, W - m - side, m, W - 2 * m, H / 2, kWhite, 0.95);
    text(cr, data.metricLabel, metric, W - m - side, H / 2, W - 2 * m, H - m, primary, 1);
    // The first place is the rightmost cell; the others run leftwards.
    for (int i = 0; i < cells; ++i) {
        const bool top3 = i < 3;
        const bool exists = i < static_cast<int>(data.rows.size());
        // The 6f taken from the left side is the gap to the next cell. In a very narrow picture
        // left can pass right, and fillRounded then draws nothing.
        const double right = X - i * c, left = right - c + 6 * f;
        fillRounded(cr, left, 1.6 * m, right, H - 1.6 * m, 12 * f, top3 ? kPlaceColors[i] : kWhite,
                    top3 ? 0.16 : 0.05);
        const std::string label = std::to_string(i + 1) + ". " + (exists ? data.rows[i].name : std::string(kDash));
        text(cr, label, name, left + 4 * f, 1.6 * m, right - 4 * f, H / 2 + 4 * f, kWhite, exists ? 1 : 0.3);
        if (exists)
            text(cr, formatGrouped(data.rows[i].amount), amount, left, H / 2, right, H - 1.8 * m,
                 top3 ? kPlaceColors[i] : primary, 1);
    }
    return true;
}

// Always three columns, whatever count the data gives; a place without a row keeps its bar and
// number and shows a dash.
bool drawPodium(cairo_t* cr, double W, double H, const RankData& data) {
    const uint32_t primary = rgbBits(data.primary), secondary = rgbBits(data.secondary);
    const double s = std::min(H / 380, W / 600);
    const double m = 10 * s;
    const double B = H - 2 * m;
    const double w = (W - 4 * m) / 3;
    // The height of the first place's bar. What is subtracted keeps room above it for the heading
    // and for the name and amount. At 600 x 380, s = 1, B = 360 and T = 220, so that bar starts at
    // 140, its name at 76, and the heading ends at 56.
    const double T = B - (60 * s + m) - 70 * s;
    Formats fm;
    auto heading = fm.make(24 * s, true, true, kAlignCenter);
    auto number = fm.make(40 * s, true, false, kAlignCenter);
    auto name = fm.make(20 * s, true, true, kAlignCenter);
    auto amount = fm.make(18 * s, true, false, kAlignCenter);
    if (!fm.ok) return false;

    drawGlassPanel(cr, m / 2, m / 2, W - m / 2, H - m / 2, 24 * s, primary, secondary, 2.4 * s);
    text(cr, data.title + " \u00B7 " + data.metricLabel, heading, m, m, W - m, m + 46 * s, kWhite, 1);

    const Rgb p = rgbOf(primary), q = rgbOf(secondary);
    const Rgb mean{(p.r + q.r) / 2, (p.g + q.g) / 2, (p.b + q.b) / 2};
    // Columns are counted from the right: second place, then the winner in the middle, then third
    // at the left.
    const int placeOfColumn[3] = {1, 0, 2};
    // Indexed by place, not by column. With T = 220 the bars are 220, 162.8 and 127.6 high.
    const double heightOfPlace[3] = {1.0, 0.74, 0.58};
    for (int j = 0; j < 3; ++j) {
        const int place = placeOfColumn[j];
        const bool exists = place < static_cast<int>(data.rows.size());
        const double right = (W - 2 * m) - j * (w + m / 2), left = right - w;
        const double barTop = B - T * heightOfPlace[place];
        // Mean of both theme colours at the foot, so the bars fade into the panel.
        if (right > left && B > barTop) {
            const Rgb c = rgbOf(kPlaceColors[place]);
            cairo_pattern_t* gradient = cairo_pattern_create_linear(left, barTop, left, B);
            cairo_pattern_add_color_stop_rgba(gradient, 0, c.r, c.g, c.b, 0.55);
            cairo_pattern_add_color_stop_rgba(gradient, 1, mean.r, mean.g, mean.b, 0.35);
            roundedRectPath(cr, left, barTop, right, B, 14 * s);
            cairo_set_source(cr, gradient);
            cairo_fill(cr);
            cairo_pattern_destroy(gradient);
        }
        text(cr, std::to_string(place + 1), number, left, barTop, right, barTop + 56 * s, kPlaceColors[place], 1);
        if (exists) {
            text(cr, data.rows[place].name, name, left, barTop - 64 * s, right, barTop - 34 * s, kWhite, 1);
            text(cr, formatGrouped(data.rows[place].amount), amount, left, barTop - 34 * s, right, barTop - 6 * s,
                 primary, 1);
        } else {
            text(cr, kDash, name, left, barTop - 64 * s, right, barTop - 34 * s, kWhite, 0.3);
        }
    }
    return true;
}

}  // namespace

// Reads hexadecimal after the first character, which is skipped unchecked, and stops at the first
// character that is no digit. "#38c8ff" gives 0x38C8FF; an empty text or "#" alone gives 0. The
// result is limited to the int32_t range.
int32_t parseRankColor(const std::string& text) {
    // Written out rather than strtol: no "0x" prefix, and the same result
    // whatever locale a linked library has set.
    auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    size_t i = 1;
    while (i < text.size() && blank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t v = 0;
    for (int d; i < text.size() && (d = digit(text[i])) >= 0; ++i) {
        v = v * 16 + d;
        // Holding v at 2^32 keeps the next multiplication from overflowing however long the text
        // is, and is still beyond int32_t, so the final clamp gives the same limit.
        if (v > int64_t{1} << 32) v = int64_t{1} << 32;  // saturated below
    }
    if (negative) v = -v;
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// The count is kept as sent and may differ from the number of rows; paintRankWidget limits it, and
// the layouts check each place against rows before reading it.
RankData readRankData(const Json& obj) {
    RankData d;
    d.title = obj.get("title").asString("");
    d.metricLabel = obj.get("metricLabel").asString("");
    d.design = obj.get("design").asString("mivora-glass");
    d.count = obj.get("count").asInt(5);
    d.primary = parseRankColor(obj.get("primary").asString("#38c8ff"));
    d.secondary = parseRankColor(obj.get("secondary").asString("#0b1a33"));
    const Json& rows = obj.get("rows");
    if (rows.isArray()) {
        // The widget shows ten rows at most; keep no more than that of an
        // arbitrarily long list.
        for (const Json& row : rows.items()) {
            if (d.rows.size() >= 10) break;
            d.rows.push_back(RankRow{row.get("name").asString(""), row.get("amount").asNumber(0)});
        }
    }
    return d;
}

// Rounds to a whole number and puts a comma between groups of three digits: 1234567.2 becomes
// "1,234,567". NaN becomes "0".
std::string formatGrouped(double x) {
    // Ties to the even neighbour, written out so that no rounding mode set
    // elsewhere in the process changes what is shown.
    double r = x == x ? std::floor(x) : 0;
    const double fraction = x - r;  // exact below 2^52; 0 or NaN above
    // floor goes downwards for negative numbers too, so one rule serves both signs: 2.5 stays 2,
    // 3.5 goes from 3 to 4, and -2.5 goes from -3 to -2. NaN fails both tests.
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(r, 2.0) != 0)) r += 1;
    // Just inside the int64_t range, about 9.22e18, so the cast and the negation below are
    // defined, for infinities too.
    r = std::clamp(r, -9.2e18, 9.2e18);
    int64_t v = static_cast<int64_t>(r);
    const bool negative = v < 0;
    uint64_t magnitude = negative ? static_cast<uint64_t>(-v) : static_cast<uint64_t>(v);
    std::string digits = std::to_string(magnitude);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // Counts the digits still to come. For seven digits a comma goes before index 1 (six left)
        // and index 4 (three left).
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return negative ? "-" + out : out;
}

// A count outside 1 to 10 is clamped, and an unknown design name falls back to the glass layout. A
// failure carries its reason for the caller.
Result<> paintRankWidget(TextureCanvas& canvas, int width, int height, const RankData& data, double progress) {
    if (!canvas.begin(width, height)) return Failure{"no picture memory", ""};
    cairo_t* cr = canvas.context();
    const int n = std::clamp(data.count, 1, 10);
    const bool fading = progress < 0.999;
    // Drawn as a group so the finished picture fades as one; fading each shape by itself would let
    // the panel show through what lies on it.
    if (fading) cairo_push_group(cr);
    bool ok;
    if (data.design == "mivora-strip")
        ok = drawStrip(cr, width, height, data, n);
    else if (data.design == "mivora-podium")
        ok = drawPodium(cr, width, height, data);
    else
        ok = drawGlass(cr, width, height, data, n);
    // Runs even when the layout failed, because the pushed group must be popped before the canvas
    // is ended.
    if (fading) {
        cairo_pop_group_to_source(cr);
        cairo_paint_with_alpha(cr, std::clamp(progress, 0.0, 1.0));
    }
    // end() stands first so that it is called after a failed layout as well; the other order would
    // skip it.
    if (!canvas.end() || !ok) return Failure{ok ? "cairo drawing failed" : "no text format", ""};
    return {};
}
