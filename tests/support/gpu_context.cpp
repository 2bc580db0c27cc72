#include "support/gpu_context.h"

#include "compositor/gpu_device.h"

#include <mutex>
#include <string>

bool ensureTestGpu() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        std::string reason;
        ok = initGpu(&reason);
    });
    return ok && gpuMakeCurrent();
}
