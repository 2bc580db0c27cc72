// The arithmetic of the timed transitions: progress, easing, and where each
// scene is drawn at a given progress.
#pragma once

#include <string>

// f = elapsed / duration, clamped to 0..1.
double transitionProgress(double elapsedMs, double durationMs);
// Cubic ease in and out: 4f^3 below one half, else 1 - (2 - 2f)^3 / 2.
double transitionEase(double f);
// Direction of travel (l, m): right (1, 0), up (0, -1), down (0, 1), any
// other value left (-1, 0).
void slideVector(const std::string& direction, int* l, int* m);

struct TransitionLayers {
    struct Offset {
        float x = 0, y = 0;
    };
    bool showFrom = true;    // the outgoing scene, drawn first at its offset
    bool showTo = true;      // the incoming scene, at its offset and opacity
    Offset from, to;
    float toOpacity = 1;
    float colorOpacity = 0;  // "fade-color": the colour over everything
};
// Layers of the canvas at progress f for a canvas of W x H.
TransitionLayers transitionLayers(const std::string& type, const std::string& direction, double f, float W, float H);
