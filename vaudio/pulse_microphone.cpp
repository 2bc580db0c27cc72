/*
 * Builds the microphone on the sound server from two modules and a playback stream, using
 * libpulse's threaded mainloop. open() connects, loads the sink, then the source that records its
 * monitor, then the stream that plays into the sink; close() takes them down in reverse. The
 * callbacks run on the mainloop's thread, store a result where there is one and signal, while the
 * calling thread waits with the mainloop locked. A failed open() leaves its partial state in the
 * members for close() to release.
 */
#include "vaudio/pulse_microphone.h"

#include "libs/common/log.h"

#include <pulse/pulseaudio.h>

namespace {

// Lives on the waiting caller's stack, so the wait has to last until the callback has run or the
// operation has ended. Its fields are touched under the mainloop lock.
struct ModuleResult {
    pa_threaded_mainloop* loop;
    uint32_t index = PA_INVALID_INDEX;
    bool done = false;
};

// Called on the mainloop's thread.
void onModuleLoaded(pa_context*, uint32_t index, void* userdata) {
    auto* r = static_cast<ModuleResult*>(userdata);
    r->index = index;
    r->done = true;
    pa_threaded_mainloop_signal(r->loop, 0);
}

// The success flag isn't looked at: a refused unload ends the wait just the same.
void onSuccess(pa_context*, int, void* userdata) {
    auto* r = static_cast<ModuleResult*>(userdata);
    r->done = true;
    pa_threaded_mainloop_signal(r->loop, 0);
}

// Called on the mainloop's thread for every state change.
void onContextState(pa_context*, void* userdata) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}
void onStreamState(pa_stream*, void* userdata) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

// Waits for an operation with the mainloop locked.
void await(pa_threaded_mainloop* loop, pa_operation* op, const bool& done) {
    // No operation means the request wasn't sent; the result keeps its initial value, which
    // loadModule turns into -1.
    if (!op) return;
    while (!done && pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
    // The wait gives up the lock while it sleeps and is also woken by state changes, hence the
    // repeated test. A lost connection cancels the operation, which ends the loop without `done`.
    pa_operation_unref(op);
}

}  // namespace

// Call with the mainloop locked, on a ready context. Returns the module's index, or -1.
int PulseMicrophone::loadModule(const std::string& name, const std::string& args) {
    ModuleResult r{loop_};
    await(loop_, pa_context_load_module(context_, name.c_str(), args.c_str(), onModuleLoaded, &r), r.done);
    return r.index == PA_INVALID_INDEX ? -1 : static_cast<int>(r.index);
}

void PulseMicrophone::unloadModule(int index) {
    // On a context that isn't ready no request can be made; -1 marks a module that was never
    // loaded.
    if (index < 0 || !context_ || pa_context_get_state(context_) != PA_CONTEXT_READY) return;
    ModuleResult r{loop_};
    await(loop_, pa_context_unload_module(context_, static_cast<uint32_t>(index), onSuccess, &r), r.done);
}

bool PulseMicrophone::open(int latencyMs, std::string* reason) {
    close();
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) {
        *reason = "no mainloop";
        return false;
    }
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Mivora Studio Microphone");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "mivora-vaudio");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "mivora-vaudio", props);
    pa_proplist_free(props);
    pa_context_set_state_callback(context_, onContextState, loop_);
    // Connecting needs no lock here, because the mainloop's thread isn't running yet. A null
    // server name means the default server.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0 || pa_threaded_mainloop_start(loop_) < 0) {
        *reason = std::string("cannot connect: ") + pa_strerror(pa_context_errno(context_));
        return false;
    }
    // From here on the mainloop's thread shares these objects, so each return below has to unlock
    // first.
    pa_threaded_mainloop_lock(loop_);
    for (;;) {
        const pa_context_state_t s = pa_context_get_state(context_);
        // The state is tested before waiting, since the context may have become ready before the
        // lock was taken.
        if (s == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(s)) {
            *reason = std::string("cannot connect: ") + pa_strerror(pa_context_errno(context_));
            pa_threaded_mainloop_unlock(loop_);
            return false;
        }
        pa_threaded_mainloop_wait(loop_);
    }
    // The sink has a plain name of its own; only the source carries the
    // name users see.
    sinkModule_ = loadModule("module-null-sink",
                             std::string("sink_name=") + kMicrophoneSink + " rate=48000 channels=2 " +
                                 "sink_properties=device.description=Mivora_Studio_Microphone_feed");
    // The source names the sink's monitor as its master, so it's loaded only once the sink exists.
    if (sinkModule_ >= 0)
        sourceModule_ = loadModule("module-remap-source",
                                   std::string("master=") + kMicrophoneSink + ".monitor source_name=" +
                                       kMicrophoneSource + " source_properties='device.description=\"" +
                                       kMicrophoneDescription + "\"'");
    if (sinkModule_ < 0 || sourceModule_ < 0) {
        *reason = std::string("cannot load the microphone's modules: ") + pa_strerror(pa_context_errno(context_));
        pa_threaded_mainloop_unlock(loop_);
        return false;
    }
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    stream_ = pa_stream_new(context_, "Mivora Studio Microphone", &spec, nullptr);
    pa_stream_set_state_callback(stream_, onStreamState, loop_);
    pa_buffer_attr attr{};
    // In these fields the largest value asks the server for its default.
    attr.maxlength = static_cast<uint32_t>(-1);
    // 20 ms is 960 frames of 8 bytes, a target of 7680 bytes.
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(latencyMs) * 1000, &spec));
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    if (pa_stream_connect_playback(stream_, kMicrophoneSink, &attr,
                                   static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY), nullptr, nullptr) < 0) {
        *reason = std::string("cannot open the stream: ") + pa_strerror(pa_context_errno(context_));
        pa_threaded_mainloop_unlock(loop_);
        return false;
    }
    for (;;) {
        const pa_stream_state_t s = pa_stream_get_state(stream_);
        if (s == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(s)) {
            *reason = std::string("the stream failed: ") + pa_strerror(pa_context_errno(context_));
            pa_threaded_mainloop_unlock(loop_);
            return false;
        }
        pa_threaded_mainloop_wait(loop_);
    }
    pa_threaded_mainloop_unlock(loop_);
    return true;
}

// With no free callback libpulse copies the samples, so the caller may reuse its buffer on return.
// 480 frames are 3840 bytes.
bool PulseMicrophone::write(const float* interleaved, int frames) {
    if (!stream_) return false;
    pa_threaded_mainloop_lock(loop_);
    const bool ok = pa_stream_get_state(stream_) == PA_STREAM_READY &&
                    pa_stream_write(stream_, interleaved, static_cast<size_t>(frames) * 2 * sizeof(float), nullptr, 0,
                                    PA_SEEK_RELATIVE) == 0;
    pa_threaded_mainloop_unlock(loop_);
    return ok;
}

void PulseMicrophone::close() {
    // `loop_` tells whether there's anything to release, so repeated calls are harmless.
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    if (stream_) {
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    // The source goes before the sink it records from, and both while the context is still
    // connected, because unloading waits for the server's answer.
    unloadModule(sourceModule_);
    unloadModule(sinkModule_);
    sourceModule_ = sinkModule_ = -1;
    if (context_) pa_context_disconnect(context_);
    pa_threaded_mainloop_unlock(loop_);
    // Stopping joins the mainloop's thread, which needs the lock to finish, so the lock is
    // released first.
    pa_threaded_mainloop_stop(loop_);
    if (context_) pa_context_unref(context_);
    context_ = nullptr;
    // Freed last, as the context was built on this loop's API.
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
}
