/*
 * Derives capture pacing from the canvas rate.
 */
#include "libs/seams/screen_capture.h"

#include <algorithm>

// At 60, 500000 / 60 truncates to 8333, giving 83330.
int64_t captureUpdateInterval(int canvasFps) { return static_cast<int64_t>(500000 / std::max(canvasFps, 10)) * 10; }
