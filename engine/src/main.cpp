// mivora-engine: entry point, tool modes and the life cycle of the engine.
#include "audio/audio_engine.h"
#include "common/log.h"
#include "compositor/gpu_device.h"
#include "compositor/render_loop.h"
#include "core/control.h"
#include "outputs/encoder_probe.h"

#include <X11/Xlib.h>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

void announceEncoders() {
    Json list = probeEncoders();
    emit(Json::object().set("ev", "encoders").set("list", std::move(list)));
}

int runEngine() {
    // A closed pipe must be an error value, never a death.
    std::signal(SIGPIPE, SIG_IGN);
    // Xlib is used from several threads (EGL's display, the inventory on
    // the reading thread, the preview); this must precede every Xlib call.
    XInitThreads();
    // Above-normal priority, best effort (EPERM leaves the default).
    setpriority(PRIO_PROCESS, 0, -5);

    std::string reason;
    if (!initGpu(&reason)) {
        logLine("gpu: %s", reason.c_str());
        emit(Json::object().set("ev", "fatal").set("message",
                                                   "تعذر تشغيل Direct3D 11 على هذا الجهاز. حدّث تعريف كرت الشاشة."));
        return 2;
    }

    AudioEngine::start();
    std::thread render(renderLoop);

    emit(Json::object()
             .set("ev", "ready")
             .set("version", kEngineVersion)
             .set("gpu", adapterName())
             .set("ffmpeg", findFfmpeg()));
    std::thread(announceEncoders).detach();

    if (engineRunning.load()) runCommandReader(STDIN_FILENO);

    engineRunning.exchange(false);
    render.join();
    AudioEngine::stop();
    shutdownGpu();
    emit(Json::object().set("ev", "exit"));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::strcmp(argv[1], "--usbdrv") == 0) {
        logLine("usbdrv: the USB driver tool is not part of this build");
        return 1;
    }
    if (argc >= 3 && std::strcmp(argv[1], "--vst-scan") == 0) {
        logLine("vst scan: plug-in scanning is not part of this build");
        return 1;
    }
    int code = runEngine();
    // Detached threads (a worker, the encoder announcement) may still run:
    // end the process without running static destructors under them.
    _exit(code);
}
