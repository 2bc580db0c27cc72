// Bodies of the compositor's commands in the dispatcher's table (render
// thread, called by handle).
#pragma once

#include "common/json.h"

void cmdSceneSet(const Json& cmd);
void cmdSourceRect(const Json& cmd);
void cmdCanvasSet(const Json& cmd);
void cmdSnapshot(const Json& cmd);
void cmdDebugStall(const Json& cmd);
void cmdDebugEncodeFile(const Json& cmd);
