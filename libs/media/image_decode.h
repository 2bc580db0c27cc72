// Picture files (PNG, JPEG, GIF's first frame, BMP, TIFF, WebP) decoded on
// the CPU into premultiplied BGRA, which is what the compositor blends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The largest side accepted (8192 itself is).
constexpr int kMaxImageSide = 8192;

struct DecodedImage {
    std::vector<uint8_t> pixels;  // premultiplied BGRA, rows packed (width * 4), row 0 at the top
    int width = 0;
    int height = 0;
};

// Decodes the first picture of an image file (an absolute path). False
// with the user's text in *error and an English reason for the log in
// *detail (either may be null): the file cannot be opened or decoded, its
// size is above kMaxImageSide (found from the header, before the picture's
// memory is taken), the pixels cannot be converted or held. Any thread;
// keeps no state.
bool decodeImageFile(const std::string& path, DecodedImage* out, std::string* error, std::string* detail);

// The user's texts of the image loader.
extern const char* const kImageOpenFailed;
extern const char* const kImageUnsupported;
extern const char* const kImageTooLarge;
extern const char* const kImageReadFailed;
