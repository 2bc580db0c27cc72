// GLSL ES 3.00 texts of the built-in programs and the generator of the
// filter programs (private to the GPU device).
#pragma once

#include <cstdint>
#include <string>

// The quad vertex shader: no vertex buffer; vertex i of the 4-vertex strip
// spans uDst (clip space, +1 at the top) and uSrc (texture coordinates).
std::string quadVertexShader();

// Plain quad program of one draw mode (0..4).
std::string quadFragmentShader(int mode);

// NV12 plane programs: luma (R) or chroma (RG), one or four taps.
std::string planeFragmentShader(bool chroma, bool fourTap);

// The same conversion into a packed RGBA8 target: each fragment writes four
// luma values (W/4 x H) or two U,V pairs (W/4 x H/2), so the read-back is
// plain RGBA and llvmpipe shades a quarter of the fragments. uStep.xy is
// the size of one destination sample in texture coordinates.
// exact (luma only): the output has the picture's size, so whole texels are
// fetched.
std::string packedPlaneFragmentShader(bool chroma, bool fourTap, bool exact = false);

// A filter chain reduced to what changes the program: the draw mode, whether
// sharpen runs, and the operation types in order (a colour correction with a
// hue rotation is its own kind, so no program branches per pixel).
struct FilterSignature {
    static constexpr int kHueRotation = 5;  // colour correction with hue != 0
    int mode = 0;
    bool sharpen = false;
    int count = 0;
    int ops[8] = {};
    uint32_t key() const;
};

// Fragment shader of one signature; parameters come from uniform vec4 uFx[33]
// (the head, then four vectors per operation, in block order).
std::string filterFragmentShader(const FilterSignature& sig);
