#include "outputs/outputs.h"

#include "libs/common/log.h"
#include "core/events.h"

const char* const kStreamGiveUpMessage =
    "تعذر الوصول إلى خادم البث بعد 5 محاولات. تحقق من الإنترنت وعنوان الخادم ثم ابدأ البث من جديد.";

namespace {

constexpr const char* kRecordingRuns = "التسجيل يعمل بالفعل";
constexpr const char* kStreamRuns = "البث يعمل بالفعل";

bool isRunning(const std::unique_ptr<Output>& o) { return o && o->running(); }

}  // namespace

Outputs::Outputs(EventSink& events, AudioSinkHost& sound)
    : startStreamAttempt([this](const OutputSettings& settings, const OutputFormat& format) {
          return startStream(settings, format);
      }),
      events_(events),
      sound_(sound) {}

Outputs::~Outputs() { stopAll(); }

void Outputs::startRecording(const Json& cmd, const OutputFormat& format) {
    if (isRunning(record)) {
        events_.reply(cmd, Json::object().set("ok", false).set("error", kRecordingRuns));
        return;
    }
    record.reset();
    Result<OutputSettings> settings = parseOutputSettings(cmd, false);
    if (!settings) {
        emitOutputState(events_, false, {.state = OutputEvent::Error, .message = settings.failure().userMessage});
        return;
    }
    record = std::make_unique<Output>("record", events_, sound_, timings);
    if (Result<> started = record->start(*settings, format); !started) {
        record.reset();
        emitOutputState(events_, false, {.state = OutputEvent::Error, .message = started.failure().userMessage});
    }
}

void Outputs::stopRecording() {
    if (record) record->stop();
}

bool Outputs::startStream(const OutputSettings& settings, const OutputFormat& format) {
    stream.reset();
    auto output = std::make_unique<Output>("stream", events_, sound_, timings);
    Result<> started = output->start(settings, format);
    if (started) {
        stream = std::move(output);
        return true;
    }
    output.reset();
    // An attempt of a reconnection that cannot start is one of the five: the
    // reap schedules the next, so no final "error" is sent here.
    if (reconnect.count > 0 && reconnect.lastStart) {
        logLine("stream: reconnect attempt %d could not start", reconnect.count);
        return false;
    }
    emitOutputState(events_, true, {.state = OutputEvent::Error, .message = started.failure().userMessage});
    return false;
}

void Outputs::startStreaming(const Json& cmd, const OutputFormat& format) {
    if (isRunning(stream)) {
        events_.reply(cmd, Json::object().set("ok", false).set("error", kStreamRuns));
        return;
    }
    Result<OutputSettings> settings = parseOutputSettings(cmd, true);
    if (!settings) {
        // As a start that fails: the stream left from before goes, no
        // reconnection is armed.
        stream.reset();
        reconnect = Reconnect{};
        emitOutputState(events_, true, {.state = OutputEvent::Error, .message = settings.failure().userMessage});
        return;
    }
    reconnect = Reconnect{*settings, 0, 0};
    startStreamAttempt(*settings, format);
}

void Outputs::stopStreaming() {
    // Disarmed first: whatever state the stream is in, no reconnect follows.
    reconnect.lastStart.reset();
    reconnect.at = 0;
    if (isRunning(stream)) {
        stream->stop();
        return;
    }
    // Nothing runs (no output, a reconnect pending, or an output that has
    // already ended): the stream is stopped now.
    emitOutputState(events_, true, {.state = OutputEvent::Stopped});
}

bool Outputs::anyRunning() const { return isRunning(record) || isRunning(stream); }

void Outputs::freeze(int ms) {
    if (isRunning(record)) record->freeze(ms);
    if (isRunning(stream)) stream->freeze(ms);
}

Json Outputs::stats() {
    Json outputs = Json::object();
    if (record) outputs.set("record", record->stats());
    if (stream) outputs.set("stream", stream->stats().set("retries", reconnect.count));
    return outputs;
}

void Outputs::adaptBitrate() {
    if (isRunning(stream)) stream->adaptBitrate();
}

void Outputs::scheduleReconnect(int64_t t0, int64_t frequency) {
    if (reconnect.count < 5) {
        ++reconnect.count;
        reconnect.at = t0 + 3 * frequency;
        emitOutputState(events_, true, {.state = OutputEvent::Reconnecting, .attempt = reconnect.count});
    } else {
        reconnect = Reconnect{};
        emitOutputState(events_, true, {.state = OutputEvent::Error, .message = kStreamGiveUpMessage});
    }
}

void Outputs::reap(int64_t t0, int64_t frequency, const OutputFormat& format) {
    if (record && !record->running()) record.reset();
    if (stream && !stream->running()) {
        const bool dropped = stream->state() == OutputState::Ended;
        stream.reset();
        if (dropped && reconnect.lastStart) scheduleReconnect(t0, frequency);
    }
    if (reconnect.at != 0 && t0 >= reconnect.at && !stream) {
        reconnect.at = 0;
        // A kept setting may be disarmed by "stream.stop" at any time; only
        // an armed one is started.
        if (reconnect.lastStart) {
            const OutputSettings settings = *reconnect.lastStart;
            // An attempt that fails at once counts as a drop: the remaining
            // attempts still follow, 3 s apart.
            if (!startStreamAttempt(settings, format) && reconnect.lastStart) scheduleReconnect(t0, frequency);
        }
    }
    if (reconnect.count != 0 && stream && stream->live.load()) reconnect.count = 0;
}

void Outputs::stopAll() {
    if (record) record->stop();
    if (stream) stream->stop();
    record.reset();  // each waits for its encoder child
    stream.reset();
}
