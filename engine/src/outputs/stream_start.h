// Test seam of the stream's reconnection timing.
#pragma once

#include "common/clock.h"

// The clock of reconnection times scheduled outside the render loop's step
// (a reconnect attempt that could not start); the system clock by default.
void setStreamClock(Clock* clock);
