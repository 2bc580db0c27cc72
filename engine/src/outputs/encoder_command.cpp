#include "outputs/encoder_command.h"

#include "outputs/encoder_args.h"

#include <strings.h>

namespace {

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

}  // namespace

const char* streamMuxer(const std::string& url) { return strncasecmp(url.c_str(), "srt://", 6) == 0 ? "mpegts" : "flv"; }

std::string maskSecrets(std::string text, const std::string& secrets) {
    size_t pos = 0;
    while (pos <= secrets.size()) {
        size_t lf = secrets.find('\n', pos);
        std::string piece = secrets.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
        if (piece.size() >= 4) {
            size_t at = 0;
            while ((at = text.find(piece, at)) != std::string::npos) {
                text.replace(at, piece.size(), "****");
                at += 4;
            }
        }
        if (lf == std::string::npos) break;
        pos = lf + 1;
    }
    return text;
}

std::string commandLogText(const std::vector<std::string>& args, const std::string& secrets) {
    std::string text;
    for (const auto& a : args) {
        text += ' ';
        text += a;
    }
    return maskSecrets(std::move(text), secrets);
}

EncoderCommand buildEncoderCommand(const OutputSettings& settings, const EncoderCommandInput& in) {
    EncoderCommand out;
    if (settings.stream)
        out.target = settings.urls.size() == 1 ? maskSecrets(settings.urls[0], settings.secrets)
                                               : "multi(" + std::to_string(settings.urls.size()) + " وجهات)";
    else
        out.target = settings.path;

    auto& a = out.args;
    // Each message carries its level ("[error]"), so the one that explains a
    // failure can be told from warnings.
    a = {"-hide_banner", "-nostdin", "-loglevel", "level+warning", "-nostats", "-progress", "pipe:1", "-stats_period", "1"};
    if (in.nativeTs) {
        append(a, {"-probesize", "32", "-analyzeduration", "0", "-f", "mpegts", "-i", in.videoPipe});
    } else {
        append(a, hwDeviceArgs(settings.encoder));
        append(a, {"-probesize", "32", "-analyzeduration", "0", "-f", "rawvideo", "-pix_fmt", "nv12", "-video_size",
                   std::to_string(in.width) + "x" + std::to_string(in.height), "-framerate", std::to_string(in.fps),
                   "-color_range", "tv", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
                   "-i", in.videoPipe});
    }
    append(a, {"-probesize", "32", "-analyzeduration", "0", "-f", "f32le", "-ar", "48000", "-ac", "2", "-i",
               in.audioPipe, "-map", "0:v", "-map", "1:a"});
    const std::vector<std::string> video = in.nativeTs ? std::vector<std::string>{"-c:v", "copy"}
                                                       : encoderArgs(settings.encoder, settings.kbps, in.fps, settings.stream);
    const std::vector<std::string> audio = {"-c:a", "aac", "-b:a", "160k", "-ar", "48000"};
    append(a, video);
    append(a, audio);

    if (settings.stream) {
        auto destination = [&](const std::string& url) {
            const char* muxer = streamMuxer(url);
            append(a, {"-f", muxer});
            if (std::string(muxer) == "flv") append(a, {"-flvflags", "no_duration_filesize"});
            a.push_back(url);
        };
        for (size_t i = 0; i < settings.urls.size(); ++i) {
            if (i > 0) {
                append(a, {"-map", "0:v", "-map", "1:a"});
                append(a, video);
                append(a, audio);
            }
            destination(settings.urls[i]);
        }
    } else {
        // Written so that a killed ffmpeg or a full disk leaves a playable
        // file: Matroska closes a cluster every 200 ms; MP4 is fragmented at
        // every key frame (every 2 s) after an empty index up front, so the
        // index never waits for the end (which "+faststart" would rewrite to
        // the front at the end, and which is incompatible with fragments:
        // the empty index already comes first). Each packet is flushed, so
        // what the muxer finished is on disk.
        if (settings.container == RecordContainer::Matroska)
            append(a, {"-f", "matroska", "-cluster_time_limit", "200", "-flush_packets", "1"});
        else
            append(a, {"-f", "mp4", "-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-flush_packets", "1"});
        append(a, {"-y", out.target});
    }
    return out;
}
