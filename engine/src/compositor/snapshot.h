// PNG files of render textures ("snapshot").
#pragma once

#include "compositor/gpu_device.h"

#include <cstdint>
#include <string>

// Writes premultiplied RGBA rows (row 0 at the top, packed) as a PNG with
// straight alpha. The file is written beside the target under a temporary
// name and renamed over it only when complete, so a failure never harms an
// existing file. False with an English reason.
bool writePremultipliedPng(const std::string& path, const uint8_t* rgba, int w, int h, std::string* reason);

class TextureCanvas;

// The same of a CPU painting (premultiplied BGRA, see TextureCanvas). Any
// thread.
bool saveCanvasPng(const TextureCanvas& canvas, const std::string& path, std::string* reason);

// Reads a Bgra8 render target back and writes it as above (render thread).
bool saveTexturePng(const RenderTexture& texture, const std::string& path, std::string* reason);
