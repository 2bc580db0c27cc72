// The ffmpeg argument list of an encoder output and the destination text
// shown to the user.
#pragma once

#include "outputs/output_settings.h"

#include <string>
#include <vector>

// What the command needs besides the user's settings.
struct EncoderCommandInput {
    int width = 0, height = 0, fps = 30;
    std::string videoPipe, audioPipe;  // FIFO paths
    // The engine encodes itself and writes MPEG-TS into the video pipe:
    // ffmpeg only copies the stream.
    bool nativeTs = false;
};

struct EncoderCommand {
    std::vector<std::string> args;  // after the program name
    std::string target;             // record path, masked URL or "multi(N وجهات)"
};

// The command of settings that parseOutputSettings accepted.
EncoderCommand buildEncoderCommand(const OutputSettings& settings, const EncoderCommandInput& in);

// The muxer a stream destination needs: "mpegts" for srt://, else "flv".
const char* streamMuxer(const std::string& url);

// Replaces every occurrence of each line (4 bytes or more) of the secret list
// with "****".
std::string maskSecrets(std::string text, const std::string& secrets);

// The logged form: every argument after one blank, secrets masked.
std::string commandLogText(const std::vector<std::string>& args, const std::string& secrets);
