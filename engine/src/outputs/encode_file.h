// The bench of the native encoder on raw pictures ("debug.encodeFile"): reads
// packed NV12 pictures from a file, encodes them through an NVENC session and
// writes the MPEG-TS it hands out into another file.
#pragma once

#include "libs/common/json.h"

// The command's answer: {"ok","error","frames","bytes","ms"}, or
// {"ok":false,"error"} when nothing was encoded (no session, no file). Both
// paths must be absolute; "out" is created (or truncated) only once "in" is
// open and the encoder session too.
Json encodeNv12File(const Json& cmd);
