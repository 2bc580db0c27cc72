/*
 * Sets up the GPU device in a static initialiser, so later calls repeat the first result, failure
 * included.
 */
#include "bench_gpu.h"

#include "compositor/gpu_device.h"

#include <cstdio>
#include <string>

bool gpuReady() {
    static bool ready = [] {
        Result<> gpu = initGpu();
        if (!gpu || !gpuMakeCurrent()) {
            std::fprintf(stderr, "no GPU device: %s\n", gpu ? "" : gpu.failure().reason.c_str());
            return false;
        }
        return true;
    }();
    return ready;
}
