#include "compositor/output_feed.h"

const char* const kStreamGiveUpMessage =
    "تعذر الوصول إلى خادم البث بعد 5 محاولات. تحقق من الإنترنت وعنوان الخادم ثم ابدأ البث من جديد.";

namespace {

bool runningFfmpegOutput(const std::unique_ptr<Output>& o) { return o && o->running.load() && !o->native; }

}  // namespace

bool OutputFeed::feed(int64_t due, int64_t late, const std::function<Nv12Frame(int64_t, int64_t*)>& grab,
                      const std::function<int64_t(int64_t)>& samplesAt) {
    // The native encoder path needs an NV12 texture, which GLES cannot render
    // into; every output here is fed through the ffmpeg path.
    if (!runningFfmpegOutput(recordOutput) && !runningFfmpegOutput(streamOutput)) {
        idle();
        return false;
    }
    int64_t stamp = 0;
    Nv12Frame frame = grab(due, &stamp);
    if (!frame) return true;  // the ring is filling, or the read-back failed
    for (Output* o : {recordOutput.get(), streamOutput.get()}) {
        if (!o || !o->running.load() || o->native) continue;
        int64_t unset = -1;
        if (o->startSample.load() < 0 && o->startSample.compare_exchange_strong(unset, samplesAt(stamp))) {
            o->pushFrame(frame);
            continue;
        }
        if (lastFrame)
            for (int64_t i = 0; i < late; ++i) o->pushFrame(lastFrame);
        o->pushFrame(frame);
    }
    lastFrame = std::move(frame);
    return true;
}

void OutputFeed::idle() { lastFrame.reset(); }

namespace {

// A stream that dropped (or whose restart failed) while settings are kept.
void scheduleReconnect(int64_t t0, int64_t frequency, const std::function<void(const Json&)>& emitFn) {
    if (streamRetryCount < 5) {
        ++streamRetryCount;
        streamRetryAt = t0 + 3 * frequency;
        emitFn(Json::object().set("ev", "stream.state").set("state", "reconnecting").set("attempt", streamRetryCount));
    } else {
        lastStreamStart = Json();
        streamRetryCount = 0;
        streamRetryAt = 0;
        emitFn(Json::object().set("ev", "stream.state").set("state", "error").set("message", kStreamGiveUpMessage));
    }
}

}  // namespace

void reapOutputs(int64_t t0, int64_t frequency, const std::function<bool(const Json&)>& startStreamFn,
                 const std::function<void(const Json&)>& emitFn) {
    if (recordOutput && !recordOutput->running.load()) {
        int st = recordOutput->state.load();
        if (st != 1 && st != 2 && st != 3) recordOutput.reset();
    }
    if (streamOutput && !streamOutput->running.load()) {
        int st = streamOutput->state.load();
        if (st == 0 || st == 4) {
            streamOutput.reset();
            if (st == 4 && lastStreamStart.isObject()) scheduleReconnect(t0, frequency, emitFn);
        }
    }
    if (streamRetryAt != 0 && t0 >= streamRetryAt && !streamOutput) {
        streamRetryAt = 0;
        // A kept setting may be disarmed by "stream.stop" at any time; only
        // an armed one is started.
        if (lastStreamStart.isObject()) {
            Json settings = lastStreamStart;
            // An attempt that fails at once counts as a drop: the remaining
            // attempts still follow, 3 s apart.
            if (!startStreamFn(settings) && lastStreamStart.isObject()) scheduleReconnect(t0, frequency, emitFn);
        }
    }
    if (streamRetryCount != 0 && streamOutput && streamOutput->live.load()) streamRetryCount = 0;
}
