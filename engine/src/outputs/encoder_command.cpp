#include "outputs/encoder_command.h"

#include "libs/common/text.h"
#include "outputs/encoder_args.h"

#include <algorithm>
#include <cctype>

namespace {

bool startsWithNoCase(const std::string& s, const char* prefix) {
    size_t i = 0;
    for (; prefix[i]; ++i)
        if (i >= s.size() || std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

bool usableStreamUrl(const std::string& url) {
    if (hasControlBytes(url)) return false;
    for (const char* scheme : {"rtmp://", "rtmps://", "srt://"})
        if (startsWithNoCase(url, scheme) && url.size() > std::char_traits<char>::length(scheme)) return true;
    return false;
}

// Query parameters whose value is a credential, compared without case.
bool isSecretParameter(std::string key) {
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* name : {"key", "streamkey", "stream_key", "token", "auth", "password", "pass", "pwd",
                             "passphrase", "secret", "sig", "signature", "streamid"})
        if (key == name) return true;
    return false;
}

// Keys that destinations carry inside their URL even when the caller named
// no secret: the password of a user:password@ part, credential-like query
// parameters, and the stream key (last path segment after the application)
// of an RTMP address.
void addImplicitSecrets(const std::string& url, std::string& secrets) {
    auto add = [&](const std::string& s) {
        if (s.size() < 4) return;
        if (!secrets.empty() && secrets.back() != '\n') secrets += '\n';
        secrets += s + "\n";
    };
    const size_t hostStart = url.find("://") + 3;
    const size_t query = url.find('?', hostStart);
    const size_t pathStart = std::min(url.find('/', hostStart), query);

    // scheme://user:password@host
    const size_t at = url.rfind('@', pathStart == std::string::npos ? url.size() : pathStart);
    if (at != std::string::npos && at > hostStart) {
        const size_t colon = url.find(':', hostStart);
        if (colon != std::string::npos && colon < at) add(url.substr(colon + 1, at - colon - 1));
    }

    if (query != std::string::npos) {
        size_t pos = query + 1;
        while (pos < url.size()) {
            size_t amp = url.find('&', pos);
            std::string pair = url.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
            size_t eq = pair.find('=');
            if (eq != std::string::npos && isSecretParameter(pair.substr(0, eq))) add(pair.substr(eq + 1));
            if (amp == std::string::npos) break;
            pos = amp + 1;
        }
    }

    if (startsWithNoCase(url, "srt://") || pathStart == std::string::npos || pathStart == query) return;
    std::string path = url.substr(pathStart + 1, query == std::string::npos ? std::string::npos : query - pathStart - 1);
    while (!path.empty() && path.back() == '/') path.pop_back();
    size_t last = path.rfind('/');
    if (last == std::string::npos) return;  // only the application: no key
    add(path.substr(last + 1));
}

// ffmpeg finds a protocol by its lower-case name: "RTMP://" would be refused
// on every attempt, so the scheme is written the way ffmpeg knows it.
std::string withLowerCaseScheme(std::string url) {
    const size_t end = url.find("://");
    for (size_t i = 0; i < end && end != std::string::npos; ++i)
        url[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(url[i])));
    return url;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

}  // namespace

const char* streamMuxer(const std::string& url) { return startsWithNoCase(url, "srt://") ? "mpegts" : "flv"; }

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

bool buildEncoderCommand(const EncoderCommandInput& in, EncoderCommand& out, std::string& error) {
    const Json& settings = *in.settings;
    out = EncoderCommand{};
    out.secrets = settings.get("secret").asString("");

    if (in.stream) {
        std::string collected;
        const Json& urls = settings.get("urls");
        if (urls.isArray()) {
            for (const Json& u : urls.items()) {
                std::string url = u.get("url").asString("");
                if (url.empty()) continue;
                out.urls.push_back(url);
                std::string secret = u.get("secret").asString("");
                if (!secret.empty()) collected += secret + "\n";
            }
        }
        if (out.urls.empty())
            out.urls.push_back(settings.get("url").asString(""));
        else if (!collected.empty())
            out.secrets = collected;
        for (const auto& url : out.urls) {
            if (!usableStreamUrl(url)) {
                error = kStreamUrlError;
                return false;
            }
        }
        for (auto& url : out.urls) url = withLowerCaseScheme(url);
        for (const auto& url : out.urls) addImplicitSecrets(url, out.secrets);
        out.target = out.urls.size() == 1 ? maskSecrets(out.urls[0], out.secrets)
                                          : "multi(" + std::to_string(out.urls.size()) + " وجهات)";
    } else {
        out.target = settings.get("path").asString("");
        if (out.target.empty() || out.target[0] != '/' || hasControlBytes(out.target)) {
            error = kRecordPathError;
            return false;
        }
    }

    auto& a = out.args;
    // Each message carries its level ("[error]"), so the one that explains a
    // failure can be told from warnings.
    a = {"-hide_banner", "-nostdin", "-loglevel", "level+warning", "-nostats", "-progress", "pipe:1", "-stats_period", "1"};
    if (in.nativeTs) {
        append(a, {"-probesize", "32", "-analyzeduration", "0", "-f", "mpegts", "-i", in.videoPipe});
    } else {
        append(a, hwDeviceArgs(in.encoder));
        append(a, {"-probesize", "32", "-analyzeduration", "0", "-f", "rawvideo", "-pix_fmt", "nv12", "-video_size",
                   std::to_string(in.width) + "x" + std::to_string(in.height), "-framerate", std::to_string(in.fps),
                   "-color_range", "tv", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
                   "-i", in.videoPipe});
    }
    append(a, {"-probesize", "32", "-analyzeduration", "0", "-f", "f32le", "-ar", "48000", "-ac", "2", "-i",
               in.audioPipe, "-map", "0:v", "-map", "1:a"});
    const std::vector<std::string> video =
        in.nativeTs ? std::vector<std::string>{"-c:v", "copy"} : encoderArgs(in.encoder, in.kbps, in.fps, in.stream);
    const std::vector<std::string> audio = {"-c:a", "aac", "-b:a", "160k", "-ar", "48000"};
    append(a, video);
    append(a, audio);

    if (in.stream) {
        auto destination = [&](const std::string& url) {
            const char* muxer = streamMuxer(url);
            append(a, {"-f", muxer});
            if (std::string(muxer) == "flv") append(a, {"-flvflags", "no_duration_filesize"});
            a.push_back(url);
        };
        destination(out.urls[0]);
        for (size_t i = 1; i < out.urls.size(); ++i) {
            append(a, {"-map", "0:v", "-map", "1:a"});
            append(a, video);
            append(a, audio);
            destination(out.urls[i]);
        }
    } else {
        // Written so that a killed ffmpeg or a full disk leaves a playable
        // file: Matroska closes a cluster every 200 ms; MP4 is fragmented at
        // every key frame (every 2 s) after an empty index up front, so the
        // index never waits for the end (which "+faststart" would rewrite to
        // the front at the end, and which is incompatible with fragments:
        // the empty index already comes first). Each packet is flushed, so
        // what the muxer finished is on disk.
        if (settings.get("container").asString("mp4") == "mkv")
            append(a, {"-f", "matroska", "-cluster_time_limit", "200", "-flush_packets", "1"});
        else
            append(a, {"-f", "mp4", "-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-flush_packets", "1"});
        append(a, {"-y", out.target});
    }
    return true;
}
