// mivora-vaudio: the virtual microphone's reader. It plays the studio's
// program sound, delayed to match the virtual camera's picture, into the
// sound server's source "Mivora Studio Microphone".
//
//   mivora-vaudio [--pulse] [--frames 240..4800]
#include "libs/common/clock.h"
#include "libs/common/log.h"
#include "libs/protocol/vaudio_shm.h"
#include "vaudio/capture_reader.h"
#include "vaudio/pulse_microphone.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::atomic<bool> g_stop{false};

void onSignal(int) { g_stop.store(true); }

}  // namespace

int main(int argc, char** argv) {
    int frames = 480;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--pulse") continue;
        if (a == "--frames" && i + 1 < argc) {
            frames = std::atoi(argv[++i]);
            if (frames < 240 || frames > 4800) frames = 480;
            continue;
        }
        std::fprintf(stderr, "usage: mivora-vaudio [--pulse] [--frames 240..4800]\n");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    PulseMicrophone microphone;
    std::string reason;
    // Two buffers of room on the server: enough to ride out a late wake.
    if (!microphone.open(std::max(20, frames * 2 * 1000 / kVaudioSampleRate), &reason)) {
        logLine("vaudio: %s", reason.c_str());
        return 1;
    }
    logLine("vaudio: source \"%s\" ready", kMicrophoneDescription);

    VaudioCapture capture(systemClock(), VaudioCapture::Options{vaudioShmNameFromEnv(), frames});
    bool serverGone = false;
    const auto deliver = [&](const float* interleaved, int n, bool) {
        if (microphone.write(interleaved, n)) return true;
        serverGone = true;
        return false;
    };
    int64_t next = monotonicTicks();
    while (!g_stop.load() && !serverGone) {
        // Every 4 ms every due buffer goes out.
        next += 40000;
        const int64_t now = monotonicTicks();
        if (next < now) next = now;
        sleepUntilTicksLoose(next);
        capture.cycle(deliver);
    }
    if (serverGone) logLine("vaudio: the sound server went away");
    microphone.close();
    return serverGone ? 1 : 0;
}
