// The ffmpeg argument list of an encoder output, its secret list and the
// destination text shown to the user.
#pragma once

#include "libs/common/json.h"

#include <string>
#include <vector>

struct EncoderCommandInput {
    bool stream = false;        // the output named "stream"
    const Json* settings = nullptr;
    std::string encoder;        // as the user chose it
    int kbps = 0;
    int width = 0, height = 0, fps = 30;
    std::string videoPipe, audioPipe;  // FIFO paths
    // The engine encodes itself and writes MPEG-TS into the video pipe:
    // ffmpeg only copies the stream.
    bool nativeTs = false;
};

struct EncoderCommand {
    std::vector<std::string> args;  // after the program name
    std::string secrets;            // one per line
    std::string target;             // record path, masked URL or "multi(N وجهات)"
    std::vector<std::string> urls;  // stream destinations, in order
};

// Builds the command; false with an Arabic reason when the settings name no
// usable destination (a stream URL that is not rtmp://, rtmps:// or srt://,
// a recording path that is not absolute), so nothing from outside can make
// ffmpeg read or write anything else.
bool buildEncoderCommand(const EncoderCommandInput& in, EncoderCommand& out, std::string& error);

// The muxer a stream destination needs: "mpegts" for srt://, else "flv".
const char* streamMuxer(const std::string& url);

// Replaces every occurrence of each line (4 bytes or more) of the secret list
// with "****".
std::string maskSecrets(std::string text, const std::string& secrets);

// The logged form: every argument after one blank, secrets masked.
std::string commandLogText(const std::vector<std::string>& args, const std::string& secrets);

constexpr const char* kStreamUrlError = "عنوان البث غير صالح. استخدم عنواناً يبدأ بـ rtmp:// أو rtmps:// أو srt://";
constexpr const char* kRecordPathError = "مسار ملف التسجيل غير صالح. اختر ملفاً بمسار كامل.";
