/*
 * Turns PulseAudio's asynchronous requests into blocking calls for the one thread that owns the
 * client. connect() has to succeed before queries or streams can work, and the context state read
 * through good() then decides whether waiting goes on. A query starts an operation and hands it to
 * wait(), which runs iterate() until a callback has filled the caller's object. Waits are cut into
 * passes of at most 50 ms, so that deadlines and stop flags are looked at again between them. The
 * free functions supply the sample format and buffer sizes that streams are created with.
 */
#include "audio/pulse_client.h"

#include "libs/seams/audio_format.h"
#include "libs/common/clock.h"

#include <algorithm>
#include <cstdlib>

namespace {

constexpr int kFrameBytes = 8;  // stereo float32

// The wait is widened to 64 bits before the multiplication, so a long timeout does not overflow
// int.
int64_t deadlineAfter(int ms) { return monotonicTicks() + int64_t(ms) * (ticksPerSecond() / 1000); }

// Rounds down: with less than a millisecond left the result is already 0, which the wait loops
// take as timed out.
int msUntil(int64_t deadline) {
    int64_t left = (deadline - monotonicTicks()) / (ticksPerSecond() / 1000);
    return left < 0 ? 0 : int(left);
}

}  // namespace

const pa_sample_spec* engineSampleFormat() {
    static const pa_sample_spec engineFormat = {PA_SAMPLE_FLOAT32LE, 48000, 2};
    return &engineFormat;
}

// A field of uint32_t(-1) leaves the choice to the server. Recording is governed by fragsize: 10
// ms at 48 kHz are 480 frames, so 3840 bytes.
pa_buffer_attr recordBufferAttr() {
    pa_buffer_attr a;
    a.maxlength = uint32_t(-1);
    a.tlength = uint32_t(-1);
    a.prebuf = uint32_t(-1);
    a.minreq = uint32_t(-1);
    a.fragsize = kBlockFrames * kFrameBytes;  // 10 ms
    return a;
}

pa_buffer_attr playbackBufferAttr(int targetMs) {
    pa_buffer_attr a;
    a.maxlength = uint32_t(-1);
    // 48 frames make one millisecond, so a target of 30 ms asks for 30 * 48 * 8 = 11520 bytes.
    a.tlength = uint32_t(targetMs * 48 * kFrameBytes);
    a.prebuf = uint32_t(-1);
    a.minreq = kBlockFrames * kFrameBytes;
    a.fragsize = uint32_t(-1);
    return a;
}

// A failure here is not reported at once: context_ stays null and connect() returns the error.
PulseClient::PulseClient() {
    loop_ = pa_mainloop_new();
    if (!loop_) return;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Mivora Studio");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "mivora-studio");
    context_ = pa_context_new_with_proplist(pa_mainloop_get_api(loop_), "Mivora Studio", props);
    pa_proplist_free(props);
}

PulseClient::~PulseClient() {
    if (context_) {
        // The context works through the loop's API table, so it has to go before the loop is
        // freed.
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
}

Result<> PulseClient::connect(int timeoutMs, const std::atomic<bool>* stop) {
    if (!context_) return Failure{"no sound server client", ""};
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return Failure{errorText(), ""};
    const int64_t deadline = deadlineAfter(timeoutMs);
    for (;;) {
        // The state is read before the deadline is checked, so a connection completed in the last
        // pass still counts.
        pa_context_state_t st = pa_context_get_state(context_);
        if (st == PA_CONTEXT_READY) return {};
        if (!PA_CONTEXT_IS_GOOD(st)) return Failure{errorText(), ""};
        if ((stop && stop->load()) || msUntil(deadline) == 0) return Failure{"sound server did not answer", ""};
        if (!iterate(std::min(msUntil(deadline), 50))) return Failure{"sound server loop failed", ""};
    }
}

bool PulseClient::iterate(int timeoutMs) {
    // The loop takes microseconds; the 50 ms passes used here become 50000.
    if (pa_mainloop_prepare(loop_, timeoutMs * 1000) < 0) return false;
    if (pa_mainloop_poll(loop_) < 0) return false;
    return pa_mainloop_dispatch(loop_) >= 0;
}

// Takes over the caller's reference to op and releases it on each path. A null op, the sign of a
// request that could not be started, gives false.
bool PulseClient::wait(pa_operation* op, int timeoutMs) {
    if (!op) return false;
    const int64_t deadline = deadlineAfter(timeoutMs);
    bool done = false;
    while (good()) {
        if (pa_operation_get_state(op) != PA_OPERATION_RUNNING) {
            done = pa_operation_get_state(op) == PA_OPERATION_DONE;
            break;
        }
        int left = msUntil(deadline);
        if (left == 0 || !iterate(std::min(left, 50))) break;
    }
    // Cancelling keeps the callback from running later with a pointer to the caller's object,
    // which may be gone by then.
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
}

Result<> PulseClient::waitReady(pa_stream* stream, int timeoutMs, const std::atomic<bool>* stop) {
    const int64_t deadline = deadlineAfter(timeoutMs);
    for (;;) {
        pa_stream_state_t st = pa_stream_get_state(stream);
        if (st == PA_STREAM_READY) return {};
        // The context is checked too, so a lost connection ends the wait at once.
        if (!PA_STREAM_IS_GOOD(st) || !good()) return Failure{errorText(), ""};
        if (stop && stop->load()) return Failure{"stopped", ""};
        int left = msUntil(deadline);
        if (left == 0) return Failure{"stream did not start in time", ""};
        if (!iterate(std::min(left, 50))) return Failure{"sound server loop failed", ""};
    }
}

// True while the context is still connecting as well, not just once it is ready.
bool PulseClient::good() const {
    return context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
}

std::string PulseClient::errorText() const {
    return context_ ? pa_strerror(pa_context_errno(context_)) : "no sound server client";
}

int PulseClient::errorCode() const { return context_ ? pa_context_errno(context_) : PA_ERR_UNKNOWN; }

bool PulseClient::serverInfo(ServerInfo* out) {
    struct State {
        ServerInfo* out;
        bool got = false;
    } state{out};
    pa_operation* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* i, void* u) {
            auto* s = static_cast<State*>(u);
            // The server reports a failed request with a null info; got then stays false although
            // the operation itself is done.
            if (!i) return;
            s->out->defaultSink = i->default_sink_name ? i->default_sink_name : "";
            s->out->defaultSource = i->default_source_name ? i->default_source_name : "";
            s->got = true;
        },
        &state);
    return wait(op, 5000) && state.got;
}

bool PulseClient::sources(std::vector<Device>* out) {
    out->clear();
    pa_operation* op = pa_context_get_source_info_list(
        context_,
        [](pa_context*, const pa_source_info* i, int eol, void* u) {
            // The callback runs once per entry and a last time with eol set and no entry.
            if (eol || !i) return;
            Device d;
            d.index = i->index;
            d.name = i->name ? i->name : "";
            d.description = i->description ? i->description : "";
            d.monitorOfSink = i->monitor_of_sink;
            static_cast<std::vector<Device>*>(u)->push_back(std::move(d));
        },
        out);
    return wait(op, 5000);
}

bool PulseClient::sinks(std::vector<Device>* out) {
    out->clear();
    pa_operation* op = pa_context_get_sink_info_list(
        context_,
        [](pa_context*, const pa_sink_info* i, int eol, void* u) {
            if (eol || !i) return;
            Device d;
            d.index = i->index;
            d.name = i->name ? i->name : "";
            d.description = i->description ? i->description : "";
            d.monitorSource = i->monitor_source_name ? i->monitor_source_name : "";
            static_cast<std::vector<Device>*>(u)->push_back(std::move(d));
        },
        out);
    return wait(op, 5000);
}

bool PulseClient::sinkInputs(std::vector<SinkInput>* out) {
    out->clear();
    pa_operation* op = pa_context_get_sink_input_info_list(
        context_,
        [](pa_context*, const pa_sink_input_info* i, int eol, void* u) {
            if (eol || !i) return;
            SinkInput in;
            in.index = i->index;
            in.sink = i->sink;
            const char* pid = i->proplist ? pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
            // The process id arrives as text; without the property pid keeps its -1.
            if (pid) in.pid = std::strtol(pid, nullptr, 10);
            static_cast<std::vector<SinkInput>*>(u)->push_back(in);
        },
        out);
    return wait(op, 5000);
}
