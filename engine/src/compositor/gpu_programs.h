// The device's built-in programs and fixed objects (private to the GPU
// device and its draws). Made by initGpu; used on the render thread only.
#pragma once

#include "compositor/gpu_device.h"

#include <GLES3/gl3.h>
#include <cstdint>
#include <unordered_map>

// A linked program and the locations of the uniforms the draws set.
struct Program {
    GLuint id = 0;
    GLint dst = -1, src = -1, prm = -1, col = -1, fx = -1, tex = -1, step = -1;
};

struct GpuPrograms {
    GLuint vertexShader = 0;
    Program quad[5];          // by draw mode
    Program plane[2][2];      // [chroma][fourTap]
    Program packed[2][2];     // [chroma][fourTap]
    Program packedExactLuma;  // luma of a picture of the output's own size
    std::unordered_map<uint32_t, Program> filters;  // by FilterSignature::key
    GLuint vertexArray = 0;
    GLuint sampler = 0;         // bilinear, clamped
    GLuint nearestSampler = 0;  // for draws whose fragments sample texel centres
};

extern GpuPrograms gpuPrograms;

// Compiles every built-in program (and one filter program of each
// operation kind, so a generator fault stops start-up); false when one
// fails, after logging "shader %s failed: %s".
bool buildPrograms();
void destroyPrograms();

// The program of a filter chain, generated and linked on first use; null
// when it cannot be made (the caller draws the plain quad).
const Program* filterProgram(int mode, const FilterBlock& fx);
