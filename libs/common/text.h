// String helpers shared by every program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Appends one code point as UTF-8 (1 to 4 bytes; no range check).
void appendUtf8(std::string& out, char32_t cp);

// UTF-16 to UTF-8 and back; invalid sequences become U+FFFD.
std::string toUtf8(std::u16string_view wide);
std::u16string utf8ToWide(std::string_view utf8);

// An error code as "0x%08lX".
std::string errorHex(uint32_t code);

// Strict non-negative decimal: digits only, at most 18 of them (so the
// value fits a signed 64-bit integer without overflow).
std::optional<int64_t> parseDecimal(std::string_view text);

// The value of one hexadecimal digit (either case), -1 for any other byte.
int hexDigitValue(char c);

// printf into a std::string.
std::string strPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Whether any byte is a C0 control byte or DEL.
bool hasControlBytes(std::string_view text);
// The text with every C0 control byte and DEL written as \xNN, so text from
// outside cannot start a new log line or forge one.
std::string escapeControlBytes(std::string_view text);

// A name from outside turned into a file or folder name: only ASCII letters,
// digits, '-' and '_' are kept (so no '.', '/', blank or non-ASCII byte),
// cut to 80 bytes. May be empty: the caller decides what that means.
std::string safeFolderName(std::string_view name);
