/*
 * Matches commands by exact name and answers them through reply; a name accepted by
 * workerCommandAvailable needs its branch in runWorkerCommand, or the command ends without a
 * reply.
 */
#include "core/routes.h"

#include "core/control.h"
#include "core/devices.h"
#include "outputs/encoder_probe.h"

bool runReaderCommand(const std::string& name, const Json& cmd) {
    if (name == "devices") {
        reply(cmd, listDevices());
        return true;
    }
    return false;
}

bool workerCommandAvailable(const std::string& name) { return name == "encoders.probe"; }

void runWorkerCommand(const Json& cmd) {
    std::string name = cmd.get("cmd").asString("");
    if (name == "encoders.probe") {
        reply(cmd, Json::object().set("list", probeEncoders()));
        return;
    }
}
