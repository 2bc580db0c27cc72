// The engine's two encoder outputs, the recording and the stream, with the
// stream's reconnection. Owned by the engine; render thread only (the
// outputs' own threads report through their events and atomics).
#pragma once

#include "libs/common/json.h"
#include "libs/seams/audio_services.h"
#include "libs/seams/video_format.h"
#include "outputs/output.h"
#include "outputs/output_settings.h"
#include "outputs/output_timings.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class EventSink;

// The give-up text after the fifth failed reconnection.
extern const char* const kStreamGiveUpMessage;

class Outputs {
public:
    Outputs(EventSink& events, AudioSinkHost& sound);
    Outputs(const Outputs&) = delete;
    Outputs& operator=(const Outputs&) = delete;
    ~Outputs();  // stops both and waits for their encoders

    // "record.start", "record.stop", "stream.start", "stream.stop" at the
    // canvas's output size and rate. The settings of a start are read here,
    // once (output_settings.h).
    void startRecording(const Json& cmd, const OutputFormat& format);
    void stopRecording();
    void startStreaming(const Json& cmd, const OutputFormat& format);
    void stopStreaming();

    // Whether either encoder runs ("canvas.set" is refused then).
    bool anyRunning() const;
    // "debug.stall" of the encoders: both running children are suspended.
    void freeze(int ms);
    // The "outputs" of "stats"; once a second also the bitrate adaptation.
    Json stats();
    void adaptBitrate();

    // Once per frame at time t0: deletes a recording that ended, deletes a
    // stream that ended and, when it dropped while its settings are kept,
    // schedules a reconnect (at most 5, each 3 s after the drop), starts a
    // due reconnect, and resets the count once the stream is live.
    void reap(int64_t t0, int64_t frequency, const OutputFormat& format);

    // Stops both and waits for their encoders (end of the render thread).
    void stopAll();

    // How long the outputs wait on an encoder that does not respond.
    OutputTimings timings = outputTimings();

    // Render-thread state, open to the reconnection tests.
    std::unique_ptr<Output> record;
    std::unique_ptr<Output> stream;
    struct Reconnect {
        std::optional<OutputSettings> lastStart;  // the settings of "stream.start"; none once stopped
        int count = 0;    // attempts of the current series
        int64_t at = 0;   // when the next attempt is due (0: none)
    } reconnect;
    // Starts one stream attempt: replaces `stream` with a started output, or
    // leaves it empty and returns false. Tests put a fake here.
    std::function<bool(const OutputSettings& settings, const OutputFormat& format)> startStreamAttempt;

private:
    bool startStream(const OutputSettings& settings, const OutputFormat& format);
    void scheduleReconnect(int64_t t0, int64_t frequency);

    EventSink& events_;
    AudioSinkHost& sound_;
};
