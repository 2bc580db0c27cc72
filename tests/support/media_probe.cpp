#include "support/media_probe.h"

#include "libs/common/process.h"

#include <arpa/inet.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

const ProbedStream* ProbedMedia::first(const std::string& type) const {
    for (const auto& s : streams)
        if (s.type == type) return &s;
    return nullptr;
}

ProbedMedia probeMedia(const std::string& path) {
    ProbedMedia m;
    RunResult r = runProcess({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                              "stream=index,codec_type,codec_name,width,height,r_frame_rate,color_range,color_space,"
                              "sample_rate,channels,duration,nb_read_packets",
                              "-of", "json", path},
                             30000, true);
    if (!r.started || r.exitCode != 0) {
        m.error = r.output;
        return m;
    }
    // Warnings may precede the JSON.
    size_t brace = r.output.find('{');
    bool ok = false;
    Json j = Json::parse(brace == std::string::npos ? "" : std::string_view(r.output).substr(brace), &ok);
    if (!ok) {
        m.error = r.output;
        return m;
    }
    for (const Json& s : j.get("streams").items()) {
        ProbedStream p;
        p.type = s.get("codec_type").asString("");
        p.codec = s.get("codec_name").asString("");
        p.width = s.get("width").asInt(0);
        p.height = s.get("height").asInt(0);
        p.frameRate = s.get("r_frame_rate").asString("");
        p.colorRange = s.get("color_range").asString("");
        p.colorSpace = s.get("color_space").asString("");
        p.sampleRate = std::atoi(s.get("sample_rate").asString("0").c_str());
        p.channels = s.get("channels").asInt(0);
        p.duration = std::atof(s.get("duration").asString("-1").c_str());
        p.frames = std::atoll(s.get("nb_read_packets").asString("-1").c_str());
        m.streams.push_back(p);
    }
    // A file cut off (Matroska always) has no stream durations in its
    // header: they are measured from the packets, first to last.
    bool missing = false;
    for (const auto& s : m.streams) missing = missing || s.duration < 0;
    if (missing) {
        RunResult pk = runProcess({"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,pts_time,duration_time",
                                   "-of", "csv=p=0", path},
                                  60000, true);
        std::vector<double> first(m.streams.size(), 1e18), last(m.streams.size(), -1e18);
        std::istringstream lines(pk.output);
        std::string line;
        while (std::getline(lines, line)) {
            unsigned index = 0;
            double pts = 0, duration = 0;
            if (std::sscanf(line.c_str(), "%u,%lf,%lf", &index, &pts, &duration) < 2 || index >= m.streams.size())
                continue;
            first[index] = std::min(first[index], pts);
            last[index] = std::max(last[index], pts + duration);
        }
        for (size_t i = 0; i < m.streams.size(); ++i)
            if (m.streams[i].duration < 0 && last[i] > first[i]) m.streams[i].duration = last[i] - first[i];
    }
    m.ok = true;
    return m;
}

std::vector<float> decodeMono(const std::string& path, double seconds) {
    std::vector<float> out;
    RunResult r = runProcess({"ffmpeg", "-v", "error", "-nostdin", "-i", path, "-t", std::to_string(seconds), "-vn",
                              "-ac", "1", "-ar", "48000", "-f", "f32le", "-"},
                             30000, true);
    if (!r.started || r.exitCode != 0) return out;
    out.resize(r.output.size() / sizeof(float));
    std::memcpy(out.data(), r.output.data(), out.size() * sizeof(float));
    return out;
}

double tonePower(const std::vector<float>& x, double hz, int rate) {
    const double w = 2 * M_PI * hz / rate;
    const double c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float v : x) {
        double s = v + c * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return (s1 * s1 + s2 * s2 - c * s1 * s2) / std::max<size_t>(1, x.size());
}

int freePort(bool udp) {
    int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

bool portInUse(int port, bool udp) {
    for (const char* file : udp ? std::vector<const char*>{"/proc/net/udp", "/proc/net/udp6"}
                                : std::vector<const char*>{"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string slot, local, remote, state;
            ls >> slot >> local >> remote >> state;
            size_t colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            int p = static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16));
            if (p == port && (udp || state == "0A")) return true;
        }
    }
    return false;
}
