#include "bench_gpu.h"

#include "compositor/gpu_device.h"

#include <cstdio>
#include <string>

bool gpuReady() {
    static bool ready = [] {
        std::string reason;
        if (!initGpu(&reason) || !gpuMakeCurrent()) {
            std::fprintf(stderr, "no GPU device: %s\n", reason.c_str());
            return false;
        }
        return true;
    }();
    return ready;
}
