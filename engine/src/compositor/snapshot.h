// PNG files of render textures ("snapshot").
#pragma once

#include "compositor/gpu_device.h"
#include "libs/common/failure.h"

#include <cstdint>
#include <string>

// Writes premultiplied RGBA rows (row 0 at the top, packed) as a PNG with
// straight alpha. The file is written beside the target under a temporary
// name and renamed over it only when complete, so a failure never harms an
// existing file. A failure holds an English reason only.
Result<> writePremultipliedPng(const std::string& path, const uint8_t* rgba, int w, int h);

class TextureCanvas;

// The same of a CPU painting (premultiplied BGRA, see TextureCanvas). Any
// thread.
Result<> saveCanvasPng(const TextureCanvas& canvas, const std::string& path);

// Reads a Bgra8 render target back and writes it as above (render thread).
Result<> saveTexturePng(const RenderTexture& texture, const std::string& path);
