// The "image" source's loading: a picture file decoded into premultiplied
// BGRA and put into an immutable texture.
#pragma once

#include "compositor/gpu_device.h"
#include "libs/common/failure.h"
#include "libs/media/image_decode.h"

#include <string>

// The user's text when the texture cannot be made.
extern const char* const kImageUploadFailed;

// Puts a decoded picture into the texture (released first). A failure with
// kImageUploadFailed for the user when the texture cannot be made; the
// texture is then empty. Render thread.
Result<> uploadImage(const DecodedImage& image, RenderTexture& target);

// Decodes the file and uploads it, all on the calling (render) thread: for
// scenes without a loader (tools, tests). The value tells the log what was
// loaded ("1920x1080 decoded"); a failure holds the user's text and the
// English reason.
Result<std::string> loadImageTexture(const std::string& path, RenderTexture& target);
