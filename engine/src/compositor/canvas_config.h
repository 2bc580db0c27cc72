// The canvas settings of "canvas.set".
#pragma once

#include "libs/seams/video_format.h"

#include <atomic>

// width/height/outWidth/outHeight are written by "canvas.set" on the render
// thread and read there; fps and previewFps are atomic because other
// threads read them (captures, the preview, stats).
struct CanvasConfig {
    int width = 1280;
    int height = 720;
    std::atomic<int> fps{30};
    int outWidth = 1280;
    int outHeight = 720;
    std::atomic<int> previewFps{30};

    // What the encoder outputs receive (render thread).
    OutputFormat outputFormat() const { return OutputFormat{outWidth, outHeight, fps.load()}; }
};
