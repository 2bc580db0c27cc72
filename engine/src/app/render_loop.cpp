#include "app/render_loop.h"

#include "libs/protocol/engine_events.h"

#include "app/frame_pacer.h"
#include "audio/audio_mixer.h"
#include "libs/common/clock.h"
#include "libs/common/log.h"
#include "compositor/compositor.h"
#include "compositor/gpu_device.h"
#include "core/command_queue.h"
#include "core/events.h"
#include "outputs/outputs.h"
#include "vdev/virtual_audio.h"
#include "vdev/virtual_camera.h"

#include <cstring>

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

void raiseThreadPriority() {
    // Best effort: without the right to raise it the thread keeps the
    // process's priority.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -10);
    // Wake from the frame sleep on time, so the spin after it stays short.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
}

}  // namespace

void RenderLoop::feedVirtualDevices(int64_t due) {
    VirtualCamera& camera = vdev_.camera;
    VirtualCameraShm& shm = camera.shm();
    int w = 0, h = 0;
    if (!shm.pollClient(camera.isOn(), &w, &h)) {
        compositor_.resetVcam();
    } else if (VcamPicture picture = compositor_.grabVcam(w, h, due)) {
        // The picture of two frames earlier, at the size asked for then.
        if (uint8_t* area = shm.beginFrame(picture.width, picture.height)) {
            std::memcpy(area, picture.data, static_cast<size_t>(picture.width) * picture.height * 3 / 2);
            shm.commitFrame();
            // Its age now plus half a frame of the reader: how far the
            // picture trails the sound the mixer is making.
            const int fps = shm.requestedFps();
            vdev_.audio.shm().updateDelay(ticksToMs(monotonicTicks() - picture.due) + 500.0 / (fps >= 2 ? fps : 1));
        }
    }
    vdev_.audio.shm().setActive(camera.isOn());
}

void RenderLoop::shutDown() {
    outputs_.stopAll();
    feed_.idle();
    compositor_.shutDown();
}

void RenderLoop::run(const std::atomic<bool>& running) {
    pthread_setname_np(pthread_self(), "render");
    if (!gpuMakeCurrent()) logLine("gpu: context cannot be bound to the render thread");
    raiseThreadPriority();
    compositor_.createTargets();
    CanvasConfig& canvas = compositor_.canvas();

    const int64_t frequency = ticksPerSecond();
    FramePacer pacer(systemClock());
    pacer.restart(canvas.fps.load());
    int64_t lastLevels = monotonicTicks();
    int64_t lastPreview = 0;
    stats_.start(lastLevels);
    counters_.frameTimes.reserve(512);
    const auto grab = [this](int64_t due, int64_t* stamp) { return compositor_.grabNv12(due, stamp); };
    const auto samplesAt = [this](int64_t t) { return audio_.samplesAt(t); };

    while (running.load()) {
        int fps = canvas.fps.load();
        if (fps != pacer.fps()) {
            // A new rate starts a new run of slots, without catch-up frames.
            pacer.restart(fps);
            compositor_.resetNv12Ring();
            compositor_.resetVcam();
            feed_.idle();
        }
        // Frames are stamped with their due time, so only a reader of the
        // canvas needs the wait's precision (and the spin it costs).
        FramePacer::Slot slot = pacer.waitForSlot(outputs_.anyRunning());
        counters_.laggedTotal += slot.late;
        counters_.laggedLastSec += slot.late;
        const int64_t t0 = slot.start;
        const int64_t workStart = monotonicTicks();

        commands_.runAll();
        const bool presentPreview =
            compositor_.previewRunning() && previewDue(t0, lastPreview, canvas.previewFps.load(), frequency);
        // The canvas is composed only for whoever reads it this frame.
        const bool projectorOpen = compositor_.projector().isOpen();
        const bool cameraReading = vdev_.camera.shm().reading();
        compositor_.renderFrame(slot.due, ++counters_.tickCounter,
                                outputs_.anyRunning() || presentPreview || projectorOpen || cameraReading);

        if (!feed_.feed(outputs_, slot.due, slot.late, grab, samplesAt)) compositor_.resetNv12Ring();
        feedVirtualDevices(slot.due);
        compositor_.presentProjector();
        if (presentPreview) {
            // Only frames that reached the window count for "stats".
            if (compositor_.presentPreview()) ++counters_.previewPresents;
            lastPreview = t0;
        }

        if (counters_.frameTimes.size() < counters_.frameTimes.capacity())
            counters_.frameTimes.push_back(ticksToMs(monotonicTicks() - workStart));
        ++counters_.ticksSinceStats;

        outputs_.reap(t0, frequency, canvas.outputFormat());

        if (t0 - lastLevels >= frequency / 15) {
            events_.emit(Json::object().set("ev", engine_events::kLevels).set("ch", audio_.takeLevels()));
            lastLevels = t0;
        }
        if (t0 - stats_.last() >= frequency) {
            outputs_.adaptBitrate();
            stats_.emit(events_, t0, counters_, canvas, outputs_.stats(), audio_.statusJson(),
                        compositor_.alerts().stats(), vdev_.camera.stats(), vdev_.audio.shm().stats());
        }
        compositor_.checkGpuReset();
        pacer.frameDone();
    }
    shutDown();
    gpuReleaseCurrent();
}
