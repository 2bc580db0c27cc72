// How long an output waits on its ffmpeg child before it gives up on it.
#pragma once

#include <functional>

struct OutputTimings {
    int connectMs = 20000;   // ffmpeg opens both FIFOs
    int stallMs = 30000;     // a writer sees no byte taken from its FIFO
    int stopIdleMs = 15000;  // after a stop, ffmpeg neither reads, writes nor computes
};

// The engine's timings: the defaults, or, in test mode only, shortened by
// MIVORA_TEST_ENCODER_CONNECT_MS, MIVORA_TEST_ENCODER_STALL_MS and
// MIVORA_TEST_ENCODER_STOP_MS (each 100..600000; anything else keeps the
// default).
OutputTimings outputTimings();
// The same rule over any variable lookup (getenv in the engine).
OutputTimings parseOutputTimings(const std::function<const char*(const char*)>& lookup);
