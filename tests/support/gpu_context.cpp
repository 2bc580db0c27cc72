/*
 * Makes the GPU device once per process, remembers a failure without retrying, and binds the
 * calling thread.
 */
#include "support/gpu_context.h"

#include "compositor/gpu_device.h"

#include <mutex>
#include <string>

bool ensureTestGpu() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = initGpu().ok(); });
    return ok && gpuMakeCurrent();
}
