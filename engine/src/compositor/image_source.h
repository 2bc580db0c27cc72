// The "image" source's loading: a picture file decoded into premultiplied
// BGRA and put into an immutable texture.
#pragma once

#include "compositor/gpu_device.h"
#include "libs/media/image_decode.h"

#include <string>

// The user's text when the texture cannot be made.
extern const char* const kImageUploadFailed;

// Puts a decoded picture into the texture (released first). False with
// kImageUploadFailed when the texture cannot be made; the texture is then
// empty. Render thread.
bool uploadImage(const DecodedImage& image, RenderTexture& target, std::string* error);

// Decodes the file and uploads it, all on the calling (render) thread: for
// scenes without a loader (tools, tests). False with the user's text, and
// the English reason for the log in *detail (may be null).
bool loadImageTexture(const std::string& path, RenderTexture& target, std::string* error,
                      std::string* detail = nullptr);
