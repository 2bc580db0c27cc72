// The "mivora-rank" source: the leaderboard the UI feeds with "rank.data",
// painted at the source's on-canvas size (so it is drawn unscaled) on the
// text painter's thread, and faded in over 400 ms when the data asks for it.
// The producer itself is makeRankProducer (source_producer.h).
#pragma once

#include "compositor/gpu_device.h"

#include <cstdint>

class Json;
class Scene;

// The widget's picture size: the source's rectangle rounded (halves away
// from zero), at least 16 x 16. A side beyond kMaxTextureSide cannot be
// painted.
struct RankSize {
    int w = 0;
    int h = 0;
    bool operator==(const RankSize& o) const { return w == o.w && h == o.h; }
};
RankSize rankWidgetSize(const Rect& rect);

// How long new data sent with "transition" fades in.
constexpr double kRankFadeMs = 400;

// The opacity of a paint at `now` (engine ticks): 0.25 + 0.75 x age / 400
// while the fade since `transitionStart` runs (age in milliseconds, never
// below 0), else 1. A start of 0 is no fade.
double rankFadeProgress(int64_t now, int64_t transitionStart);

// "rank.data": a fresh RankData for the active scene's source named by
// "source" (any type), marked to be painted again; "transition": true
// starts the fade at `now`. A source that is not found changes nothing.
// Render thread; takes stateMutex.
void setRankData(Scene& scene, const Json& cmd, int64_t now);
