// Cuts the bytes a child process writes into text lines, with a cap on the
// length of one line, so a stream that never ends a line cannot grow
// without bound.
//
// LF ends a line; empty lines are never handed out. What the readers differ
// in is an option: whether CR ends a line too (ffmpeg's messages on standard
// error), is removed (CRLF read as LF) or is kept as a byte of the line (the
// engine's JSON lines), and what happens past the cap: the rest of the line
// goes on as a line of its own (Split), is dropped up to the line's end
// (Truncate), or the whole line is dropped and counted (Drop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class LineSplitter {
public:
    enum class CarriageReturn { EndsLine, Removed, Kept };
    enum class LongLine { Split, Truncate, Drop };
    struct Options {
        size_t maxLine = 16384;  // bytes of one line handed out, at least 1
        CarriageReturn carriageReturn = CarriageReturn::Removed;
        LongLine longLine = LongLine::Split;
    };
    // The line is the callee's: it may move it away.
    using OnLine = std::function<void(std::string&& line)>;

    LineSplitter() : LineSplitter(Options{}) {}
    explicit LineSplitter(Options options);

    // Calls onLine (on the caller's thread) for every line that ends in
    // these bytes or reaches the cap; the rest waits for the next feed.
    void feed(const char* data, size_t size, const OnLine& onLine);
    // End of the stream: hands out the unterminated last line, if any. A
    // reader that wants only whole lines does not call it.
    void finish(const OnLine& onLine);
    // Lines dropped whole for their length (LongLine::Drop).
    uint64_t droppedLines() const { return dropped_; }

private:
    void append(const char* data, size_t size, const OnLine& onLine);
    void endLine(const OnLine& onLine);
    void emit(const OnLine& onLine);

    Options options_;
    std::string partial_;
    bool skipping_ = false;  // past the cap of a Truncate or Drop line
    uint64_t dropped_ = 0;
};
