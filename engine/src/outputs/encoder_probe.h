// Which H.264 encoders work here, and where ffmpeg is.
#pragma once

#include "libs/common/json.h"

#include <string>
#include <vector>

// ffmpeg beside the program (ffmpeg/ffmpeg, ffmpeg, ../ffmpeg/ffmpeg), else
// the full path on PATH, else the bare name "ffmpeg". Never empty.
std::string findFfmpeg();
// The same lookup from another program folder (tests).
std::string findFfmpegFrom(const std::string& programDir);

// Five test encodes, one after another (at most 12 s each); an array of
// {"id","label","available","probeMs","hardware"}. Blocks: worker threads only.
Json probeEncoders();
