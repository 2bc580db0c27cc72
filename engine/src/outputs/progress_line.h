// ffmpeg's progress lines ("key=value" on its standard output) told apart
// from everything else it writes on the same pipe.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <string_view>

// A progress line is a key of 1 to 23 bytes of [a-z0-9_], "=", and the
// value. Anything else (a warning, an error that starts with a URL, an
// option quoted with "=") is not.
bool parseProgressLine(std::string_view line, std::string& key, std::string& value);

// Reads a positive decimal integer that starts with a digit ("total_size").
bool positiveDecimal(std::string_view text);

// Splits a byte stream into lines at LF; CRs and empty lines are dropped, and
// a line longer than maxLine is cut there so a stream without LFs cannot
// grow without bound. An unterminated last line is dropped at the end.
class LineSplitter {
public:
    explicit LineSplitter(size_t maxLine = 16384) : maxLine_(maxLine) {}
    void feed(const char* data, size_t size, const std::function<void(const std::string&)>& onLine);

private:
    size_t maxLine_;
    std::string partial_;
};

// The last lines ffmpeg said besides its progress, shown to the user as the
// reason when an output fails: at most six, oldest first.
class RecentLines {
public:
    void push(std::string line);
    // Each line followed by "\n"; empty when nothing was said.
    std::string joined() const;

private:
    std::deque<std::string> lines_;
};
