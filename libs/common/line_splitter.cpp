/*
 * feed scans the bytes for CR and LF, append stores what lies between them up to the cap, and
 * endLine or emit hands a finished line to the callback. partial_ and skipping_ carry an
 * unfinished line over to the next call, so a line may arrive in pieces of whatever size.
 */
#include "libs/common/line_splitter.h"

#include <algorithm>

LineSplitter::LineSplitter(Options options) : options_(options) {
    // With a cap of 0, Split would have no room and append would loop without consuming a byte.
    options_.maxLine = std::max<size_t>(1, options_.maxLine);
}

void LineSplitter::emit(const OnLine& onLine) {
    if (partial_.empty()) return;
    std::string line;
    line.swap(partial_);
    onLine(std::move(line));
}

void LineSplitter::endLine(const OnLine& onLine) {
    const bool dropping = skipping_ && options_.longLine == LongLine::Drop;
    skipping_ = false;
    if (dropping) {
        partial_.clear();
        return;
    }
    emit(onLine);
}

void LineSplitter::append(const char* data, size_t size, const OnLine& onLine) {
    while (size > 0 && !skipping_) {
        // partial_ never exceeds the cap, so this cannot wrap. With maxLine 4, Split cuts
        // "abcdefghij" into "abcd" and "efgh" and keeps "ij" waiting.
        const size_t room = options_.maxLine - partial_.size();
        if (size <= room) {
            partial_.append(data, size);
            return;
        }
        switch (options_.longLine) {
        case LongLine::Split:
            partial_.append(data, room);
            emit(onLine);
            data += room;
            size -= room;
            break;
        case LongLine::Truncate:
            partial_.append(data, room);
            skipping_ = true;
            break;
        case LongLine::Drop:
            // Never hold on to a runaway line's bytes.
            partial_.clear();
            partial_.shrink_to_fit();
            skipping_ = true;
            ++dropped_;
            break;
        }
    }
}

void LineSplitter::feed(const char* data, size_t size, const OnLine& onLine) {
    const char* p = data;
    const char* const end = data + size;
    while (p < end) {
        const char* q = p;
        while (q < end && *q != '\n' && *q != '\r') ++q;
        append(p, static_cast<size_t>(q - p), onLine);
        if (q == end) return;
        p = q + 1;
        if (*q == '\n') {
            endLine(onLine);
            continue;
        }
        switch (options_.carriageReturn) {
        case CarriageReturn::EndsLine: endLine(onLine); break;
        case CarriageReturn::Removed: break;
        // The CR counts towards the cap like other bytes.
        case CarriageReturn::Kept: append(q, 1, onLine); break;
        }
    }
}

void LineSplitter::finish(const OnLine& onLine) { endLine(onLine); }
