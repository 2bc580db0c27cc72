// The settings of a text source and the sizes that follow from them.
#include "compositor/text_style.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

TEST(TextStyle, ConfigKeysTakeTheirDefaultsAndClamps) {
    TextStyle d = readTextStyle(Json());
    EXPECT_EQ(d.text, "نص");
    EXPECT_EQ(d.font, "");
    EXPECT_EQ(d.size, 72);
    EXPECT_EQ(d.color, 0xFFFFFFu);
    EXPECT_TRUE(d.bold);
    EXPECT_FALSE(d.italic);
    EXPECT_EQ(d.align, kAlignCenter);
    EXPECT_FALSE(d.outline);
    EXPECT_EQ(d.outlineSize, 4);
    EXPECT_FLOAT_EQ(d.bgOpacity, 0.6f);
    EXPECT_EQ(d.wrapWidth, 0);

    TextStyle s = readTextStyle(Json::parse(R"({"text":"","size":"40","color":"#ff8000","opacity":3,
        "bold":0,"align":"end","outlineSize":300,"outlineColor":"#12","bgOpacity":-1,"wrapWidth":-5})"));
    EXPECT_EQ(s.text, "");
    EXPECT_EQ(s.size, 40);
    EXPECT_EQ(s.color, 0xFF8000u);
    EXPECT_EQ(s.opacity, 1);
    EXPECT_FALSE(s.bold);
    EXPECT_EQ(s.align, kAlignEnd);
    EXPECT_EQ(s.outlineSize, 40);
    EXPECT_EQ(s.outlineColor, 0x000000u);  // too short: the fallback
    EXPECT_EQ(s.bgOpacity, 0);
    EXPECT_EQ(s.wrapWidth, 0);

    for (const char* align : {"start", "center", "left", "", "END"}) {
        TextStyle a = readTextStyle(Json::object().set("align", align));
        EXPECT_EQ(a.align, std::string(align) == "start" ? kAlignStart : kAlignCenter) << align;
    }
}

TEST(TextStyle, RightToLeftIsAnyCharacterFromHebrewToArabicExtendedA) {
    struct Case {
        const char* text;
        bool rtl;
    } cases[] = {
        {"", false},          {"Hello", false},     {"Hello مرحبا", true}, {"\u0590", true}, {"\u058F", false},
        {"\u05D0", true},     {"\u08FF", true},     {"\u0900", false},     {"\u0700", true}, {"é ñ ü", false},
        {"12:30 ٣", true},    {"\uFB50", false},  // presentation forms lie outside the range
    };
    for (const Case& c : cases) EXPECT_EQ(isRightToLeft(c.text), c.rtl) << c.text;
}

TEST(TextStyle, MarginsAndTextureSizes) {
    struct Case {
        const char* config;
        float measuredW, measuredH;
        float layoutSize, radius;
        int copies;
        float padding, plateRadius, margin;
        int texW, texH;
    } cases[] = {
        // Empty text: the 6-pixel margins around one space.
        {R"({"text":""})", 20, 84, 72, 0, 0, 0, 0, 6, 32, 96},
        {R"({"size":2})", 10.2f, 7, 6, 0, 0, 0, 0, 6, 23, 19},
        {R"({"size":1e9})", 100, 100, 512, 0, 0, 0, 0, 6, 112, 112},
        // A plate pads by 0.3 and rounds by 0.2 of the size it is laid out
        // at: "size" 1000 lays out at 512, so 153.6 and 102.4.
        {R"({"size":1000,"background":true})", 400, 600, 512, 0, 0, 153.6f, 102.4f, 159.6f, 720, 920},
        {R"({"size":40,"background":true})", 100, 50, 40, 0, 0, 12, 8, 18, 136, 86},
        {R"({"outline":true})", 100, 50, 72, 4, 16, 0, 0, 10, 120, 70},
        {R"({"outline":true,"outlineSize":4.5})", 100, 50, 72, 4.5f, 24, 0, 0, 10.5f, 121, 71},
        {R"({"outline":true,"outlineSize":30})", 100, 50, 72, 24, 24, 0, 0, 30, 160, 110},
        {R"({"outline":true,"outlineSize":0.2})", 100, 50, 72, 1, 16, 0, 0, 7, 114, 64},
        {R"({"outlineSize":30})", 100, 50, 72, 0, 0, 0, 0, 6, 112, 62},
        {R"({"shadow":true})", 100, 50, 72, 0, 0, 0, 0, 12, 124, 74},
        {R"({"shadow":true,"outline":true,"outlineSize":8,"background":true,"size":100})", 100, 50, 100, 8, 24, 30,
         20, 50, 200, 150},
        // Texture sides stay within 8..8192.
        {R"({})", 9000, 20000, 72, 0, 0, 0, 0, 6, 8192, 8192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        TextStyle s = readTextStyle(Json::parse(c.config));
        TextGeometry g = textGeometry(s, c.measuredW, c.measuredH);
        EXPECT_FLOAT_EQ(g.layoutSize, c.layoutSize);
        EXPECT_FLOAT_EQ(g.outlineRadius, c.radius);
        EXPECT_EQ(g.outlineCopies, c.copies);
        EXPECT_NEAR(g.padding, c.padding, 1e-4);
        EXPECT_NEAR(g.plateRadius, c.plateRadius, 1e-4);
        EXPECT_NEAR(g.margin, c.margin, 1e-4);
        EXPECT_EQ(g.textureWidth, c.texW);
        EXPECT_EQ(g.textureHeight, c.texH);
    }
    // "outlineSize" 30 stays 30 in the settings; only the drawing clamps.
    EXPECT_EQ(readTextStyle(Json::parse(R"({"outlineSize":30})")).outlineSize, 30);
}

TEST(TextStyle, WrapWidthIsTheContentWidthWhateverTheText) {
    for (float measured : {10.0f, 300.0f, 5000.0f}) {
        TextStyle s = readTextStyle(Json::parse(R"({"wrapWidth":300,"outline":true,"outlineSize":5})"));
        TextGeometry g = textGeometry(s, measured, 80);
        EXPECT_FLOAT_EQ(g.contentWidth, 300);
        EXPECT_EQ(g.textureWidth, 300 + 2 * 11);
    }
    // A wrap width beyond the largest texture is laid out at the widest box
    // that still fits it, so centred text stays inside the picture.
    TextStyle wide = readTextStyle(Json::parse(R"({"wrapWidth":1e7})"));
    TextGeometry g = textGeometry(wide, 100, 80);
    EXPECT_FLOAT_EQ(g.contentWidth, 8192 - 12);
    EXPECT_EQ(g.textureWidth, 8192);
}

TEST(TextStyle, NumbersThatAreNotFiniteTakeDefaults) {
    Json config = Json::object().set("size", NAN).set("opacity", INFINITY).set("wrapWidth", NAN).set("outlineSize", -INFINITY);
    TextStyle s = readTextStyle(config);
    EXPECT_EQ(layoutFontSize(s.size), 72);
    EXPECT_EQ(s.opacity, 1);
    EXPECT_EQ(s.wrapWidth, 0);
    EXPECT_EQ(s.outlineSize, 4);
}

}  // namespace

namespace {

size_t codePoints(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

TEST(TextStyle, LayoutTextIsBoundedAndLongRunsGetBreaks) {
    const std::string zwsp = "\u200B";
    // Ordinary texts pass unchanged.
    for (const std::string& t : {std::string("أهلاً بكم في البث المباشر"), std::string("Live now\nسطر ثانٍ"), std::string()})
        EXPECT_EQ(layoutText(t), t);

    // A run of 100 letters gets a break after every 40.
    std::string run(100, 'a');
    EXPECT_EQ(layoutText(run), std::string(40, 'a') + zwsp + std::string(40, 'a') + zwsp + std::string(20, 'a'));
    // A blank starts a new run.
    std::string spaced = std::string(39, 'b') + " " + std::string(40, 'c');
    EXPECT_EQ(layoutText(spaced), spaced);

    // Arabic letters are two bytes each: the cut and the breaks fall between
    // whole characters.
    std::string arabic;
    for (int i = 0; i < 6000; ++i) arabic += "ب";
    std::string bounded = layoutText(arabic);
    EXPECT_EQ(codePoints(bounded), kMaxTextCodePoints + (kMaxTextCodePoints - 1) / kMaxUnbrokenRun);
    EXPECT_EQ(bounded.substr(0, 80), arabic.substr(0, 80));
    EXPECT_EQ(bounded.substr(80, 3), zwsp);

    // Through the config, the cap applies to what the painter gets.
    TextStyle style = readTextStyle(Json::object().set("text", std::string(20000, 'x')));
    EXPECT_LE(codePoints(style.text), kMaxTextCodePoints * 41 / 40 + 1);
}
