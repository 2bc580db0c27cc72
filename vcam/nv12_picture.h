// NV12 pictures of the camera program: the copy of a picture of any size
// into the size the camera delivers (nearest neighbour, as the frame pump
// always did), the flat standby colour, and the standby picture made from
// an RGB image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Flat standby colour when no standby image can be loaded.
inline constexpr uint8_t kStandbyY = 28, kStandbyU = 135, kStandbyV = 126;

// Fills dst (w x h NV12, packed) from src (srcW x srcH NV12, packed): a row
// copy when the sizes match, else nearest neighbour; null src gives the
// flat standby colour. Sizes must be even and positive.
void copyNv12(const uint8_t* src, int srcW, int srcH, uint8_t* dst, int w, int h);

// The standby picture from an image of w0 x h0 BGRA pixels: scaled to cover
// w x h (cropped equally on both sides), converted with BT.709 limited
// weights. Empty when the image is empty.
std::vector<uint8_t> standbyFromBgra(const uint8_t* bgra, int w0, int h0, int w, int h);

// "vcam-standby-portrait.png" beside the program when w < h, else
// "vcam-standby.png"; empty when missing or undecodable.
std::vector<uint8_t> loadStandbyPicture(const std::string& programDir, int w, int h);
