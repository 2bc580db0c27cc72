/*
 * Turns an answer into an event and an event into one line: reply stamps the payload and hands it
 * to emit, which serialises before it takes the lock.
 */
#include "core/events.h"

#include "libs/protocol/engine_events.h"

#include "libs/common/process.h"

void EventSink::reply(const Json& cmd, Json payload) {
    payload.set("ev", engine_events::kReply);
    payload.set("id", cmd.isObject() ? cmd.get("id") : Json());
    payload.set("cmd", cmd.get("cmd"));
    emit(payload);
}

void FdEventSink::emit(const Json& event) {
    std::string line = event.dump();
    line.push_back('\n');
    std::lock_guard<std::mutex> lock(writeMutex_);
    writeAll(fd_, line.data(), line.size());  // unbuffered: one write is the flush
}
