// The names of the engine's events (the "ev" of each line it writes),
// shared by the engine, which writes each in one place, and its front ends,
// so both ends spell them one way. The engine writes
// one JSON object per line; a front end tells the events apart by their
// "ev" key alone, never by the order of a line's keys.
#pragma once

#include <string_view>

namespace engine_events {

// The engine's life.
inline constexpr std::string_view kReady = "ready";        // started: version, GPU, canvas
inline constexpr std::string_view kFatal = "fatal";        // the engine cannot run (no GPU); it exits after it
inline constexpr std::string_view kExit = "exit";          // the last line before a clean exit
inline constexpr std::string_view kReply = "reply";        // the answer to a command ("id", "cmd")
inline constexpr std::string_view kEncoders = "encoders";  // the video encoders found at start-up
inline constexpr std::string_view kGpuReset = "gpu.reset";  // the GPU context was lost and made again

// Snapshots the engine repeats on its own: only the newest of each tells
// anything, so a reader that falls behind may keep the last one alone.
inline constexpr std::string_view kLevels = "levels";  // audio levels per channel, about 15 times a second
inline constexpr std::string_view kStats = "stats";    // frame times, outputs and devices, once a second
inline constexpr std::string_view kAutoDegrade = "autoDegrade";  // the frame rate lowered for a slow machine

// Scenes and sources.
inline constexpr std::string_view kSourceStatus = "source.status";        // a source's state and message
inline constexpr std::string_view kSourceTransform = "source.transform";  // a source moved or resized
inline constexpr std::string_view kSourceSelected = "source.selected";    // chosen in the preview
inline constexpr std::string_view kSourceContext = "source.context";      // the preview's context menu asked for
inline constexpr std::string_view kTransitionEnded = "transition.ended";
inline constexpr std::string_view kMediaEnded = "media.ended";  // a media source played to its end
inline constexpr std::string_view kAlertStarted = "alert.started";
inline constexpr std::string_view kAlertEnded = "alert.ended";
inline constexpr std::string_view kAlertDropped = "alert.dropped";  // refused or replaced before it played
inline constexpr std::string_view kProjectorState = "projector.state";

// Outputs and devices.
inline constexpr std::string_view kRecordState = "record.state";
inline constexpr std::string_view kStreamState = "stream.state";
inline constexpr std::string_view kVcamState = "vcam.state";
inline constexpr std::string_view kVstState = "vst.state";    // a plug-in loaded, failed or faulted
inline constexpr std::string_view kVstEditor = "vst.editor";  // a plug-in's editor window opened or closed

// Whether an event is one of the repeated snapshots above.
constexpr bool isPeriodicSnapshot(std::string_view ev) { return ev == kLevels || ev == kStats; }

}  // namespace engine_events
