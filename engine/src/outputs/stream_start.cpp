// "stream.start", "stream.stop", and the reconnection of a stream that
// failed on its own: at most 5 attempts, 3 s apart.
#include "common/clock.h"
#include "common/log.h"
#include "core/control.h"
#include "outputs/output.h"
#include "outputs/output_internal.h"
#include "outputs/stream_start.h"

std::unique_ptr<Output> streamOutput;
Json lastStreamStart;
int streamRetryCount = 0;
int64_t streamRetryAt = 0;

namespace {

constexpr int kMaxAttempts = 5;
constexpr const char* kStreamRuns = "البث يعمل بالفعل";
constexpr const char* kGaveUp =
    "تعذر الوصول إلى خادم البث بعد 5 محاولات. تحقق من الإنترنت وعنوان الخادم ثم ابدأ البث من جديد.";

Clock* streamClock = nullptr;

int64_t clockNow() { return streamClock ? streamClock->now() : qpcNow(); }

// The stream failed (dropped, or an attempt could not start): schedule the
// next attempt, or give up after the fifth.
void scheduleReconnect(int64_t now) {
    if (streamRetryCount < kMaxAttempts) {
        ++streamRetryCount;
        streamRetryAt = now + 3 * qpcFrequency();
        emit(Json::object().set("ev", "stream.state").set("state", "reconnecting").set("attempt", streamRetryCount));
        return;
    }
    lastStreamStart = Json();
    streamRetryCount = 0;
    streamRetryAt = 0;
    emit(Json::object().set("ev", "stream.state").set("state", "error").set("message", kGaveUp));
}

bool startStreamAt(const Json& cmd, int64_t now) {
    streamOutput.reset();
    auto output = std::make_unique<Output>("stream");
    OutputFormat f = currentOutputFormat();
    std::string error;
    if (output->start(cmd, f.width, f.height, f.fps, error)) {
        streamOutput = std::move(output);
        return true;
    }
    output.reset();
    // An attempt of a reconnection that cannot even start counts as one of
    // the five; it must not silently end the others.
    if (streamRetryCount > 0 && lastStreamStart.isObject()) {
        logLine("stream: reconnect attempt %d could not start", streamRetryCount);
        scheduleReconnect(now);
        return false;
    }
    emit(Json::object().set("ev", "stream.state").set("state", "error").set("message", error));
    return false;
}

}  // namespace

void setStreamClock(Clock* clock) { streamClock = clock; }

bool startStream(const Json& cmd) { return startStreamAt(cmd, clockNow()); }

void streamReconnectStep(int64_t now) {
    if (streamOutput && !streamOutput->running.load()) {
        int ended = streamOutput->state.load();
        if (ended == 0 || ended == 4) {
            streamOutput.reset();
            if (ended == 4 && lastStreamStart.isObject()) scheduleReconnect(now);
        }
    }
    if (streamRetryAt != 0 && now >= streamRetryAt && !streamOutput) {
        streamRetryAt = 0;
        if (lastStreamStart.isObject()) {
            Json settings = lastStreamStart;
            startStreamAt(settings, now);
        }
    }
    if (streamRetryCount != 0 && streamOutput && streamOutput->live.load()) streamRetryCount = 0;
}

void streamStartCommand(const Json& cmd) {
    if (streamOutput && streamOutput->running.load()) {
        reply(cmd, Json::object().set("ok", false).set("error", kStreamRuns));
        return;
    }
    lastStreamStart = cmd;
    streamRetryCount = 0;
    streamRetryAt = 0;
    startStream(cmd);
}

void streamStopCommand(const Json&) {
    // Disarmed first: whatever state the stream is in, no reconnect follows.
    lastStreamStart = Json();
    streamRetryAt = 0;
    if (streamOutput && streamOutput->running.load()) {
        streamOutput->stop();
        return;
    }
    // Nothing runs (no output, a reconnect pending, or an output that has
    // already ended): the stream is stopped now.
    emit(Json::object().set("ev", "stream.state").set("state", "stopped"));
}
