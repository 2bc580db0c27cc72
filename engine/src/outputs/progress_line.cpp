/*
 * Sorts the text lines of ffmpeg into progress pairs and error texts, and keeps the one error that
 * best explains a failure. FailureLine passes each line through ffmpegErrorText and decides
 * whether the result replaces the text it holds.
 */
#include "outputs/progress_line.h"

bool parseProgressLine(std::string_view line, std::string& key, std::string& value) {
    size_t eq = line.find('=');
    // The first '=' ends the key, so "a=b=c" gives the value "b=c". Key and value stay untouched
    // when the line is refused.
    if (eq == std::string_view::npos || eq == 0 || eq > 23) return false;
    for (size_t i = 0; i < eq; ++i) {
        char c = line[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    key.assign(line.substr(0, eq));
    value.assign(line.substr(eq + 1));
    return true;
}

// Checks digits without converting them, so no length can overflow: "007" passes, while "0",
// "000", "+5" and "N/A" do not.
bool positiveDecimal(std::string_view text) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    bool nonZero = false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        if (c != '0') nonZero = true;
    }
    return nonZero;
}

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool isErrorLevel(std::string_view tag) { return tag == "error" || tag == "fatal" || tag == "panic"; }
bool isLevel(std::string_view tag) {
    return isErrorLevel(tag) || tag == "warning" || tag == "info" || tag == "verbose" || tag == "debug" ||
           tag == "trace" || tag == "quiet";
}

}  // namespace

// Peels leading tags until one is a level: "[tcp @ 0x55d0] [error] refused" gives "[tcp] refused".
// Both outputs are written only once the line is accepted.
bool ffmpegErrorText(std::string_view line, std::string& text, bool& generic) {
    std::string_view component, level;
    size_t pos = 0;
    // "[tcp @ 0x55d0] [error] text", "[error] text".
    while (level.empty() && pos < line.size() && line[pos] == '[') {
        size_t close = line.find(']', pos);
        if (close == std::string_view::npos) return false;
        std::string_view tag = line.substr(pos + 1, close - pos - 1);
        // The level test comes first; any other tag must carry " @ " to count as a component, and
        // only one is taken.
        if (isLevel(tag))
            level = tag;
        else if (size_t at = tag.find(" @ "); at != std::string_view::npos && component.empty())
            component = tag.substr(0, at);
        else
            return false;
        pos = close + 1;
        if (pos < line.size() && line[pos] == ' ') ++pos;
    }
    // Libraries that print for themselves: "x264 [error]: text".
    if (level.empty()) {
        size_t blank = line.find(' ');
        // substr(blank + 1) is valid even when the blank is the last byte: it yields an empty
        // view, which differs from "[".
        if (blank == std::string_view::npos || blank == 0 || line.substr(blank + 1, 1) != "[") return false;
        size_t close = line.find("]: ", blank);
        if (close == std::string_view::npos) return false;
        component = line.substr(0, blank);
        // For "x264 [error]: text", blank is 4 and close is 11, so the level is the 5 bytes from 6
        // and the text starts at 14.
        level = line.substr(blank + 2, close - blank - 2);
        pos = close + 3;
    }
    if (!isErrorLevel(level)) return false;
    std::string_view rest = line.substr(pos);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    if (rest.empty()) return false;
    generic = rest == "Conversion failed!" || startsWith(rest, "Error initializing output stream") ||
              startsWith(rest, "Error opening output file") || startsWith(rest, "Error opening input file");
    text.clear();
    if (!component.empty()) {
        text += '[';
        text += component;
        text += "] ";
    }
    text += rest;
    return true;
}

void FailureLine::push(std::string_view line) {
    std::string text;
    bool generic = false;
    if (!ffmpegErrorText(line, text, generic)) return;
    // A generic line may replace another generic one, but never a specific cause; a specific line
    // replaces either.
    if (generic && !generic_) return;
    text_ = std::move(text);
    generic_ = generic;
}
