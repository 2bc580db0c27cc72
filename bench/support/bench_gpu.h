#pragma once

// The GPU device of a benchmark process, made once on the calling thread;
// false (with the reason on standard error) where none can be made.
bool gpuReady();
