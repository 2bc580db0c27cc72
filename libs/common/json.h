// Json: the one JSON value type of every Mivora program.
//
// Objects keep their members in insertion order and are searched linearly;
// duplicate keys from parsed text are kept, and every lookup takes the first.
// Text is UTF-8 bytes and is never validated. A Json is not synchronised:
// one thread uses a value at a time, values handed across threads are moved.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class Json {
public:
    enum class Kind : uint8_t { Null = 0, Bool, Number, String, Array, Object };
    using Member = std::pair<std::string, Json>;

    // Deepest nesting the parser accepts; deeper text is a parse failure so
    // that a hostile line cannot exhaust the reader's stack.
    static constexpr int kMaxDepth = 512;

    Json() = default;
    Json(bool b) : kind_(Kind::Bool), bool_(b) {}
    Json(int v) : kind_(Kind::Number), number_(v) {}
    Json(unsigned v) : kind_(Kind::Number), number_(v) {}
    Json(long v) : kind_(Kind::Number), number_(static_cast<double>(v)) {}
    Json(long long v) : kind_(Kind::Number), number_(static_cast<double>(v)) {}
    Json(unsigned long v) : kind_(Kind::Number), number_(static_cast<double>(v)) {}
    Json(unsigned long long v) : kind_(Kind::Number), number_(static_cast<double>(v)) {}
    Json(double v) : kind_(Kind::Number), number_(v) {}
    Json(float v) : kind_(Kind::Number), number_(v) {}
    Json(const char* s) : kind_(Kind::String), string_(s ? s : "") {}
    Json(std::string s) : kind_(Kind::String), string_(std::move(s)) {}
    Json(std::string_view s) : kind_(Kind::String), string_(s) {}

    Json(const Json&) = default;
    Json& operator=(const Json&) = default;
    Json(Json&& o) noexcept;
    Json& operator=(Json&& o) noexcept;

    static Json array() { Json j; j.kind_ = Kind::Array; return j; }
    static Json object() { Json j; j.kind_ = Kind::Object; return j; }

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::Null; }
    bool isBool() const { return kind_ == Kind::Bool; }
    bool isNumber() const { return kind_ == Kind::Number; }
    bool isString() const { return kind_ == Kind::String; }
    bool isArray() const { return kind_ == Kind::Array; }
    bool isObject() const { return kind_ == Kind::Object; }

    // The element and member sequences are open to callers; they count only
    // for the matching kind.
    const std::vector<Json>& items() const { return items_; }
    std::vector<Json>& items() { return items_; }
    const std::vector<Member>& members() const { return members_; }
    std::vector<Member>& members() { return members_; }
    size_t size() const;

    // The first member with the key, or the shared null value.
    const Json& get(std::string_view key) const;
    const Json& operator[](std::string_view key) const { return get(key); }
    bool has(std::string_view key) const;

    bool asBool(bool def) const;
    double asNumber(double def) const;
    // Integer reads saturate at the type's range, and NaN (or any kind that
    // has no number) gives the default: never undefined behaviour.
    int64_t asInt64(int64_t def) const;
    int asInt(int def) const;
    // Numbers bound for the audio and video paths. asFinite: asNumber, but
    // the default when the result is not finite (NaN and the infinities,
    // which the parser and the string reads accept: nan, "inf", 1e999).
    // asClamped: asFinite, then clamped to [lo, hi]; the default itself is
    // returned as given.
    double asFinite(double def) const;
    double asClamped(double def, double lo, double hi) const;
    std::string asString(const std::string& def) const;
    std::string asString() const { return asString(std::string()); }
    // Direct access to a string's text (empty for other kinds).
    const std::string& str() const { return string_; }

    // Replaces the first member with the key in place, else appends. A value
    // that is not an object first becomes an empty object.
    Json& set(std::string key, Json value);
    // Appends; a value that is not an array first becomes an empty array.
    Json& push(Json value);

    std::string dump() const;
    void dumpTo(std::string& out) const;

    // Parses a whole text: white space may surround the value, nothing else.
    // Returns null (and *ok = false) on any failure.
    static Json parse(std::string_view text, bool* ok = nullptr);

private:
    friend class JsonReader;
    Kind kind_ = Kind::Null;
    bool bool_ = false;
    double number_ = 0;
    std::string string_;
    std::vector<Json> items_;
    std::vector<Member> members_;
};

// The serialiser's number text: "0" when not finite, a whole number below
// 9007000000000000 in magnitude as an integer, otherwise "%.6g" (C locale).
std::string formatNumber(double v);
void appendNumber(std::string& out, double v);

// v when finite, else def.
double finiteOr(double v, double def);
// finiteOr(v, def) clamped to [lo, hi] when v is finite.
double clampFinite(double v, double def, double lo, double hi);

// Saturating double-to-integer conversions (NaN gives the default).
int64_t saturateToInt64(double v, int64_t def);
int saturateToInt(double v, int def);
