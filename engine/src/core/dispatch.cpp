// handle: the dispatcher of every command queued for the render thread.
#include "audio/audio_engine.h"
#include "compositor/commands.h"
#include "core/control.h"
#include "outputs/output.h"

#include <cstring>

namespace {

using Body = void (*)(const Json& cmd);

struct Route {
    const char* name;
    Body body;
};

// The commands of the render thread, by exact name. Names that match none
// are dropped without a reply, an event or a log line.
const Route kRoutes[] = {
    {"scene.set", cmdSceneSet},
    {"source.rect", cmdSourceRect},
    {"canvas.set", cmdCanvasSet},
    {"audio.channels", [](const Json& cmd) { AudioEngine::setChannels(cmd.get("channels")); }},
    {"audio.channel", [](const Json& cmd) { AudioEngine::configureChannel(cmd); }},
    {"audio.monitor", [](const Json& cmd) { AudioEngine::setMonitorDevice(cmd.get("device").asString("")); }},
    {"debug.stall", cmdDebugStall},
    {"debug.encodeFile", cmdDebugEncodeFile},
    {"snapshot", cmdSnapshot},
    {"record.start", recordStartCommand},
    {"record.stop", recordStopCommand},
    {"stream.start", streamStartCommand},
    {"stream.stop", streamStopCommand},
};

}  // namespace

void handle(const Json& cmd) {
    const Json& nameValue = cmd.get("cmd");
    if (!nameValue.isString()) return;
    const std::string& name = nameValue.str();
    for (const Route& r : kRoutes) {
        if (r.body && name == r.name) {
            r.body(cmd);
            return;
        }
    }
}
