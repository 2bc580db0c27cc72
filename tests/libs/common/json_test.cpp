/*
 * Checks a JSON value type end to end: which text the parser accepts, what the serialiser writes
 * back, and how typed reads convert a value or fall back to the caller's default. A table of input
 * and output pairs carries the grammar, and the tests after it cover lookups, changes in place,
 * copying, nesting depth and locale. Many results are judged by their dump() text, so those
 * expectations depend on the serialiser as well as on the step under test. The locale test changes
 * state of the whole process and puts it back before it ends.
 */
#include "libs/common/json.h"

#include <clocale>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace {

// The output may differ from the input because numbers are normalised. Whole numbers are written
// in full up to a bound, so 9006999999999999 keeps its digits while 9007000000000000 becomes
// 9.007e+15; fractions get six significant digits, so 1500000.25 becomes 1.5e+06.
struct RoundTrip {
    const char* input;
    const char* dumped;  // nullptr: the parse must fail
};

// Parser and serialiser rules, input text to compact output.
const RoundTrip kCases[] = {
    // numbers
    {"0", "0"},
    {"-0", "0"},
    {"-0.0", "0"},
    {"3.0", "3"},
    {"-42", "-42"},
    {"1.5", "1.5"},
    {"0.1", "0.1"},
    {"0.123456789", "0.123457"},
    {"3.14159265", "3.14159"},
    {"1500000.25", "1.5e+06"},
    {"1e20", "1e+20"},
    {"8999999999999999", "8999999999999999"},
    {"9006999999999999", "9006999999999999"},
    {"9007000000000000", "9.007e+15"},
    {"-9007000000000000", "-9.007e+15"},
    {"2.5e3", "2500"},
    {"1E-2", "0.01"},
    {"+5", "5"},
    {".5", "0.5"},
    {"0x10", "16"},
    {"inf", "0"},
    {"1e999", "0"},
    {"nan", "0"},
    {"-", nullptr},
    {"[1,-]", nullptr},
    // literals and white space
    {"true", "true"},
    {"false", "false"},
    {"null", "null"},
    {" \t\r\n{ \"a\" :\t1 ,\r\n\"b\" : [ 1 , 2 ] } \r\n", "{\"a\":1,\"b\":[1,2]}"},
    {"truex", nullptr},
    {"[truex]", nullptr},
    {"", nullptr},
    {"  \t", nullptr},
    // strings and escapes
    {R"("a\"b\\c\/d")", R"("a\"b\\c/d")"},
    {R"("\b\f\n\r\t")", R"("\u0008\u000c\n\r\t")"},
    {R"("\q")", R"("q")"},
    {R"("\u00e9")", "\"\xC3\xA9\""},
    {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
    {R"("\ud83d")", "\"\xED\xA0\xBD\""},
    {R"("\ude00x")", "\"\xED\xB8\x80x\""},
    {R"("a\u0000b")", "\"a\\u0000b\""},
    {R"("\u12")", nullptr},
    {R"("\u12g4")", nullptr},
    {R"("abc)", nullptr},
    {R"("abc\)", nullptr},
    // containers
    {"{}", "{}"},
    {"[]", "[]"},
    {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
    {"[1,]", nullptr},
    {"[,1]", nullptr},
    {R"({"a":1,})", nullptr},
    {"{a:1}", nullptr},
    {R"({"a":1} x)", nullptr},
    {R"({"a":1}{"b":2})", nullptr},
    {R"({"a" 1})", nullptr},
    {"[1 2]", nullptr},
};

TEST(JsonTest, ParsesAndDumpsByTheRules) {
    for (const auto& c : kCases) {
        // Starts as the opposite of what a failing row expects, so parse must clear the flag
        // itself on failure.
        bool ok = true;
        Json v = Json::parse(c.input, &ok);
        if (c.dumped) {
            EXPECT_TRUE(ok) << "input: " << c.input;
            EXPECT_EQ(v.dump(), c.dumped) << "input: " << c.input;
            // What the serialiser writes always parses back.
            bool again = false;
            Json::parse(v.dump(), &again);
            EXPECT_TRUE(again) << "input: " << c.input;
        } else {
            EXPECT_FALSE(ok) << "input: " << c.input;
            // A failed parse gives null and not the part read so far: "[1 2]" must not come back
            // as [1].
            EXPECT_TRUE(v.isNull()) << "input: " << c.input;
        }
    }
}

TEST(JsonTest, StructuredValuesRoundTrip) {
    const char* text =
        R"({"cmd":"scene.set","id":7,"sources":[{"id":"s1","type":"color","rect":{"x":0,"y":-10.5,"w":1920,"h":1080},)"
        R"("visible":true,"config":{"color":"#ff0000","name":"\u0645 \"q\" \\ \t"}},null,false,[]],"e":{}})";
    bool ok = false;
    Json v = Json::parse(text, &ok);
    // Stops here on failure, because items()[0] below needs a filled array.
    ASSERT_TRUE(ok);
    EXPECT_EQ(Json::parse(v.dump()).dump(), v.dump());
    EXPECT_EQ(v.get("sources").items()[0].get("rect").get("y").asNumber(0), -10.5);
}

TEST(JsonTest, NulByteInsideALineFails) {
    // The explicit length of 8 keeps the NUL after the seven visible characters. Without it the
    // string would end at the NUL and hold a valid object.
    std::string line("{\"a\":1}\0", 8);
    bool ok = true;
    Json::parse(line, &ok);
    EXPECT_FALSE(ok);
}

TEST(JsonTest, SerialiserEscapesOnlyControlBytes) {
    std::string bytes = "\x01\x1F\x7F/\xC3\xA9";
    EXPECT_EQ(Json(bytes).dump(), "\"\\u0001\\u001f\x7F/\xC3\xA9\"");
    // JSON has no spelling for NaN or infinity, so writing 0 keeps the output parseable.
    EXPECT_EQ(formatNumber(std::numeric_limits<double>::quiet_NaN()), "0");
    EXPECT_EQ(formatNumber(-std::numeric_limits<double>::infinity()), "0");
}

// Duplicate keys stay in the member list in input order. Both get and set act on the first match,
// so setting "a" to 3 leaves the later "a":2 alone, and an unknown key is appended at the end.
TEST(JsonTest, DuplicateKeysFirstWinsAndSetReplacesInPlace) {
    Json v = Json::parse(R"({"a":1,"b":0,"a":2})");
    ASSERT_EQ(v.members().size(), 3u);
    EXPECT_EQ(v.get("a").asNumber(0), 1);
    v.set("a", 3);
    EXPECT_EQ(v.dump(), R"({"a":3,"b":0,"a":2})");
    v.set("c", "x");
    EXPECT_EQ(v.dump(), R"({"a":3,"b":0,"a":2,"c":"x"})");
}

TEST(JsonTest, LookupsOnOtherKindsReadAsNull) {
    for (const Json& v : {Json("s"), Json(5), Json::array(), Json(), Json::object()}) {
        EXPECT_TRUE(v.get("k").isNull());
        // A missing key reads as a null value that can be looked up again, so chains need no check
        // at each step.
        EXPECT_TRUE(v.get("k").get("deeper").isNull());
        EXPECT_EQ(v.get("k").asString("dflt"), "dflt");
        EXPECT_FALSE(v.has("k"));
    }
}

TEST(JsonTest, TypedReads) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Text is not interpreted as a bool, so the default comes back; numbers count as true unless
    // they are zero, which includes NaN.
    EXPECT_EQ(Json("true").asBool(false), false);
    EXPECT_EQ(Json(nan).asBool(false), true);
    EXPECT_EQ(Json(0).asBool(true), false);
    EXPECT_EQ(Json(true).asNumber(5), 1);
    EXPECT_EQ(Json("").asNumber(7), 7);
    // Strings are read as far as they look like a number. " 2.5x" gives 2.5, and "abc" gives 0
    // instead of the default 7.
    EXPECT_EQ(Json(" 2.5x").asNumber(7), 2.5);
    EXPECT_EQ(Json("abc").asNumber(7), 0);
    // Bools differ by read: asNumber turns true into 1, while asInt64 returns the default.
    EXPECT_EQ(Json(true).asInt64(9), 9);
    EXPECT_EQ(Json("12abc").asInt64(9), 12);
    EXPECT_EQ(Json(2.9).asInt64(0), 2);
    EXPECT_EQ(Json(-2.9).asInt64(0), -2);
    EXPECT_EQ(Json(5).asString("d"), "5");
    EXPECT_EQ(Json(0.25).asString("d"), "0.25");
    EXPECT_EQ(Json(true).asString("d"), "d");
    EXPECT_EQ(Json().asString("d"), "d");
}

// Converting an out-of-range double to an integer is undefined in C++, so the value has to be
// limited before the cast. For example, 3e9 is above 2147483647 and reads as that maximum.
TEST(JsonTest, IntegerReadsSaturateAndNanGivesTheDefault) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(Json(nan).asInt64(-7), -7);
    EXPECT_EQ(Json(nan).asInt(-7), -7);
    EXPECT_EQ(Json(1e300).asInt64(0), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(Json(-1e300).asInt64(0), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(Json(inf).asInt(0), std::numeric_limits<int>::max());
    EXPECT_EQ(Json(-inf).asInt(0), std::numeric_limits<int>::min());
    EXPECT_EQ(Json(3e9).asInt(0), std::numeric_limits<int>::max());
    EXPECT_EQ(Json("99999999999999999999").asInt(0), std::numeric_limits<int>::max());
    EXPECT_EQ(Json(-2147483648.0).asInt(0), std::numeric_limits<int>::min());
}

// Every spelling of a number that is not finite, as the parser and the
// string reads deliver it, gives the default; finite numbers are clamped.
TEST(JsonTest, FiniteReadsGiveTheDefaultForEveryNonFiniteSpelling) {
    struct Case {
        const char* text;  // a whole JSON value
        double clamped;    // asClamped(5, -10, 10)
    };
    // The default 5 lies inside the range and differs from both limits, so a result of 5 shows the
    // fallback and 10 or -10 shows clamping. "1e300" is finite and clamps to 10, whereas "1e999"
    // overflows a double and gives 5.
    const Case cases[] = {
        {"nan", 5},       {"NaN", 5},         {"-nan", 5},      {"inf", 5},      {"-inf", 5},
        {"infinity", 5},  {"1e999", 5},       {"-1e999", 5},    {"\"nan\"", 5}, {"\"inf\"", 5},
        {"\"-inf\"", 5}, {"\"1e999\"", 5}, {"1e300", 10},    {"-1e300", -10}, {"\"1e300\"", 10},
        {"2.5", 2.5},     {"\"2.5\"", 2.5}, {"true", 1},      {"null", 5},     {"\"\"", 5},
        {"[1]", 5},       {"{}", 5},          {"\"abc\"", 0},
    };
    for (const Case& c : cases) {
        bool ok = false;
        Json v = Json::parse(c.text, &ok);
        ASSERT_TRUE(ok) << c.text;
        EXPECT_EQ(v.asClamped(5, -10, 10), c.clamped) << c.text;
        EXPECT_TRUE(std::isfinite(v.asFinite(5))) << c.text;
    }
    EXPECT_EQ(Json(1e300).asFinite(5), 1e300);
    EXPECT_EQ(Json(std::numeric_limits<double>::infinity()).asFinite(5), 5);
    // The default is the caller's own and is not clamped.
    EXPECT_EQ(Json().asClamped(50, 0, 10), 50);
    // The free functions apply the same rule to plain doubles: NaN returns the fallback 3 even
    // though the range ends at 1.
    EXPECT_EQ(clampFinite(std::nan(""), 3, 0, 1), 3);
    EXPECT_EQ(finiteOr(-std::numeric_limits<double>::infinity(), 3), 3);
}

// Using set on an array or string, or push on an object, switches the kind and discards the old
// content, so only the newly added entry remains.
TEST(JsonTest, KindChangesStartEmpty) {
    Json a = Json::array();
    a.push(1);
    a.set("k", 2);
    EXPECT_EQ(a.dump(), R"({"k":2})");
    Json o = Json::object();
    o.set("k", 1);
    o.push(3);
    EXPECT_EQ(o.dump(), "[3]");
    Json s("text");
    s.set("k", true);
    EXPECT_EQ(s.dump(), R"({"k":true})");
}

TEST(JsonTest, CopyIsDeepAndMoveEmptiesTheSource) {
    Json a = Json::parse(R"({"x":{"y":[1,2]}})");
    Json b = a;
    // Changes a nested object of the copy; storage shared between the two would make the 0 show up
    // in a as well.
    b.members()[0].second.set("y", 0);
    EXPECT_EQ(a.dump(), R"({"x":{"y":[1,2]}})");
    Json c = std::move(a);
    EXPECT_EQ(c.dump(), R"({"x":{"y":[1,2]}})");
    EXPECT_TRUE(a.members().empty());  // NOLINT(bugprone-use-after-move)
    // Self-assignment must not release the old content before it has been copied.
    c = c;
    EXPECT_EQ(c.dump(), R"({"x":{"y":[1,2]}})");
}

TEST(JsonTest, NestingDepthIsBounded) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    bool ok = false;
    // The limit itself is still accepted; one level more fails.
    Json::parse(nested(Json::kMaxDepth), &ok);
    EXPECT_TRUE(ok);
    Json::parse(nested(Json::kMaxDepth + 1), &ok);
    EXPECT_FALSE(ok);
    // Far deeper than any stack could recurse: fails cleanly.
    Json::parse(std::string(1'000'000, '['), &ok);
    EXPECT_FALSE(ok);
    Json::parse(std::string(1'000'000, '{'), &ok);
    EXPECT_FALSE(ok);
}

TEST(JsonTest, NumbersIgnoreTheProcessLocale) {
    const char* locales[] = {"de_DE.UTF-8", "fr_FR.UTF-8", "ar_EG.UTF-8", "C.UTF-8"};
    const char* set = nullptr;
    // Copied into a string because later setlocale calls may overwrite the buffer behind the
    // returned pointer.
    std::string previous = std::setlocale(LC_ALL, nullptr);
    // setlocale returns null for a locale that is not installed, so the first available one is
    // used.
    for (const char* l : locales)
        if ((set = std::setlocale(LC_ALL, l))) break;
    bool ok = false;
    Json v = Json::parse(R"({"a":2.5,"b":"1.25"})", &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(v.get("a").asNumber(0), 2.5);
    EXPECT_EQ(v.get("b").asNumber(0), 1.25);
    EXPECT_EQ(Json(0.75).dump(), "0.75");
    EXPECT_EQ(Json(1.5e7 + 0.5).dump(), "1.5e+07");
    // The checks above are EXPECT and not ASSERT, so a failure still reaches this restore and
    // later tests keep their locale.
    std::setlocale(LC_ALL, previous.c_str());
    if (!set) GTEST_LOG_(INFO) << "no comma-decimal locale installed; ran under the C locale";
}

}  // namespace
