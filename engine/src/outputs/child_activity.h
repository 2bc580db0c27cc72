// Whether a child process is still doing something: the patience of an
// output that waits for ffmpeg to finish its file.
#pragma once

#include <cstdint>
#include <functional>
#include <sys/types.h>

// Bytes read and written plus CPU ticks of the process so far (0 when it
// cannot be read). While this moves, the process is working.
uint64_t childActivity(pid_t pid);

// Calls waitEnded(ms) (true once the child has ended) until it answers true;
// false as soon as the child has done nothing at all for idleMs. A child
// that keeps reading, writing or computing is never given up on.
bool waitWhileBusy(pid_t pid, const std::function<bool(int ms)>& waitEnded, int idleMs);
