#include "outputs/output_settings.h"

#include "libs/common/text.h"

#include <algorithm>
#include <cctype>
#include <cmath>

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

// "urls" (each {"url","secret"}), else "url"; the destinations' own secrets
// replace "secret" when they name any.
Result<> readDestinations(const Json& cmd, OutputSettings& s) {
    std::string collected;
    const Json& urls = cmd.get("urls");
    if (urls.isArray()) {
        for (const Json& u : urls.items()) {
            std::string url = u.get("url").asString("");
            if (url.empty()) continue;
            s.urls.push_back(url);
            std::string secret = u.get("secret").asString("");
            if (!secret.empty()) collected += secret + "\n";
        }
    }
    if (s.urls.empty())
        s.urls.push_back(cmd.get("url").asString(""));
    else if (!collected.empty())
        s.secrets = collected;
    for (const auto& url : s.urls)
        if (!usableStreamUrl(url)) return Failure{"a stream destination is not rtmp://, rtmps:// or srt://", kStreamUrlError};
    for (auto& url : s.urls) url = withLowerCaseScheme(url);
    for (const auto& url : s.urls) addImplicitSecrets(url, s.secrets);
    return {};
}

}  // namespace

int readKbps(const Json& value, int def) {
    return static_cast<int>(std::trunc(value.asClamped(def, kMinKbps, kMaxKbps)));
}

Result<OutputSettings> parseOutputSettings(const Json& cmd, bool stream) {
    OutputSettings s;
    s.stream = stream;
    s.encoder = cmd.get("encoder").asString("libx264");
    s.kbps = readKbps(cmd.get("kbps"), stream ? 3500 : 6000);
    s.nvencInFfmpeg = cmd.get("nvenc").asString("") == "ffmpeg";
    s.secrets = cmd.get("secret").asString("");
    if (stream) {
        if (Result<> read = readDestinations(cmd, s); !read) return read.failure();
        return s;
    }
    s.path = cmd.get("path").asString("");
    if (s.path.empty() || s.path[0] != '/' || hasControlBytes(s.path))
        return Failure{"the recording path is not absolute", kRecordPathError};
    s.container = cmd.get("container").asString("mp4") == "mkv" ? RecordContainer::Matroska : RecordContainer::Mp4;
    return s;
}
