// What the media player's ffmpeg decoder child is told, and how its answers
// are read: the ffprobe summary of a file, the fitted picture size, the
// exact argument lists of the file and live decoders, and the lines of the
// child's standard error. Pure functions over outside bytes, so they are
// tested and fuzzed on their own.
#pragma once

#include "libs/common/line_splitter.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The ffprobe summary of a file.
struct MediaProbe {
    bool hasPicture = false;   // a video stream was chosen
    std::string codecName;     // of that stream
    int width = 0, height = 0;  // as ffmpeg delivers them: sides swapped for a quarter turn
    double frameRate = 0;      // 0: none usable (1..1000 only)
    std::string rateText;      // the member's text ("30000/1001")
    bool keepAlpha = false;
    bool hasSound = false;
    double durationMs = 0;     // 0 when unknown
};

// The arguments of the ffprobe call for a file (its input already in the
// form inputForFfmpeg gives).
std::vector<std::string> probeArgs(const std::string& input);
// Reads ffprobe's JSON; anything unreadable gives an empty summary.
MediaProbe parseProbeOutput(const std::string& json);

// A local path as ffmpeg's input: "file:" and the absolute path, so a name
// that starts with "-" is no option and one with ":" no protocol.
std::string inputForFfmpeg(const std::string& path);
// ffprobe beside ffmpeg: only the last component "ffmpeg" is replaced (a
// folder called ffmpeg stays as it is).
std::string ffprobeFor(const std::string& ffmpegPath);

// The largest pictures and rate a player delivers. Files: each side at
// least 16, the rate 1..240. Live inputs: each side even and at least 16,
// the rate 1..120.
struct PlayerLimits {
    int maxWidth, maxHeight, maxFps;
};
PlayerLimits fileLimits(int width, int height, int fps);
PlayerLimits liveLimits(int width, int height, int fps);
// The name a file player logs with: the text after the last slash or
// backslash.
std::string logNameOf(const std::string& path);

// The picture size delivered: the stream's size scaled down (never up) into
// maxW x maxH, each side rounded down to even, at least 2; 0 x 0 without a
// size.
void fitOutputSize(int width, int height, int maxW, int maxH, int* outW, int* outH);

// Rate after the canvas limit: rates above maxFps become maxFps, unknown
// ones 30. The text is the one for the fps filter.
void limitRate(MediaProbe& probe, int maxFps);

// The decoder child of a file: pictures (when outW > 0) to pipe:3 as BGRA,
// sound (when `sound`) to pipe:4 as 48 kHz stereo float.
std::vector<std::string> fileDecoderArgs(const std::string& input, bool loop, const MediaProbe& probe, int outW,
                                         int outH, bool sound);
// The decoder child of a live address, pictures letterboxed into w x h.
std::vector<std::string> liveDecoderArgs(const std::string& url, int fps, int w, int h);

// Splits the child's standard error into lines (LineSplitter): CR and LF
// end a line, empty lines are dropped, a line keeps at most maxLine bytes
// (400 unless given; the rest up to its end is dropped), and `mask` (when
// longer than 3 bytes) is replaced by "****" in every line.
class DecoderLineSplitter {
public:
    explicit DecoderLineSplitter(std::string mask = {}, size_t maxLine = 400);
    void feed(const char* data, size_t n, const std::function<void(const std::string&)>& line);
    // The unfinished last line, when there is one.
    void finish(const std::function<void(const std::string&)>& line);

private:
    std::string mask_;
    LineSplitter lines_;
};

// A text with every occurrence of secret (when longer than 3 bytes) as "****".
std::string maskSecret(std::string text, const std::string& secret);

// The sound pipe's bytes as whole frames of stereo float: a read may end
// inside a frame, whose bytes wait for the next read. At most 960 frames
// at a time.
class SoundFrameCarry {
public:
    // Where the next read goes, and how much it may bring.
    uint8_t* space() { return buf_ + carry_; }
    size_t room() const { return sizeof buf_ - carry_; }
    // `got` bytes arrived at space(): the whole frames go to push.
    void commit(size_t got, const std::function<void(const float*, size_t)>& push);
    size_t carried() const { return carry_; }

private:
    alignas(float) uint8_t buf_[7680];
    size_t carry_ = 0;
};
