// The ranking widget's data and painting: a title, a metric label and up to
// ten rows of a name and an amount, in the "mivora-glass", "mivora-strip"
// or "mivora-podium" design. Painted on the CPU (Cairo, Pango): for a
// "mivora-rank" source on the text painter's thread (rank_source.h), and on
// the spot by "snapshot".
#pragma once

#include "libs/common/failure.h"

#include <cstdint>
#include <string>
#include <vector>

class Json;
class TextureCanvas;

struct RankRow {
    std::string name;
    double amount = 0;
};

struct RankData {
    std::string title;
    std::string metricLabel;
    std::vector<RankRow> rows;  // in the order received
    std::string design = "mivora-glass";
    int32_t primary = 0x38C8FF;    // 0xRRGGBB
    int32_t secondary = 0x0B1A33;  // 0xRRGGBB
    int count = 5;                 // rows to show (clamped to 1..10 when drawn)
};

// A RankData from the keys of "rank.data" (and of the "rank" object of
// "snapshot"), every missing key at its default.
RankData readRankData(const Json& obj);

// A colour text as the widget reads it: everything after the first
// character as a hexadecimal number (leading blanks and a sign allowed,
// stops at the first non-digit, no digit gives 0), saturated to 32 bits.
int32_t parseRankColor(const std::string& text);

// The amount as shown: rounded to the nearest integer (ties to even), with
// "," between groups of three digits and "-" before a negative value.
std::string formatGrouped(double x);

// Paints the widget into the whole canvas, opened at width x height, at an
// opacity of `progress` (0..1; the fade of new data). Any thread that owns
// a font map (see textFontMap); a failure holds an English reason only.
Result<> paintRankWidget(TextureCanvas& canvas, int width, int height, const RankData& data, double progress);
