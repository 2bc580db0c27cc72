// ffmpeg's progress lines ("key=value" on its standard output) told apart
// from everything else it writes on the same pipe.
#pragma once

#include "libs/common/line_splitter.h"

#include <cstddef>
#include <string>
#include <string_view>

// A progress line is a key of 1 to 23 bytes of [a-z0-9_], "=", and the
// value. Anything else (a warning, an error that starts with a URL, an
// option quoted with "=") is not.
bool parseProgressLine(std::string_view line, std::string& key, std::string& value);

// Reads a positive decimal integer that starts with a digit ("total_size").
bool positiveDecimal(std::string_view text);

// How ffmpeg's output pipe is cut into lines: at LF, CRs removed, a line
// longer than maxLine cut there (its rest read as a line of its own). The
// reader never calls finish: an unterminated last line is not read.
inline LineSplitter::Options ffmpegOutputLines(size_t maxLine = 16384) {
    return {maxLine, LineSplitter::CarriageReturn::Removed, LineSplitter::LongLine::Split};
}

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
