// mivora-vcam: the virtual camera's reader. It offers the studio's picture
// to other programs: on a v4l2loopback device ("--v4l2 auto" or a device
// path) or as a YUV4MPEG2 / raw NV12 stream on standard output.
//
//   mivora-vcam [--v4l2 auto|/dev/videoN | --y4m | --raw] [--mode 0..10 |
//               --size WxH --fps N]
#include "libs/common/log.h"
#include "libs/common/paths.h"
#include "libs/protocol/vcam_shm.h"
#include "vcam/frame_pump.h"
#include "vcam/nv12_picture.h"
#include "vcam/sinks.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// Shared between the signal handler and the pump, which gets it by reference in run(). The handler
// only stores to it, because logging or freeing memory is not allowed inside a signal handler.
std::atomic<bool> g_stop{false};

void onSignal(int) { g_stop.store(true); }

// Returns 2, so a caller can tell a bad command line from a device that could not be used, which
// exits with 1.
int usage() {
    std::fprintf(stderr,
                 "usage: mivora-vcam [--v4l2 auto|DEVICE | --y4m | --raw] [--mode 0..10 | --size WxH --fps N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string sinkKind = "y4m", device = "auto";
    // Options apply in the order given, and --mode replaces size and rate together. "--mode 3
    // --fps 24" keeps the size of mode 3 at 24 fps, while "--fps 24 --mode 3" ends with the rate
    // of mode 3.
    CameraMode mode = kCameraModes[kDefaultCameraMode];
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Advances i past the value so the loop does not parse it as an option. Null when the
        // option is the last argument.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--y4m" || a == "--raw") {
            // Dropping the two dashes leaves "y4m" or "raw", the words compared when the sink is
            // built.
            sinkKind = a.substr(2);
        } else if (a == "--v4l2") {
            const char* v = value();
            if (!v) return usage();
            sinkKind = "v4l2";
            device = v;
        } else if (a == "--mode") {
            const char* v = value();
            const int index = v ? std::atoi(v) : -1;
            if (index < 0 || index >= static_cast<int>(std::size(kCameraModes))) return usage();
            mode = kCameraModes[index];
        } else if (a == "--size") {
            const char* v = value();
            int w = 0, h = 0;
            if (!v || std::sscanf(v, "%dx%d", &w, &h) != 2 || !vcamSizeValid(w, h)) return usage();
            mode.width = w;
            mode.height = h;
        } else if (a == "--fps") {
            const char* v = value();
            const int fps = v ? std::atoi(v) : 0;
            if (fps < 1 || fps > 240) return usage();
            mode.fps = fps;
        } else {
            return usage();
        }
    }

    // With SIGPIPE ignored, writing to a closed pipe fails with an error that the sink can report,
    // instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    // The flags stay zero, so without SA_RESTART a blocking call can return EINTR on a stop
    // signal.
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    std::unique_ptr<FrameSink> sink;
    if (sinkKind == "y4m") {
        sink = std::make_unique<Y4mSink>(STDOUT_FILENO, mode.fps);
    } else if (sinkKind == "raw") {
        sink = std::make_unique<RawSink>(STDOUT_FILENO);
    } else {
        // Overwrites "auto", so the messages below name the node that was found.
        if (device == "auto") device = findLoopbackDevice();
        if (device.empty()) {
            logLine("vcam: no v4l2loopback device (load the module: modprobe v4l2loopback)");
            return 1;
        }
        std::string reason;
        auto node = openV4l2Device(device, &reason);
        if (!node) {
            logLine("vcam: %s", reason.c_str());
            return 1;
        }
        auto v4l2 = std::make_unique<V4l2Sink>(std::move(node));
        // Must succeed before the first picture: deliver() compares against the frame size stored
        // here. It also has to run before the move into sink, whose base type does not declare
        // configure().
        if (!v4l2->configure(mode.width, mode.height, mode.fps, &reason)) {
            logLine("vcam: %s: %s", device.c_str(), reason.c_str());
            return 1;
        }
        logLine("vcam: feeding %s at %dx%d %d fps", device.c_str(), mode.width, mode.height, mode.fps);
        sink = std::move(v4l2);
    }

    const bool local = vcamLocalModeFromEnv();
    FramePump::Options options;
    options.width = mode.width;
    options.height = mode.height;
    options.fps = mode.fps;
    options.mappingName = vcamShmName(local, geteuid(), vcamTagFromEnv());
    options.eventName = vcamFrameEventName(local, geteuid(), vcamTagFromEnv());
    options.standby = loadStandbyPicture(exeDir(), mode.width, mode.height);
    // The pump is given the sink by reference. Ownership stays with the pointer declared earlier,
    // which is destroyed after the pump.
    FramePump pump(systemClock(), *sink, std::move(options));
    pump.run(g_stop);
    logLine("vcam: stopped after %lld live and %lld standby pictures", static_cast<long long>(pump.liveFrames()),
            static_cast<long long>(pump.standbyFrames()));
    return 0;
}
