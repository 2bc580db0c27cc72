// The transition drawer: the outgoing scene (from its snapshots) and the
// incoming one are each drawn into a canvas-sized target, then combined into
// the canvas by the transition's type. Render thread.
#pragma once

#include "compositor/gpu_device.h"
#include "compositor/scene.h"

#include <cstdint>

class EventSink;

class TransitionDrawer {
public:
    // Draws the scene's running transition into the canvas at `due`; false
    // when it could not be drawn (the transition then ends and the caller
    // composes the new scene). The frame that reaches the end shows the
    // finished state, ends the transition and sends "transition.ended".
    // Caller holds the scene's stateMutex; scene.transition is set.
    bool draw(Scene& scene, const RenderTexture& canvas, int64_t due, EventSink& events);
    // Frees the two scene targets (no transition runs).
    void release();

private:
    // The stinger's frame: the base scene switches at its point, the video
    // is drawn over it, and it ends after its last picture.
    bool drawStinger(Scene& scene, const RenderTexture& canvas, int64_t due, EventSink& events);

    RenderTexture from_, to_;  // made when a transition starts drawing
};
