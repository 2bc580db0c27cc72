// The guard of a recording's FIFOs. A recording's ffmpeg has no death signal
// (it finishes its file when the engine dies), but an ffmpeg that reaches
// the open of a FIFO the engine never opened would wait there for ever. The
// guard is a small process of its own, outside the engine's life: should
// the engine end before both FIFOs are connected, it opens and closes their
// writing ends, so ffmpeg sees both inputs end and finishes by itself; one
// that still runs after the connect time is killed. It then removes the
// FIFOs and ends. It also ends once the engine releases it or ffmpeg ends.
// It starts before ffmpeg, so no moment is left unguarded.
#pragma once

#include <string>
#include <sys/types.h>

// Starts the guard of the two FIFOs. Returns the engine's end of the
// guard's line (close-on-exec), or -1 when the guard could not start.
int startFifoGuard(const std::string& videoFifo, const std::string& audioFifo, int connectMs);

// ffmpeg started as that process.
void armFifoGuard(int line, pid_t ffmpeg);

// Both FIFOs are connected, or ffmpeg has ended: the guard ends. Closes the
// line.
void releaseFifoGuard(int line);
