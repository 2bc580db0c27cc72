// The "record.state"/"stream.state" events that report an output.
#pragma once

#include "libs/common/json.h"

#include <cstdint>
#include <optional>
#include <string>

class EventSink;

// The state words of the two events.
enum class OutputEvent {
    Starting,      // "record.state"
    Recording,     // "record.state"
    Connecting,    // "stream.state"
    Live,          // "stream.state"
    Reconnecting,  // "stream.state"
    Stopping,
    Stopped,
    Dropped,  // "stream.state": ended without a stop
    Error,
};

// How an encoder child ended.
struct OutputEnd {
    int exitCode = 0;
    int64_t frames = 0;
    int64_t skipped = 0;
    bool userStop = false;
};

// One "record.state" or "stream.state": the fields present are sent, in
// this order after "ev" and "state".
struct OutputStateReport {
    OutputEvent state = OutputEvent::Error;
    std::optional<Json> path = {};
    std::optional<std::string> encoder = {};
    std::optional<int> attempt = {};
    std::optional<OutputEnd> end = {};
    std::optional<std::string> message = {};
    std::optional<int64_t> bytes = {};
};

// The one writer of both events (any thread).
void emitOutputState(EventSink& events, bool stream, const OutputStateReport& report);
