/*
 * Drives the engine's picture frame by frame on one thread. A pass waits for its time slot, runs
 * the queued commands, ticks the sources and composes the canvas under stateMutex, then answers
 * snapshots and feeds the encoder outputs from the finished canvas. Because commands run before
 * composition, their effect can show in the same frame. The GPU context is bound before the
 * targets are made and let go only after shutDown has released them.
 */
#include "compositor/render_loop.h"

#include "audio/audio_engine.h"
#include "common/clock.h"
#include "common/log.h"
#include "compositor/composition.h"
#include "compositor/frame_pacer.h"
#include "compositor/gpu_device.h"
#include "compositor/output_feed.h"
#include "compositor/render_targets.h"
#include "compositor/scene.h"
#include "compositor/snapshot.h"
#include "compositor/stats.h"
#include "core/control.h"
#include "outputs/output.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

RenderLoopCounters renderCounters;

namespace {

std::vector<Json> pendingSnapshots;  // render thread only

// A command gets its reply whether or not the PNG could be written; the reason for a failure goes
// to the log only.
void answerSnapshots() {
    for (const Json& cmd : pendingSnapshots) {
        std::string path = cmd.get("path").asString("");
        std::string reason;
        bool ok = saveTexturePng(canvasTarget, path, &reason);
        if (!ok) logLine("snapshot: %s: %s", path.c_str(), reason.c_str());
        reply(cmd, Json::object().set("ok", ok).set("path", cmd.get("path")));
    }
    pendingSnapshots.clear();
}

void raiseThreadPriority() {
    // Best effort: without the right to raise it the thread keeps the
    // process's priority.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -10);
}

// Both outputs are told to stop before either is destroyed, so the wait for one encoder child does
// not hold back the stop of the other.
void shutDown(OutputFeed& feed) {
    if (recordOutput) recordOutput->stop();
    if (streamOutput) streamOutput->stop();
    recordOutput.reset();  // each waits for its encoder child
    streamOutput.reset();
    feed.idle();
    {
        // The scene is ticked and composed under this mutex, so it is torn down under it too.
        std::lock_guard<std::mutex> lock(stateMutex);
        releaseScene();
    }
    for (const Json& cmd : pendingSnapshots)
        reply(cmd, Json::object().set("ok", false).set("path", cmd.get("path")));
    pendingSnapshots.clear();
    releaseRenderTargets();
}

}  // namespace

void queueCanvasSnapshot(const Json& cmd) { pendingSnapshots.push_back(cmd); }

size_t runQueuedCommands(const std::function<void(const Json&)>& run) {
    // The batch keeps its storage between frames and hands it back to the
    // reader in the swap, so an idle frame allocates nothing.
    static std::deque<Json> batch;  // render thread only
    {
        std::lock_guard<std::mutex> lock(commandMutex);
        batch.swap(commandQueue);
    }
    // The lock is already released here, so a command may queue another one without deadlocking on
    // commandMutex.
    for (const Json& cmd : batch) run(cmd);
    size_t ran = batch.size();
    // The next swap gives this deque to the queue, so a command left in it would run a second
    // time.
    batch.clear();
    return ran;
}

void renderLoop() {
    pthread_setname_np(pthread_self(), "render");
    if (!gpuMakeCurrent()) logLine("gpu: context cannot be bound to the render thread");
    raiseThreadPriority();
    if (!createRenderTargets()) logLine("gpu: render targets of %dx%d cannot be made", canvasConfig.width, canvasConfig.height);

    const int64_t frequency = qpcFrequency();
    FramePacer pacer(systemClock());
    pacer.restart(canvasConfig.fps.load());
    OutputFeed feed;
    int64_t lastLevels = qpcNow();
    int64_t lastStats = lastLevels;
    int64_t lastCpu = 0;
    renderCounters.frameTimes.reserve(512);

    while (engineRunning.load()) {
        int fps = canvasConfig.fps.load();
        if (fps != pacer.fps()) {
            // A new rate starts a new run of slots, without catch-up frames.
            pacer.restart(fps);
            resetNv12Ring();
            feed.idle();
        }
        FramePacer::Slot slot = pacer.waitForSlot();
        renderCounters.laggedTotal += slot.late;
        renderCounters.laggedLastSec += slot.late;
        const int64_t t0 = slot.start;
        // Taken after the wait, so a frame's recorded time covers its work and not the idle part
        // of the slot.
        const int64_t workStart = qpcNow();

        runQueuedCommands(handle);

        {
            std::lock_guard<std::mutex> lock(stateMutex);
            uint32_t tick = ++renderCounters.tickCounter;
            for (auto& s : activeSources) tickSource(*s, slot.due, tick);
            bool drawn = false;
            // The outgoing sources keep ticking while a transition runs; when renderTransition
            // returns false, the plain composition fills the frame instead.
            if (activeTransition) {
                for (auto& s : activeTransition->outgoing) tickSource(*s, slot.due, tick);
                drawn = renderTransition(slot.due);
            }
            if (!drawn) composeCanvas();
        }
        if (!pendingSnapshots.empty()) answerSnapshots();

        if (!feed.feed(slot.due, slot.late, grabNv12, AudioEngine::samplesAt)) resetNv12Ring();
        // The virtual camera, the projector and the preview are presented
        // here once they are part of the build.

        if (renderCounters.frameTimes.size() < renderCounters.frameTimes.capacity())
            renderCounters.frameTimes.push_back(ticksToMs(qpcNow() - workStart));
        ++renderCounters.ticksSinceStats;

        reapOutputs(t0, frequency, startStream, emit);

        // lastLevels moves to t0 and not by a fixed step, so a long frame brings one report and no
        // burst of missed ones. At 10 fps that means one report per frame.
        if (t0 - lastLevels >= frequency / 15) {
            emit(Json::object().set("ev", "levels").set("ch", AudioEngine::takeLevels()));
            lastLevels = t0;
        }
        if (t0 - lastStats >= frequency) {
            if (streamOutput && streamOutput->running.load()) streamOutput->adaptBitrate();
            emitStats(t0, lastStats, lastCpu);
        }
        gpuCheckReset();
        pacer.frameDone();
    }
    shutDown(feed);
    gpuReleaseCurrent();
}
