#include "app/engine.h"

#include "libs/protocol/engine_events.h"

#include "app/render_loop.h"
#include "libs/common/version.h"
#include "audio/audio_mixer.h"
#include "libs/common/clock.h"
#include "browser/browser_host.h"
#include "libs/common/log.h"
#include "compositor/compositor.h"
#include "compositor/gpu_device.h"
#include "core/command_reader.h"
#include "libs/media/alert_player.h"
#include "libs/media/media_player.h"
#include "libs/mediacache/media_cache.h"
#include "libs/common/paths.h"
#include "libs/credentials/secret_store.h"
#include "outputs/encoder_fifo.h"
#include "outputs/encoder_probe.h"
#include "outputs/outputs.h"
#include "phone/phone_link.h"
#include "vdev/virtual_audio.h"
#include "vdev/virtual_camera.h"
#include "vst/vst_host.h"

#include <X11/Xlib.h>
#include <csignal>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {
// How long shut-down waits for worker commands: long enough for one about
// to reply; "quit" must end promptly even during the encoder announcement
// (a second or two after start-up) or a plug-in scan.
constexpr TaskLoop::Millis kWorkerShutdownBound{1000};
}  // namespace

Engine::Engine() : events_(STDOUT_FILENO), table_(makeCommandTable()) {}

Engine::~Engine() = default;

int Engine::run() {
    // A closed pipe must be an error value, never a death.
    std::signal(SIGPIPE, SIG_IGN);
    // Xlib is used from several threads (EGL's display, the inventory on
    // the reading thread, the preview); this must precede every Xlib call.
    XInitThreads();
    // Above-normal priority, best effort (EPERM leaves the default).
    setpriority(PRIO_PROCESS, 0, -5);

    if (Result<> gpu = initGpu(); !gpu) {
        logLine("gpu: %s", gpu.failure().reason.c_str());
        events_.emit(Json::object().set("ev", engine_events::kFatal).set(
            "message", "تعذر تشغيل Direct3D 11 على هذا الجهاز. حدّث تعريف كرت الشاشة."));
        return 2;
    }

    // FIFOs left by engines that died before their encoder took them.
    if (int stale = removeStaleFifos(runtimeDir()))
        logLine("outputs: removed %d stale encoder FIFOs from %s", stale, runtimeDir().c_str());

    vst_ = std::make_unique<VstHost>(events_);
    AudioMixer::Options audioOptions;
    audioOptions.filterMakers.vst = [vst = vst_.get()] { return vst->makeFilter(); };
    audio_ = std::make_unique<AudioMixer>(audioOptions);
    audio_->startThreads();
    mediaCache_ = std::make_unique<MediaCache>();
    BrowserHost::Options browserOptions;
    browserOptions.mediaCache = mediaCache_.get();
    browser_ = std::make_unique<BrowserHost>(browserOptions);
    compositor_ = std::make_unique<Compositor>(events_, *audio_, makeAlertPlayer, audio_.get(), browser_.get());
    outputs_ = std::make_unique<Outputs>(events_, *audio_);
    vcam_ = std::make_unique<VirtualCamera>(events_, systemClock());
    vaudio_ = std::make_unique<VirtualAudio>(*audio_, systemClock(), audio_->startTicks());
    phone_ = std::make_unique<PhoneLink>(openPhoneKeyStore);
    renderLoop_ = std::make_unique<RenderLoop>(*compositor_, *outputs_, *audio_, commands_, events_,
                                               VirtualDevices{*vcam_, *vaudio_});
    std::thread render([this] { renderLoop_->run(running_); });

    events_.emit(Json::object()
                     .set("ev", engine_events::kReady)
                     .set("version", studioVersion())
                     .set("gpu", adapterName())
                     .set("ffmpeg", findFfmpeg()));
    Result<> announcing = workers_.run("encoders", [this] {
        events_.emit(Json::object().set("ev", engine_events::kEncoders).set("list", probeEncoders()));
    });
    if (!announcing) logLine("control: worker thread failed: %s", announcing.failure().reason.c_str());

    if (running_.load()) CommandReader(table_, commands_, workers_, events_).run(STDIN_FILENO, running_);

    // Shut-down, from the top of the dependencies down. The workers go
    // first: their jobs reach into the subsystems below. One still held
    // after the bound (a plug-in scan, a hung encoder probe: children the
    // engine cannot interrupt) is left behind, and with it this object.
    running_.store(false);
    if (!workers_.stop(kWorkerShutdownBound)) {
        workerLeftBehind_ = true;
        logLine("control: a worker command still runs at shut-down, left behind");
    }
    render.join();
    vcam_->shutdown();
    // Media players dropped by the scene's release push into the audio
    // engine until their threads are joined.
    if (!waitForDroppedMediaPlayers(5000)) logLine("media: players still stopping at shut-down");
    browser_->shutDown();
    mediaCache_->stop();
    audio_->stopThreads();
    // A plug-in thread left behind still uses its host: the host then
    // stays for the rest of the process instead of being destroyed.
    if (!vst_->shutDown()) (void)vst_.release();
    vaudio_->shm().close();
    shutdownGpu();
    events_.emit(Json::object().set("ev", engine_events::kExit));
    return 0;
}
