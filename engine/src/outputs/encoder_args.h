// ffmpeg arguments of each H.264 encoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Encoder options at the bitrate (kbit/s) and frame rate; a key frame every
// two seconds.
std::vector<std::string> encoderArgs(const std::string& encoder, int kbps, int fps, bool stream);

// Hardware device arguments the encoder needs before its input (may be empty).
std::vector<std::string> hwDeviceArgs(const std::string& encoder);
