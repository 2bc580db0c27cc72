// The names of the engine's events (the "ev" of each line it writes) that a
// front end reads, shared so both ends spell them one way. The engine writes
// one JSON object per line; a front end tells the events apart by their
// "ev" key alone, never by the order of a line's keys.
#pragma once

#include <string_view>

namespace engine_events {

// Snapshots the engine repeats on its own: only the newest of each tells
// anything, so a reader that falls behind may keep the last one alone.
inline constexpr std::string_view kLevels = "levels";  // audio levels per channel, about 15 times a second
inline constexpr std::string_view kStats = "stats";    // frame times, outputs and devices, once a second

// The engine's life.
inline constexpr std::string_view kFatal = "fatal";  // the engine cannot run (no GPU); it exits after it

// Whether an event is one of the repeated snapshots above.
constexpr bool isPeriodicSnapshot(std::string_view ev) { return ev == kLevels || ev == kStats; }

}  // namespace engine_events
