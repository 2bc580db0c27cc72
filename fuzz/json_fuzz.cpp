// libFuzzer target: Json::parse of arbitrary bytes.
//
// Whatever parses must serialise to text that parses back to the same value:
// the same kinds, keys, strings and sizes, and each number as the number text
// the serialiser wrote (numbers are written with six significant digits, so
// a first dump may round them). From the second dump on the text must not
// change at all. A failed parse must return null. Every value read with the
// finite readers is finite and inside its range.
#include "libs/common/json.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what, const std::string& a, const std::string& b) {
    std::fprintf(stderr, "json_fuzz: %s\n  first:  %.400s\n  second: %.400s\n", what, a.c_str(), b.c_str());
    std::abort();
}

// The value the serialiser's text for `v` stands for, read without Json.
double writtenValue(double v) {
    std::string text = formatNumber(v);
    return std::strtod(text.c_str(), nullptr);
}

// `b` was parsed from a.dump().
void expectSameValue(const Json& a, const Json& b) {
    if (a.kind() != b.kind()) fail("kind changed in the round trip", a.dump(), b.dump());
    switch (a.kind()) {
    case Json::Kind::Null: break;
    case Json::Kind::Bool:
        if (a.asBool(false) != b.asBool(false)) fail("boolean changed", a.dump(), b.dump());
        break;
    case Json::Kind::Number:
        if (b.asNumber(0) != writtenValue(a.asNumber(0))) fail("number read back wrong", a.dump(), b.dump());
        break;
    case Json::Kind::String:
        if (a.str() != b.str()) fail("string changed", a.dump(), b.dump());
        break;
    case Json::Kind::Array:
        if (a.items().size() != b.items().size()) fail("array size changed", a.dump(), b.dump());
        for (size_t i = 0; i < a.items().size(); ++i) expectSameValue(a.items()[i], b.items()[i]);
        break;
    case Json::Kind::Object:
        if (a.members().size() != b.members().size()) fail("member count changed", a.dump(), b.dump());
        for (size_t i = 0; i < a.members().size(); ++i) {
            if (a.members()[i].first != b.members()[i].first) fail("key changed", a.dump(), b.dump());
            expectSameValue(a.members()[i].second, b.members()[i].second);
        }
        break;
    }
}

// The readers that feed sound and pictures, on every value of the tree.
void expectFiniteReads(const Json& v) {
    const double f = v.asFinite(7), c = v.asClamped(7, -3, 3);
    if (!std::isfinite(f)) fail("asFinite gave a number that is not finite", v.dump(), std::string());
    if (!(c == 7 || (c >= -3 && c <= 3))) fail("asClamped left its range", v.dump(), std::to_string(c));
    for (const Json& item : v.items()) expectFiniteReads(item);
    for (const auto& member : v.members()) expectFiniteReads(member.second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Parsed in place, so a read past the end is an AddressSanitizer report.
    std::string_view text(reinterpret_cast<const char*>(data), size);
    bool ok = false;
    Json first = Json::parse(text, &ok);
    if (!ok) {
        if (!first.isNull()) fail("a failed parse returned a value", first.dump(), std::string());
        return 0;
    }

    expectFiniteReads(first);

    std::string firstText = first.dump();
    Json second = Json::parse(firstText, &ok);
    if (!ok) fail("the serialiser's text does not parse", firstText, std::string());
    expectSameValue(first, second);

    std::string secondText = second.dump();
    Json third = Json::parse(secondText, &ok);
    if (!ok) fail("the serialiser's text does not parse", secondText, std::string());
    if (third.dump() != secondText) fail("dump of a dump changed", secondText, third.dump());
    return 0;
}
