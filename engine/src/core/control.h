// The control channel: JSON commands in on standard input, events out on
// standard output, one object per line.
#pragma once

#include "common/json.h"

#include <atomic>
#include <deque>
#include <mutex>

constexpr const char* kEngineVersion = "0.3.2";

// True from program start; cleared once by main at shut-down. The command
// reader and the render thread end when they see it cleared.
extern std::atomic<bool> engineRunning;

// Commands for the render thread, in arrival order. Guarded by commandMutex,
// which is held only for one append (reader) or one swap (render thread).
extern std::deque<Json> commandQueue;
extern std::mutex commandMutex;

// Writes one value as one line to standard output (one write and a flush
// under the stdout mutex). Callable from any thread.
void emit(const Json& event);

// Answers a command: the payload, then "ev":"reply", "id" (null when
// absent) and "cmd".
void reply(const Json& cmd, Json payload);

// Reads commands from the descriptor until "quit", the end of input or a
// read error (main thread).
void runCommandReader(int fd);

// Longest input line accepted; a longer one is dropped whole and logged, so
// input without line feeds cannot exhaust memory.
constexpr size_t kMaxCommandLine = 8u << 20;

// Runs one line of input as the reader does (exposed for the tests).
// Returns false when the line was "quit".
bool dispatchCommandLine(std::string_view line);

// Where the render thread runs queued commands (core/dispatch.cpp).
void handle(const Json& cmd);
