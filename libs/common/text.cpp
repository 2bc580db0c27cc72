/*
 * Converts, formats and checks strings without keeping any state between calls. Both UTF
 * directions replace malformed input with U+FFFD and carry on, so conversion does not fail. The
 * parsers are strict instead and report bad input through their return value, while the
 * control-byte helpers share one test of what counts as a control byte.
 */
#include "libs/common/text.h"

#include <cstdarg>
#include <cstdio>

// The lead byte tells the length and the bytes after it carry six bits each. U+20AC takes the
// three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

std::string toUtf8(std::u16string_view w) {
    std::string out;
    out.reserve(w.size());
    for (size_t i = 0; i < w.size(); ++i) {
        char32_t c = w[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600. A high half without its partner is replaced alone, and the next unit is
                // then read on its own.
                c = 0x10000 + ((c - 0xD800) << 10) + (w[i + 1] - 0xDC00);
                ++i;
            } else {
                c = kReplacement;
            }
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            c = kReplacement;
        }
        appendUtf8(out, c);
    }
    return out;
}

std::u16string utf8ToWide(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        char32_t cp;
        int extra;
        char32_t minimum;
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F; extra = 1; minimum = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F; extra = 2; minimum = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            // `minimum` is the smallest value that needs this length; it exposes overlong forms
            // such as C0 80, which decodes to 0.
            cp = b & 0x07; extra = 3; minimum = 0x10000;
        } else {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool good = true;
        for (int k = 0; k < extra; ++k, ++j) {
            if (j >= s.size() || (static_cast<unsigned char>(s[j]) & 0xC0) != 0x80) {
                good = false;
                break;
            }
            cp = (cp << 6) | (static_cast<unsigned char>(s[j]) & 0x3F);
        }
        // The lead-byte masks let through F5 to F7, whose values exceed 0x10FFFF, and encoded
        // surrogates such as ED A0 80, so the decoded value is tested too.
        if (!good || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(kReplacement);
            // A broken sequence resumes at the byte that broke it: E2 82 41 gives one U+FFFD and
            // then 'A'. A complete but invalid one is skipped whole.
            i = good ? j : std::max(j, i + 1);
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i = j;
    }
    return out;
}

std::string errorHex(uint32_t code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", code);
    return buf;
}

std::string strPrintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    // The first pass only measures and uses up `ap`, so the second pass needs its own copy.
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n));
        // The size includes the terminating zero, which lands on the string's own terminator. A
        // formatting error or an empty result returns an empty string.
        std::vsnprintf(out.data(), out.size() + 1, fmt, ap2);
    }
    va_end(ap2);
    return out;
}

namespace {
// The cast matters where char is signed: bytes from 0x80 up would be negative, and UTF-8 text
// would count as control bytes.
bool isControlByte(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }
}  // namespace

bool hasControlBytes(std::string_view text) {
    for (char c : text)
        if (isControlByte(c)) return true;
    return false;
}

std::string escapeControlBytes(std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (!isControlByte(c)) {
            out.push_back(c);
            continue;
        }
        const unsigned char b = static_cast<unsigned char>(c);
        // A newline becomes the four characters \x0a. Backslashes already in the text are copied
        // unchanged, so the result cannot be reliably turned back.
        out += "\\x";
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string safeFolderName(std::string_view name) {
    std::string out;
    for (const char c : name) {
        if (out.size() == 80) break;
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        // Other bytes are dropped, not replaced, so different names can give the same result:
        // "a.b" and "ab" both become "ab". The limit of 80 counts kept bytes only.
        if (keep) out += c;
    }
    return out;
}

std::optional<int64_t> parseDecimal(std::string_view text) {
    // Leading zeros count towards the 18 digits: "007" gives 7, while a sign or a blank is
    // rejected below.
    if (text.empty() || text.size() > 18) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
