/*
 * Holds, reads and writes JSON values. Parsing walks the text once with JsonReader, which recurses
 * through nested containers and fills the private fields of Json directly; a failure sets one flag
 * that every level checks on its way out. Lookups and typed reads do not throw on a wrong kind:
 * they fall back to a shared null or the caller's default. Writing recurses in the same way and
 * appends everything to a single string. Number reading and writing stay independent of the
 * process locale.
 */
#include "libs/common/json.h"

#include "libs/common/text.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

namespace {

// get returns a reference, so a miss needs a null that outlives the call.
const Json& sharedNull() {
    static const Json null;
    return null;
}

// strtod and strtoll must not follow a locale that a linked library may set.
locale_t cLocale() {
    // Made once on first use and kept for the life of the process.
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
    return loc;
}

// Reads the longest leading number. With none, it returns 0 and leaves *end at text, which is how
// readNumber notices a failure.
double parseDoublePrefix(const char* text, char** end) {
    return strtod_l(text, end, cLocale());
}

}  // namespace

int64_t saturateToInt64(double v, int64_t def) {
    // NaN must be caught first: it fails both range comparisons and would reach the cast, which is
    // undefined for it.
    if (std::isnan(v)) return def;
    // 2^63 is exactly representable; anything at or above it saturates.
    if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    // In range now, so the cast is defined; it drops the fraction towards zero, -1.9 becoming -1.
    return static_cast<int64_t>(v);
}

int saturateToInt(double v, int def) {
    if (std::isnan(v)) return def;
    // Both int limits are exact as doubles, so these comparisons lose nothing.
    if (v >= 2147483647.0) return std::numeric_limits<int>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

double finiteOr(double v, double def) { return std::isfinite(v) ? v : def; }

double clampFinite(double v, double def, double lo, double hi) {
    if (!std::isfinite(v)) return def;
    return v < lo ? lo : v > hi ? hi : v;
}

void appendNumber(std::string& out, double v) {
    char buf[40];
    // JSON has no text for NaN or the infinities.
    if (!std::isfinite(v)) {
        out.push_back('0');
        return;
    }
    // The limit lies just under 2^53, where doubles still hold every whole number exactly. 1234567
    // prints in full, while 1234567.5 takes the path below and prints as 1.23457e+06.
    if (std::floor(v) == v && std::fabs(v) < 9007000000000000.0) {
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
        out.append(buf, r.ptr);
        return;
    }
    // to_chars with a precision behaves as printf("%.6g") in the C locale.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
    out.append(buf, r.ptr);
}

std::string formatNumber(double v) {
    std::string s;
    appendNumber(s, v);
    return s;
}

// The source is reset to a plain null, since a default move would leave its kind set with the
// content gone. noexcept matters too: it lets a growing std::vector move its elements rather than
// copy whole subtrees.
Json::Json(Json&& o) noexcept
    : kind_(o.kind_), bool_(o.bool_), number_(o.number_), string_(std::move(o.string_)),
      items_(std::move(o.items_)), members_(std::move(o.members_)) {
    o.kind_ = Kind::Null;
    o.string_.clear();
    o.items_.clear();
    o.members_.clear();
}

Json& Json::operator=(Json&& o) noexcept {
    // Without this check a self-move would clear its own content below.
    if (this == &o) return *this;
    kind_ = o.kind_;
    bool_ = o.bool_;
    number_ = o.number_;
    string_ = std::move(o.string_);
    items_ = std::move(o.items_);
    members_ = std::move(o.members_);
    o.kind_ = Kind::Null;
    o.string_.clear();
    o.items_.clear();
    o.members_.clear();
    return *this;
}

// Counts elements or members; other kinds, strings included, give 0.
size_t Json::size() const {
    if (kind_ == Kind::Array) return items_.size();
    if (kind_ == Kind::Object) return members_.size();
    return 0;
}

// The reference points into this object and holds only until its members change. A miss yields
// null, whose own get yields null again, so chained lookups need no checks in between.
const Json& Json::get(std::string_view key) const {
    if (kind_ != Kind::Object) return sharedNull();
    for (const auto& m : members_)
        if (m.first == key) return m.second;
    return sharedNull();
}

// Tells a member that is present with a null value from one that is missing, which get cannot.
bool Json::has(std::string_view key) const {
    if (kind_ != Kind::Object) return false;
    for (const auto& m : members_)
        if (m.first == key) return true;
    return false;
}

bool Json::asBool(bool def) const {
    if (kind_ == Kind::Bool) return bool_;
    if (kind_ == Kind::Number) return number_ != 0;  // NaN != 0 holds: true
    // Strings are not interpreted: even "true" gives the default.
    return def;
}

double Json::asNumber(double def) const {
    switch (kind_) {
    case Kind::Number: return number_;
    case Kind::Bool: return bool_ ? 1 : 0;
    case Kind::String:
        if (string_.empty()) return def;
        // Only an empty string gives the default. "12px" reads as 12, and "abc" as 0.
        return parseDoublePrefix(string_.c_str(), nullptr);
    default: return def;
    }
}

double Json::asFinite(double def) const { return finiteOr(asNumber(def), def); }

double Json::asClamped(double def, double lo, double hi) const {
    // The default must not reach the clamp. With def -1 and a range of 0 to 1, a null gives -1;
    // without this test it would be clamped to 0.
    const bool hasNumber = kind_ == Kind::Number || kind_ == Kind::Bool || (kind_ == Kind::String && !string_.empty());
    return hasNumber ? clampFinite(asNumber(def), def, lo, hi) : def;
}

int64_t Json::asInt64(int64_t def) const {
    switch (kind_) {
    case Kind::Number: return saturateToInt64(number_, def);
    case Kind::String:
        if (string_.empty()) return def;
        // Read as an integer, not through double, so digits beyond 2^53 survive. "12.7" gives 12,
        // text without digits gives 0, and strtoll itself saturates on overflow. A Bool gives the
        // default here, unlike in asNumber.
        return strtoll_l(string_.c_str(), nullptr, 10, cLocale());
    default: return def;
    }
}

int Json::asInt(int def) const {
    switch (kind_) {
    case Kind::Number: return saturateToInt(number_, def);
    case Kind::String: {
        if (string_.empty()) return def;
        long long v = strtoll_l(string_.c_str(), nullptr, 10, cLocale());
        // Narrowed by hand: "3000000000" fits a long long but must end at 2147483647.
        if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
        if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
        return static_cast<int>(v);
    }
    default: return def;
    }
}

std::string Json::asString(const std::string& def) const {
    if (kind_ == Kind::String) return string_;
    // Uses the serialiser's format, so a fraction keeps six significant digits.
    if (kind_ == Kind::Number) return formatNumber(number_);
    return def;
}

// Both arguments are held by value, so passing a copy of one of this object's own members is fine.
// Any earlier content of another kind, such as array elements, is dropped.
Json& Json::set(std::string key, Json value) {
    if (kind_ != Kind::Object) {
        *this = Json::object();
    }
    for (auto& m : members_) {
        if (m.first == key) {
            m.second = std::move(value);
            return *this;
        }
    }
    members_.emplace_back(std::move(key), std::move(value));
    return *this;
}

// Pushing onto an object discards its members; pushing onto a null starts a new array.
Json& Json::push(Json value) {
    if (kind_ != Kind::Array) {
        *this = Json::array();
    }
    items_.push_back(std::move(value));
    return *this;
}

// ---------------------------------------------------------------- serialiser

namespace {

// Copies stretches of plain bytes in one append and breaks off only at a byte that needs an
// escape. runStart marks the first byte not yet written.
void dumpString(std::string& out, const std::string& s) {
    static const char kHex[] = "0123456789abcdef";
    out.push_back('"');
    size_t runStart = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The unsigned comparison lets UTF-8 bytes from 0x80 up pass through unchanged.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s, runStart, i - runStart);
        runStart = i + 1;
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default: {
            char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            out.append(esc, 6);
        }
        }
    }
    out.append(s, runStart, std::string::npos);
    out.push_back('"');
}

}  // namespace

void Json::dumpTo(std::string& out) const {
    switch (kind_) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += bool_ ? "true" : "false"; break;
    case Kind::Number: appendNumber(out, number_); break;
    case Kind::String: dumpString(out, string_); break;
    case Kind::Array: {
        out.push_back('[');
        bool first = true;
        for (const auto& e : items_) {
            if (!first) out.push_back(',');
            first = false;
            e.dumpTo(out);
        }
        out.push_back(']');
        break;
    }
    case Kind::Object: {
        out.push_back('{');
        bool first = true;
        // Members go out in stored order, including any duplicate keys the parser kept.
        for (const auto& m : members_) {
            if (!first) out.push_back(',');
            first = false;
            dumpString(out, m.first);
            out.push_back(':');
            m.second.dumpTo(out);
        }
        out.push_back('}');
        break;
    }
    }
}

std::string Json::dump() const {
    std::string out;
    dumpTo(out);
    return out;
}

// ---------------------------------------------------------------- parser

class JsonReader {
public:
    JsonReader(const char* p, const char* end) : p_(p), end_(end) {}

    // Goes to false once and stays there. Callers must test it after readValue, because a returned
    // null may also be a valid value.
    bool ok = true;

    void skipWhite() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool atEnd() const { return p_ >= end_; }

    // Expects p_ on the first byte of a value and leaves it just past the last one. depth counts
    // the containers around the value, so the outermost array or object is opened at depth 1.
    Json readValue(int depth) {
        if (p_ >= end_) return fail();
        switch (*p_) {
        case '{': return readObject(depth + 1);
        case '[': return readArray(depth + 1);
        case '"': {
            Json s;
            s.kind_ = Json::Kind::String;
            if (!readString(s.string_)) return fail();
            return s;
        }
        case 't':
            if (literal("true")) return Json(true);
            break;
        case 'f':
            if (literal("false")) return Json(false);
            break;
        case 'n':
            if (literal("null")) return Json();
            break;
        default: break;
        }
        // Words that match no literal also end up here; strtod then decides, so "nan" is a number
        // and "tru" a failure.
        return readNumber();
    }

private:
    const char* p_;
    const char* end_;

    Json fail() {
        ok = false;
        return Json();
    }

    bool literal(std::string_view word) {
        // The length is compared first, so memcmp cannot run past the end of the text.
        if (static_cast<size_t>(end_ - p_) >= word.size() && std::memcmp(p_, word.data(), word.size()) == 0) {
            p_ += word.size();
            return true;
        }
        return false;
    }

    Json readNumber() {
        // strtod needs a terminated text; copy the run that could belong to a
        // number (it stops by itself at the first byte that does not fit).
        const char* q = p_;
        // Blanks do not end the run, but strtod does not read past them: for "12 ]" the copy is
        // "12 " and only two bytes are consumed.
        while (q < end_) {
            char c = *q;
            if (c == ',' || c == ']' || c == '}' || c == '"' || c == ':' || c == '[' || c == '{' || c == '\0') break;
            ++q;
        }
        char small[128];
        std::string large;
        const char* text;
        size_t n = static_cast<size_t>(q - p_);
        // Strictly less, to leave room for the terminator; longer runs go to the heap.
        if (n < sizeof small) {
            std::memcpy(small, p_, n);
            small[n] = '\0';
            text = small;
        } else {
            large.assign(p_, n);
            text = large.c_str();
        }
        char* endp = nullptr;
        double v = parseDoublePrefix(text, &endp);
        if (endp == text) return fail();
        // Advances only over what strtod used. For "12abc" the position stops at "a", and the
        // caller then refuses the leftover.
        p_ += endp - text;
        return Json(v);
    }

    // Moves p_ and sets out only when all four digits are good.
    bool readHex4(unsigned& out) {
        if (end_ - p_ < 4) return false;
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hexDigitValue(p_[i]);
            if (h < 0) return false;
            v = v * 16 + static_cast<unsigned>(h);
        }
        p_ += 4;
        out = v;
        return true;
    }

    bool readString(std::string& s) {
        ++p_;  // opening quote
        for (;;) {
            const char* run = p_;
            while (p_ < end_ && *p_ != '"' && *p_ != '\\') ++p_;
            s.append(run, p_);
            if (p_ >= end_) return false;
            if (*p_ == '"') {
                ++p_;
                return true;
            }
            ++p_;  // backslash
            if (p_ >= end_) return false;
            char e = *p_++;
            switch (e) {
            case 'b': s.push_back('\b'); break;
            case 'f': s.push_back('\f'); break;
            case 'n': s.push_back('\n'); break;
            case 'r': s.push_back('\r'); break;
            case 't': s.push_back('\t'); break;
            case 'u': {
                unsigned cp;
                if (!readHex4(cp)) return false;
                if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ >= 2 && p_[0] == '\\' && p_[1] == 'u') {
                    p_ += 2;
                    unsigned low;
                    if (!readHex4(low)) return false;
                    // The second half is taken whatever its value, as the
                    // format has always done.
                    cp = 0x10000 + ((cp - 0xD800) * 1024) + (low - 0xDC00);
                    cp &= 0x1FFFFF;
                }
                appendUtf8(s, cp);
                break;
            }
            // Covers the quote, the backslash and the slash; an unknown escape such as \q also
            // yields its own letter.
            default: s.push_back(e); break;
            }
        }
    }

    Json readObject(int depth) {
        // Checked before any recursion, so 512 nested levels pass and the next one fails.
        if (depth > Json::kMaxDepth) return fail();
        ++p_;
        Json obj = Json::object();
        skipWhite();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return obj;
        }
        for (;;) {
            skipWhite();
            // A key is required after each comma as well, so {"a":1,} fails.
            if (p_ >= end_ || *p_ != '"') return fail();
            std::string key;
            if (!readString(key)) return fail();
            skipWhite();
            if (p_ >= end_ || *p_ != ':') return fail();
            ++p_;
            skipWhite();
            Json value = readValue(depth);
            if (!ok) return Json();
            // Appends directly instead of calling set, which would search all earlier members and
            // overwrite a duplicate.
            obj.members_.emplace_back(std::move(key), std::move(value));
            skipWhite();
            if (p_ >= end_) return fail();
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ == '}') {
                ++p_;
                return obj;
            }
            return fail();
        }
    }

    Json readArray(int depth) {
        if (depth > Json::kMaxDepth) return fail();
        ++p_;
        Json arr = Json::array();
        skipWhite();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return arr;
        }
        for (;;) {
            skipWhite();
            // The empty array was handled above, so a bracket or comma here means a missing
            // element, as in [,1] or [1,].
            if (p_ < end_ && (*p_ == ']' || *p_ == ',')) return fail();
            Json value = readValue(depth);
            // The failed element is dropped along with everything gathered so far.
            if (!ok) return Json();
            arr.items_.push_back(std::move(value));
            skipWhite();
            if (p_ >= end_) return fail();
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ == ']') {
                ++p_;
                return arr;
            }
            return fail();
        }
    }
};

// The view need not be null-terminated, since the reader stops at its end pointer. Empty or blank
// text is a failure.
Json Json::parse(std::string_view text, bool* ok) {
    JsonReader r(text.data(), text.data() + text.size());
    r.skipWhite();
    Json v = r.readValue(0);
    r.skipWhite();
    // A good value followed by anything but white space is refused, as in "1 2".
    bool good = r.ok && r.atEnd();
    if (ok) *ok = good;
    if (!good) return Json();
    return v;
}
