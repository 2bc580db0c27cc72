/*
 * Checks the text helpers against tables of inputs and exact expected strings: UTF-8 to UTF-16 and
 * back, hexadecimal error codes, escaping of control bytes, and reducing text to a folder name.
 * The helpers are free functions and the tests share no state, so their order does not matter.
 */
#include "libs/common/text.h"

#include <gtest/gtest.h>

TEST(TextTest, Utf8AndUtf16RoundTripAndReplaceInvalidInput) {
    struct Case {
        std::string utf8;
        std::u16string wide;
    };
    const Case cases[] = {
        {"", u""},
        {"abc", u"abc"},
        {"\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7", u"\u0645\u0631\u062D\u0628\u0627"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8ToWide(c.utf8), c.wide);
        EXPECT_EQ(toUtf8(c.wide), c.utf8);
    }
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xFF escape.
    EXPECT_EQ(utf8ToWide("a\xFF" "b"), u"a\uFFFDb");
    EXPECT_EQ(utf8ToWide("\xC3"), u"\uFFFD");
    EXPECT_EQ(utf8ToWide("\xED\xA0\x80"), u"\uFFFD");  // an encoded surrogate
    // A high surrogate without its partner becomes EF BF BD, which is U+FFFD in UTF-8.
    EXPECT_EQ(toUtf8(std::u16string(1, char16_t(0xD83D))), "\xEF\xBF\xBD");
}

TEST(TextTest, HresultHex) {
    EXPECT_EQ(errorHex(0x80070005u), "0x80070005");
    // Padded to eight digits, in upper case.
    EXPECT_EQ(errorHex(0xabcu), "0x00000ABC");
}

TEST(TextTest, ControlBytesAreShownNotObeyed) {
    struct Case {
        std::string in, out;
        bool control;
    } cases[] = {
        {"plain text / مرحبا", "plain text / مرحبا", false},
        {"a\nforged 12:00:00.000 line", "a\\x0aforged 12:00:00.000 line", true},
        {std::string("nul\0x", 5), "nul\\x00x", true},
        {"\r\t\x1b[31m\x7f", "\\x0d\\x09\\x1b[31m\\x7f", true},
        {"", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escapeControlBytes(c.in), c.out);
        EXPECT_EQ(hasControlBytes(c.in), c.control) << c.out;
    }
}

TEST(TextTest, SafeFolderNameKeepsOnlyAsciiWordBytes) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"my account-1_x", "myaccount-1_x"},
        {"../../etc/passwd", "etcpasswd"},
        {"a.b:c\\d/e", "abcde"},
        {"\xD8\xA7\xD9\x84\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A\xD8\xA9", ""},
        {std::string(100, 'q'), std::string(80, 'q')},
        {std::string(90, '.') + "ok", "ok"},
    };
    // The limit of 80 applies to the bytes kept, not to the input: 90 dots followed by "ok" still
    // give "ok".
    for (const auto& c : cases) EXPECT_EQ(safeFolderName(c.in), c.out) << c.in;
}
