// The settings of "record.start" and "stream.start", read once at the door
// of the outputs (Outputs) into a typed value; nothing below reads the
// caller's Json.
#pragma once

#include "libs/common/failure.h"
#include "libs/common/json.h"

#include <string>
#include <vector>

// Bitrates a start command may ask for, in kbit/s. Below 100 no encoder
// makes a picture worth watching; 200000 is far above any ingest or any
// 4K60 recording and keeps every figure derived from it (twice it for the
// buffer, times 2000 for the native encoder's buffer in bits) inside 32 bits.
constexpr int kMinKbps = 100;
constexpr int kMaxKbps = 200000;

constexpr const char* kStreamUrlError = "عنوان البث غير صالح. استخدم عنواناً يبدأ بـ rtmp:// أو rtmps:// أو srt://";
constexpr const char* kRecordPathError = "مسار ملف التسجيل غير صالح. اختر ملفاً بمسار كامل.";

enum class RecordContainer { Mp4, Matroska };

struct OutputSettings {
    bool stream = false;               // "stream.start" (else "record.start")
    std::string encoder = "libx264";   // "encoder" as given: a name no encoder has is encoded by libx264
    int kbps = 6000;                   // "kbps": kMinKbps..kMaxKbps; 3500 for a stream, 6000 for a recording
    bool nvencInFfmpeg = false;        // "nvenc":"ffmpeg": h264_nvenc is never encoded in the engine
    std::string secrets;               // one per line: "secret" or the destinations' own, plus keys inside URLs
    // A recording: the absolute file path ("path") and its container ("container": "mkv", else MP4).
    std::string path;
    RecordContainer container = RecordContainer::Mp4;
    // A stream: each destination that can be used, in order, its scheme in
    // lower case ("urls"[].url, or "url" when that names none).
    std::vector<std::string> urls;
};

// The settings of a start command. Refused, with the Arabic text the user
// is shown, when they name no usable destination (a stream URL that is not
// rtmp://, rtmps:// or srt://, a recording path that is not absolute), so
// nothing from outside can make ffmpeg read or write anything else.
Result<OutputSettings> parseOutputSettings(const Json& cmd, bool stream);

// The "kbps" of a start command: read as a number and truncated, the
// default when it has none or it is not finite, clamped to the range above.
int readKbps(const Json& value, int def);
