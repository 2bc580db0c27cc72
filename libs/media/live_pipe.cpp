// The pure rules of the live pipe: a picture's index on the sound clock and
// the ffmpeg path's queue limit.
#include "libs/media/live_pipe.h"

#include <algorithm>
#include <cmath>

int64_t liveFrames(double v) {
    if (!std::isfinite(v)) return 0;
    return static_cast<int64_t>(std::clamp(v, -4.0e18, 4.0e18));
}

int64_t livePictureIndex(int64_t ptsUs, int64_t base, int64_t skipped, double fps, bool clamp) {
    if (base == kLiveUnset) return kUnknownIndex;
    const double frames = (static_cast<double>(ptsUs) - static_cast<double>(base)) * 0.048 - static_cast<double>(skipped);
    int64_t index = liveFrames(std::floor(frames * fps / 48000.0 + 0.5));
    if (clamp && index < 0) index = 0;
    return index;
}

int64_t liveQueueLimit(int64_t width, int64_t height, double fps) {
    const int64_t bytes = std::max<int64_t>(1, width * height * 4);
    return std::max<int64_t>(12, std::min<int64_t>(419430400 / bytes, static_cast<int64_t>(fps * 0.9) + 2));
}
