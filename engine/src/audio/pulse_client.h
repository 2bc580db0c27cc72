// PulseClient: one connection to the sound server on a private main loop,
// driven by the thread that owns it (a capture thread, the monitor thread,
// a device query). Queries are made synchronous by iterating the loop with
// a bounded wait.
#pragma once

#include "libs/common/failure.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class PulseClient {
public:
    PulseClient();
    ~PulseClient();
    PulseClient(const PulseClient&) = delete;
    PulseClient& operator=(const PulseClient&) = delete;

    // Connects to the server of the environment (PULSE_SERVER or the
    // user's), never spawning one. Gives up after timeoutMs or when *stop
    // is set; a failure holds an English reason only.
    Result<> connect(int timeoutMs, const std::atomic<bool>* stop);
    // One pass of the loop: waits at most timeoutMs for events, dispatches
    // them. False when the loop failed.
    bool iterate(int timeoutMs);
    // Runs the loop until the operation is done, at most timeoutMs.
    bool wait(pa_operation* op, int timeoutMs);
    // Runs the loop until the stream is ready, or tells why it is not
    // (English reason only).
    Result<> waitReady(pa_stream* stream, int timeoutMs, const std::atomic<bool>* stop);
    bool good() const;
    // The server's text for the context's last error.
    std::string errorText() const;
    int errorCode() const;
    pa_context* context() const { return context_; }

    struct ServerInfo {
        std::string defaultSink, defaultSource;
    };
    struct Device {
        uint32_t index = PA_INVALID_INDEX;
        std::string name, description;
        std::string monitorSource;                 // sinks: their monitor source
        uint32_t monitorOfSink = PA_INVALID_INDEX;  // sources: set for monitors
    };
    struct SinkInput {
        uint32_t index = PA_INVALID_INDEX;
        uint32_t sink = PA_INVALID_INDEX;
        long pid = -1;  // application.process.id, -1 when absent
    };
    bool serverInfo(ServerInfo* out);
    bool sources(std::vector<Device>* out);
    bool sinks(std::vector<Device>* out);
    bool sinkInputs(std::vector<SinkInput>* out);

private:
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

// The engine's stream format: 48 kHz stereo float32.
const pa_sample_spec* engineSampleFormat();
// Buffer attributes asking for ~10 ms pieces: without them a record stream
// is handed 2-second pieces that the mixer's 30 ms target cannot use.
pa_buffer_attr recordBufferAttr();
pa_buffer_attr playbackBufferAttr(int targetMs);
