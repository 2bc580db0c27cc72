// "stream.start" and "stream.stop", and the start of every stream attempt
// (the render loop schedules the reconnections).
#include "common/log.h"
#include "core/control.h"
#include "outputs/output.h"
#include "outputs/output_internal.h"

std::unique_ptr<Output> streamOutput;
Json lastStreamStart;
int streamRetryCount = 0;
int64_t streamRetryAt = 0;

namespace {
constexpr const char* kStreamRuns = "البث يعمل بالفعل";
}

bool startStream(const Json& cmd) {
    streamOutput.reset();
    auto output = std::make_unique<Output>("stream");
    OutputFormat f = currentOutputFormat();
    std::string error;
    if (output->start(cmd, f.width, f.height, f.fps, error)) {
        streamOutput = std::move(output);
        return true;
    }
    output.reset();
    // An attempt of a reconnection that cannot start is one of the five: the
    // render loop schedules the next, so no final "error" is sent here.
    if (streamRetryCount > 0 && lastStreamStart.isObject()) {
        logLine("stream: reconnect attempt %d could not start", streamRetryCount);
        return false;
    }
    emit(Json::object().set("ev", "stream.state").set("state", "error").set("message", error));
    return false;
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
