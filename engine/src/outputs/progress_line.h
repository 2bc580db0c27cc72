// ffmpeg's progress lines ("key=value" on its standard output) told apart
// from everything else it writes on the same pipe.
#pragma once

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

// The line that explains why ffmpeg failed. ffmpeg runs with "-loglevel
// level+warning", so each of its lines carries its level: the last error
// line wins, warnings never do (an encoder's grumbling is no reason), and
// lines that only say that something failed ("Conversion failed!", "Error
// initializing output stream ...") count only while nothing better was said.
class FailureLine {
public:
    void push(std::string_view line);
    // "[component] what went wrong" without the level and the component's
    // address; empty when ffmpeg named no error.
    const std::string& text() const { return text_; }

private:
    std::string text_;
    bool generic_ = true;  // text_ is empty or only a consequence
};

// The text of an error (or fatal) line of ffmpeg, as FailureLine keeps it;
// false for any other line. generic: it names no cause of its own.
bool ffmpegErrorText(std::string_view line, std::string& text, bool& generic);
