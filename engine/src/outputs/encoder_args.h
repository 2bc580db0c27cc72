// ffmpeg arguments of each H.264 encoder.
#pragma once

#include "libs/common/json.h"

#include <string>
#include <vector>

// Bitrates a start command may ask for, in kbit/s. Below 100 no encoder
// makes a picture worth watching; 200000 is far above any ingest or any
// 4K60 recording and keeps every figure derived from it (twice it for the
// buffer, times 2000 for the native encoder's buffer in bits) inside 32 bits.
constexpr int kMinKbps = 100;
constexpr int kMaxKbps = 200000;

// The "kbps" of a start command: read as a number and truncated, the
// default when it has none or it is not finite, clamped to the range above.
int readKbps(const Json& value, int def);

// Encoder options at the bitrate (kbit/s) and frame rate; a key frame every
// two seconds.
std::vector<std::string> encoderArgs(const std::string& encoder, int kbps, int fps, bool stream);

// Hardware device arguments the encoder needs before its input (may be empty).
std::vector<std::string> hwDeviceArgs(const std::string& encoder);
