/*
 * Builds the argument lists for the ffprobe and ffmpeg children and turns what they send back into
 * values. For a file, parseProbeOutput fills a MediaProbe, limitRate settles its rate text, and
 * fileDecoderArgs puts that text into the filter, so limitRate has to run first or an unknown rate
 * would leave the fps filter empty. Live inputs have no probe here, so their fitting is left to
 * ffmpeg's filters. Only the two classes keep state: bytes that wait between reads.
 */
#include "libs/media/media_decoder_args.h"

#include "libs/common/json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// The first_pts=0 here and start_time=0 in the fps filters make sound and pictures both count from
// time zero, so sample and frame numbers can be compared.
const char* const kSoundFilter = "aresample=48000:async=1000:min_hard_comp=0.01:first_pts=0";

// "num/den" with both at least 1; 0 otherwise.
double parseRate(const std::string& text) {
    int num = 0, den = 0;
    // A stream without a known rate reads "0/0" and ends here as 0, before the division.
    if (std::sscanf(text.c_str(), "%d/%d", &num, &den) != 2 || num < 1 || den < 1) return 0;
    return static_cast<double>(num) / den;
}

// ffprobe writes numbers of "format" as strings ("12.500000").
double numberOrText(const Json& v) {
    if (v.isNumber()) return v.asNumber(0);
    if (!v.isString()) return 0;
    // The string is parsed as JSON itself: "12.500000" gives 12.5, and text that is no number
    // gives 0.
    Json parsed = Json::parse(v.asString());
    return parsed.isNumber() ? parsed.asNumber(0) : 0;
}

}  // namespace

std::vector<std::string> probeArgs(const std::string& input) {
    return {"-v", "error", "-show_entries",
            "stream=codec_type,codec_name,width,height,avg_frame_rate,r_frame_rate:stream_tags=alpha_mode:"
            "stream_side_data=rotation:format=duration",
            "-of", "json", input};
}

MediaProbe parseProbeOutput(const std::string& json) {
    MediaProbe p;
    Json root = Json::parse(json);
    for (const Json& s : root.get("streams").items()) {
        const std::string type = s.get("codec_type").asString();
        // Only the first video stream counts, the same one that "0:v:0" selects in
        // fileDecoderArgs.
        if (type == "video" && !p.hasPicture) {
            p.hasPicture = true;
            p.codecName = s.get("codec_name").asString();
            const double w = s.get("width").asFinite(0), h = s.get("height").asFinite(0);
            // The range is checked before the cast, because converting a double that does not fit
            // an int is undefined.
            p.width = w > 0 && w <= 65536 ? static_cast<int>(w) : 0;
            p.height = h > 0 && h <= 65536 ? static_cast<int>(h) : 0;
            // ffmpeg turns rotated pictures upright before the scale
            // filter: a quarter turn swaps the sides it will see.
            for (const Json& side : s.get("side_data_list").items()) {
                const double r = side.get("rotation").asFinite(0);
                // 90, -90 and 270 all leave 90 here and swap the sides; 0 and 180 leave 0. The
                // tolerance of one degree absorbs inexact angles.
                if (std::fabs(std::fmod(std::fabs(r), 180.0) - 90) < 1) std::swap(p.width, p.height);
            }
            // The average rate wins; r_frame_rate is used only when that is missing or outside
            // 1..1000. The text is kept beside the number so that the filter gets the exact
            // fraction.
            for (const char* key : {"avg_frame_rate", "r_frame_rate"}) {
                const std::string text = s.get(key).asString();
                const double rate = parseRate(text);
                if (rate >= 1 && rate <= 1000) {
                    p.frameRate = rate;
                    p.rateText = text;
                    break;
                }
            }
            const Json& tags = s.get("tags");
            Json mode = tags.get("alpha_mode");
            if (mode.isNull()) mode = tags.get("ALPHA_MODE");
            if (!mode.isNull())
                p.keepAlpha = mode.asString() == "1";
            // This also runs after a tag other than "1", so for these codecs the tag cannot turn
            // alpha off.
            if (!p.keepAlpha) {
                const std::string& c = p.codecName;
                p.keepAlpha = c == "png" || c == "gif" || c == "qtrle" || c == "prores";
            }
        } else if (type == "audio") {
            p.hasSound = true;
        }
    }
    const double seconds = numberOrText(root.get("format").get("duration"));
    // Anything but a sane length reads as unknown.
    p.durationMs = seconds > 0 && seconds < 1e9 ? seconds * 1000 : 0;
    return p;
}

PlayerLimits fileLimits(int width, int height, int fps) {
    return {std::max(16, width), std::max(16, height), std::clamp(fps, 1, 240)};
}

PlayerLimits liveLimits(int width, int height, int fps) {
    // Clearing the lowest bit rounds down to even: 1081 becomes 1080.
    return {width <= 16 ? 16 : width & ~1, height <= 16 ? 16 : height & ~1, fps <= 0 ? 1 : std::min(fps, 120)};
}

std::string logNameOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string inputForFfmpeg(const std::string& path) { return "file:" + path; }

std::string ffprobeFor(const std::string& ffmpegPath) {
    const size_t slash = ffmpegPath.rfind('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    // "/opt/ffmpeg/bin/ffmpeg" gives "/opt/ffmpeg/bin/ffprobe", while a last component such as
    // "ffmpeg-custom" gives the bare name "ffprobe" without a folder.
    if (ffmpegPath.compare(start, std::string::npos, "ffmpeg") != 0) return "ffprobe";
    return ffmpegPath.substr(0, start) + "ffprobe";
}

void fitOutputSize(int width, int height, int maxW, int maxH, int* outW, int* outH) {
    *outW = *outH = 0;
    if (width <= 0 || height <= 0) return;
    // The 1.0 prevents enlarging. 1920x1080 into 960x960 takes the smaller factor 0.5 and gives
    // 960x540; 1000x3 into 500x500 would get height 0 and is raised to 2.
    const double s = std::min({static_cast<double>(maxW) / width, static_cast<double>(maxH) / height, 1.0});
    *outW = std::max(2, static_cast<int>(width * s) & ~1);
    *outH = std::max(2, static_cast<int>(height * s) & ~1);
}

void limitRate(MediaProbe& probe, int maxFps) {
    if (probe.frameRate > 0 && probe.frameRate <= maxFps) return;
    const int rate = probe.frameRate > maxFps ? maxFps : 30;
    probe.frameRate = rate;
    probe.rateText = std::to_string(rate);
}

std::vector<std::string> fileDecoderArgs(const std::string& input, bool loop, const MediaProbe& probe, int outW,
                                         int outH, bool sound) {
    std::vector<std::string> a = {"-hide_banner", "-nostdin", "-y", "-loglevel", "error"};
    if (loop) a.insert(a.end(), {"-stream_loop", "-1"});
    // Debian's ffmpeg 5.1 knows no -readrate_initial_burst; its -re starts
    // without a burst anyway.
    a.insert(a.end(), {"-re", "-thread_type", "slice"});
    // ffmpeg's own vp8 and vp9 decoders ignore the alpha plane, the libvpx ones deliver it. The
    // choice must stand before -i to apply to the input.
    if (probe.keepAlpha && probe.codecName == "vp9") a.insert(a.end(), {"-c:v", "libvpx-vp9"});
    if (probe.keepAlpha && probe.codecName == "vp8") a.insert(a.end(), {"-c:v", "libvpx"});
    a.insert(a.end(), {"-i", input});
    if (outW > 0 && outH > 0)
        a.insert(a.end(), {"-map", "0:v:0", "-vf",
                           "fps=" + probe.rateText + ":start_time=0,scale=" + std::to_string(outW) + ":" +
                               std::to_string(outH) + ":flags=bicubic,format=bgra",
                           "-f", "rawvideo", "pipe:3"});
    if (sound)
        a.insert(a.end(), {"-map", "0:a:0", "-af", kSoundFilter, "-ac", "2", "-ar", "48000", "-f", "f32le", "pipe:4"});
    return a;
}

std::vector<std::string> liveDecoderArgs(const std::string& url, int fps, int w, int h) {
    const std::string W = std::to_string(w), H = std::to_string(h);
    // The "?" in the maps lets an input without picture or without sound still start. The
    // conversion to bgra comes before pad so that the bars can be transparent: 4:3 into 1920x1080
    // becomes 1440x1080 with 240 clear columns on each side.
    return {"-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-fflags", "nobuffer", "-probesize", "1000000",
            "-analyzeduration", "1000000", "-thread_type", "slice", "-i", url, "-map", "0:v:0?", "-vf",
            "fps=" + std::to_string(fps) + ":start_time=0,scale=" + W + ":" + H +
                ":force_original_aspect_ratio=decrease:flags=bicubic,format=bgra,pad=" + W + ":" + H +
                ":(ow-iw)/2:(oh-ih)/2:color=0x00000000",
            "-f", "rawvideo", "pipe:3", "-map", "0:a:0?", "-af", kSoundFilter, "-ac", "2", "-ar", "48000", "-f",
            "f32le", "pipe:4"};
}

std::string maskSecret(std::string text, const std::string& secret) {
    if (secret.size() <= 3) return text;
    size_t at = 0;
    while ((at = text.find(secret, at)) != std::string::npos) {
        text.replace(at, secret.size(), "****");
        // The search resumes after the stars, so a secret that itself consists of stars cannot
        // match its own replacement forever.
        at += 4;
    }
    return text;
}

DecoderLineSplitter::DecoderLineSplitter(std::string mask, size_t maxLine)
    : mask_(std::move(mask)),
      lines_({maxLine, LineSplitter::CarriageReturn::EndsLine, LineSplitter::LongLine::Truncate}) {}

void DecoderLineSplitter::feed(const char* data, size_t n, const std::function<void(const std::string&)>& line) {
    // Masking works on assembled lines, not on raw reads, so a secret split between two feed calls
    // is still matched.
    lines_.feed(data, n, [&](const std::string& l) { line(maskSecret(l, mask_)); });
}

void DecoderLineSplitter::finish(const std::function<void(const std::string&)>& line) {
    lines_.finish([&](const std::string& l) { line(maskSecret(l, mask_)); });
}

void SoundFrameCarry::commit(size_t got, const std::function<void(const float*, size_t)>& push) {
    // A frame is two 4-byte floats. With 5 bytes carried and 20 new ones, total is 25: three
    // frames go out and 1 byte stays.
    const size_t total = carry_ + std::min(got, room());
    const size_t frames = total / 8;
    carry_ = total % 8;
    if (frames == 0) return;
    push(reinterpret_cast<const float*>(buf_), frames);
    // The rest moves only after push has read the buffer. It is under 8 bytes, so room() never
    // reaches 0.
    std::memmove(buf_, buf_ + frames * 8, carry_);
}
