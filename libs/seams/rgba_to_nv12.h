// RGBA pictures to NV12 on the CPU, BT.709 limited range, sampled as the
// GPU's plane programs sample: luma of each pixel, chroma of the mean of
// each 2x2 block (the bilinear sample at the block's centre). The RGB
// values are taken as they are (the canvas is opaque premultiplied colour);
// alpha is ignored.
#pragma once

#include <cstddef>
#include <cstdint>

// Converts the row pairs [firstPair, endPair) of an RGBA picture (row 0 on
// top, rgbaStride bytes between rows) of even width and height into the
// NV12 planes of a packed picture (luma rows of `width` bytes, then the
// interleaved U,V rows of `width` bytes). Rows outside the range are not
// touched, so several threads may each convert a range of the same picture.
// Each value is the exactly rounded BT.709 value or one code from it.
void rgbaToNv12Rows(const uint8_t* rgba, size_t rgbaStride, int width, int height, uint8_t* nv12, int firstPair,
                    int endPair);

// Whether the vector kernel (AVX2) runs on this processor; the portable
// one gives the same bytes.
bool rgbaToNv12Vectorised();

// For tests: forces the portable kernel (false) or lets the processor
// choose (true).
void rgbaToNv12AllowVector(bool allow);
