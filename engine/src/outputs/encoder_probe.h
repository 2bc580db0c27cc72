// Which H.264 encoders work here.
#pragma once

#include "libs/common/json.h"
#include "libs/common/paths.h"  // findFfmpeg, used with the probe

#include <string>
#include <vector>


// Five test encodes, one after another (at most 12 s each); an array of
// {"id","label","available","probeMs","hardware"}. Blocks: worker threads only.
Json probeEncoders();
