// Routing of the commands that do not go through the render thread's
// dispatcher: those answered on the reading thread and those run on a
// worker thread of their own. Commands of subsystems not built yet are not
// routed and are ignored like unknown names.
#pragma once

#include "common/json.h"

#include <string>

// Reading-thread commands other than "hello" and "quit" ("devices",
// "phone.info"). True when the name was one of them and was answered.
bool runReaderCommand(const std::string& name, const Json& cmd);

// Whether a worker command's subsystem exists in this build.
bool workerCommandAvailable(const std::string& name);

// Body of one worker command; writes exactly one reply (worker thread).
void runWorkerCommand(const Json& cmd);
