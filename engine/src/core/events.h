// Events out of the engine: one JSON object per line. Every subsystem is
// handed an EventSink by reference; the engine's writes to standard output,
// tests collect what is sent.
#pragma once

#include "libs/common/json.h"

#include <mutex>

class EventSink {
public:
    virtual ~EventSink() = default;
    // Sends one event. Any thread; each event arrives whole.
    virtual void emit(const Json& event) = 0;
    // Answers a command: the payload, then "ev":"reply", "id" (null when
    // absent) and "cmd". Any thread.
    void reply(const Json& cmd, Json payload);
};

// Events as lines on a descriptor (standard output): one write per line
// under writeMutex_, so lines of different threads never interleave.
class FdEventSink final : public EventSink {
public:
    explicit FdEventSink(int fd) : fd_(fd) {}
    void emit(const Json& event) override;

private:
    const int fd_;
    std::mutex writeMutex_;  // a leaf lock
};
