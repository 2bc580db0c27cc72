#include "compositor/render_loop.h"

#include "common/clock.h"
#include "common/log.h"
#include "compositor/gpu_device.h"
#include "core/control.h"

#include <pthread.h>

void renderLoop() {
    pthread_setname_np(pthread_self(), "render");
    if (!gpuMakeCurrent()) logLine("gpu: context cannot be bound to the render thread");
    const int64_t frame = qpcFrequency() / 30;
    int64_t due = qpcNow();
    while (engineRunning.load()) {
        due += frame;
        int64_t now = qpcNow();
        if (due < now - frame) due = now;  // fell behind: start afresh
        sleepUntilTicks(due);
        for (const Json& cmd : takeCommands()) handle(cmd);
    }
    gpuReleaseCurrent();
}
