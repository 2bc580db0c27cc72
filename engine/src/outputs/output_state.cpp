/*
 * Builds one JSON event from a report and hands it to the sink. The stream flag picks the event's
 * name, stateWord turns the enum into the word sent, and each optional field is added only when it
 * holds a value, so a listener can tell an absent figure from a zero.
 */
#include "outputs/output_state.h"

#include "libs/protocol/engine_events.h"

#include "core/events.h"

namespace {

const char* stateWord(OutputEvent s) {
    switch (s) {
    case OutputEvent::Starting: return "starting";
    case OutputEvent::Recording: return "recording";
    case OutputEvent::Connecting: return "connecting";
    case OutputEvent::Live: return "live";
    case OutputEvent::Reconnecting: return "reconnecting";
    case OutputEvent::Stopping: return "stopping";
    case OutputEvent::Stopped: return "stopped";
    case OutputEvent::Dropped: return "dropped";
    case OutputEvent::Error: return "error";
    }
    // Reached only by a value outside the enumerators, which is reported as an error.
    return "error";
}

}  // namespace

void emitOutputState(EventSink& events, bool stream, const OutputStateReport& r) {
    Json ev = Json::object();
    ev.set("ev", stream ? engine_events::kStreamState : engine_events::kRecordState).set("state", stateWord(r.state));
    if (r.path) ev.set("path", *r.path);
    if (r.encoder) ev.set("encoder", *r.encoder);
    if (r.attempt) ev.set("attempt", *r.attempt);
    // The four figures of an ended child travel together or not at all.
    if (r.end)
        ev.set("exitCode", r.end->exitCode)
            .set("frames", r.end->frames)
            .set("skipped", r.end->skipped)
            .set("userStop", r.end->userStop);
    if (r.message) ev.set("message", *r.message);
    if (r.bytes) ev.set("bytes", *r.bytes);
    events.emit(ev);
}
