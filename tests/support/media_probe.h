// What ffprobe and ffmpeg say about a media file written by the engine, for
// end-to-end tests of recordings and streams.
#pragma once

#include "libs/common/json.h"

#include <string>
#include <vector>

struct ProbedStream {
    std::string type;   // "video", "audio"
    std::string codec;
    int width = 0, height = 0;
    std::string frameRate;  // "30/1"
    std::string colorRange, colorSpace;
    int sampleRate = 0, channels = 0;
    double duration = -1;   // seconds (from packets when the header has none)
    int64_t frames = -1;    // packets read
};

struct ProbedMedia {
    bool ok = false;
    std::string error;
    std::vector<ProbedStream> streams;
    const ProbedStream* first(const std::string& type) const;
};

// Reads every packet, so durations and counts hold even for files whose
// header was never finished.
ProbedMedia probeMedia(const std::string& path);

// The first `seconds` of the file's sound as 48 kHz mono floats.
std::vector<float> decodeMono(const std::string& path, double seconds);

// Power of one frequency in the samples (Goertzel).
double tonePower(const std::vector<float>& samples, double hz, int rate = 48000);

// A free TCP or UDP port on 127.0.0.1 right now.
int freePort(bool udp = false);
// True once something listens on the TCP port (or holds the UDP port) of
// 127.0.0.1, read from /proc/net without connecting.
bool portInUse(int port, bool udp);
