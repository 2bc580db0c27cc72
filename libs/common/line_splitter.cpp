#include "libs/common/line_splitter.h"

#include <algorithm>

LineSplitter::LineSplitter(Options options) : options_(options) {
    options_.maxLine = std::max<size_t>(1, options_.maxLine);
}

void LineSplitter::emit(const OnLine& onLine) {
    if (!partial_.empty()) onLine(partial_);
    partial_.clear();
}

void LineSplitter::feed(const char* data, size_t size, const OnLine& onLine) {
    const bool crEnds = options_.carriageReturn == CarriageReturn::EndsLine;
    const bool split = options_.longLine == LongLine::Split;
    for (size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == '\n' || (c == '\r' && crEnds)) {
            emit(onLine);
            continue;
        }
        if (c == '\r') continue;
        if (partial_.size() >= options_.maxLine) {
            if (!split) continue;
            emit(onLine);
        }
        partial_ += c;
    }
}

void LineSplitter::finish(const OnLine& onLine) { emit(onLine); }
