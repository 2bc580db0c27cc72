#include "shell/studio.h"

#include "libs/common/log.h"
#include "libs/common/paths.h"
#include "libs/common/process.h"
#include "libs/credentials/secret_store.h"
#include "shell/shell_folders.h"
#include "shell/virtual_hosts.h"

#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

// Last: Xlib's macros would rename what the headers above declare.
#include <X11/Xlib.h>

namespace {

// Ingest servers of this domain take the stream key under "/app"; the
// setting MIVORA_APP_INGEST_DOMAIN replaces it (empty: no such rule).
constexpr const char* kAppIngestDomain = "live-video.net";
constexpr int kEngineStopWaitMs = 20000;

sigset_t closeSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

int logXError(Display* display, XErrorEvent* e) {
    char text[128] = {};
    XGetErrorText(display, e->error_code, text, sizeof text);
    logLine("x11: %s (request %d)", text, e->request_code);
    return 0;
}

// In test mode the engine's 20 s at shut-down may be shortened, so a test of
// a stuck engine does not wait the whole limit.
int engineStopWaitMs(bool testMode) {
    if (!testMode) return kEngineStopWaitMs;
    const char* v = std::getenv("MIVORA_TEST_ENGINE_STOP_MS");
    if (!v || !*v) return kEngineStopWaitMs;
    long ms = std::strtol(v, nullptr, 10);
    return ms > 0 && ms <= kEngineStopWaitMs ? static_cast<int>(ms) : kEngineStopWaitMs;
}

// The host whose overlay pages the UI may show in frames despite their
// frame-blocking headers (MIVORA_OVERLAY_HOST, "host" or "host:port");
// without a valid one nothing is intercepted.
OverlayConfig overlayConfig() {
    const char* v = std::getenv("MIVORA_OVERLAY_HOST");
    if (!v || !*v) return {};
    auto config = overlayConfigFromSetting(v);
    if (!config) {
        logLine("shell: MIVORA_OVERLAY_HOST is not a plain host[:port]; overlay pages are not intercepted");
        return {};
    }
    return *config;
}

// Secrets on the user's keyring, else in a file of the local folder that
// only the user can read.
std::unique_ptr<SecretStore> openSecrets(const ShellFolders& folders) {
    auto store = SecretStore::open(folders.credPrefix, folders.localDir + "/credentials.json");
    logLine("shell: credentials kept in %s", store->backendName());
    return store;
}

ZenityDialogs::Options dialogOptions(const StudioSettings& settings) {
    ZenityDialogs::Options o;
    o.program = findTool("zenity", settings.shell.folders.appDir);
    // Tests never see a dialog: every picker answers MIVORA_TEST_DIALOG_PATH.
    o.stub = settings.shell.testMode;
    o.stubAnswer = settings.testDialogAnswer;
    return o;
}

MediaAssetConfig mediaConfig(const StudioSettings& settings) {
    const ShellFolders& f = settings.shell.folders;
    MediaAssetConfig media;
    media.cacheDir = f.cacheDir;
    media.uiDir = f.uiDir;
    media.appHost = kAppHost;
    media.cacheHost = kCacheHost;
    media.ffprobe = findTool("ffprobe", f.appDir);
    media.ffmpeg = findTool("ffmpeg", f.appDir);
    media.testMode = settings.shell.testMode;
    return media;
}

}  // namespace

StudioSettings studioSettingsFromEnvironment() {
    StudioSettings s;
    s.shell.folders = resolveShellFolders();
    s.shell.testMode = std::getenv("MIVORA_STUDIO_TEST") != nullptr;
    s.shell.engineStopWaitMs = engineStopWaitMs(s.shell.testMode);
    const char* domain = std::getenv("MIVORA_APP_INGEST_DOMAIN");
    s.shell.destinationRules.appIngestDomain = domain ? domain : kAppIngestDomain;
    s.overlay = overlayConfig();
    if (const char* answer = std::getenv("MIVORA_TEST_DIALOG_PATH")) s.testDialogAnswer = answer;
    s.chat = chatRelayOptionsFromEnvironment(s.shell.testMode);
    s.tiktok = tiktokEndpointsFromEnvironment(s.shell.testMode);
    return s;
}

void prepareProcess() {
    // Every thread inherits the mask: SIGTERM and SIGINT reach the loop
    // through a signalfd, as a close request.
    const sigset_t closeSignals = closeSignalSet();
    pthread_sigmask(SIG_BLOCK, &closeSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    XSetErrorHandler(logXError);
}

Result<DataRootClaim> claimDataRoot(const StudioSettings& settings) {
    const ShellFolders& folders = settings.shell.folders;
    DataRootClaim claim;
    std::string error;
    const std::string runDir = runtimeDir();
    const std::string instanceName = singleInstanceName(folders);
    switch (SingleInstance::acquire(runDir, instanceName, claim.instance, &error)) {
        case SingleInstance::Result::Running:
            // The running shell comes to the front; this one touches nothing.
            if (folders.testRoot.empty()) SingleInstance::askToRaise(runDir, instanceName);
            claim.otherShellRuns = true;
            return claim;
        case SingleInstance::Result::Failed:
            logLine("shell: single-instance lock unavailable (%s), going on without it", error.c_str());
            break;
        case SingleInstance::Result::Acquired:
            break;
    }
    if (!createShellFolders(folders, &error)) return Failure{"folder " + error + " cannot be created", ""};
    pruneEngineLogs(folders.logsDir);
    return claim;
}

Studio::Studio(StudioSettings settings, std::unique_ptr<SingleInstance> instance)
    : settings_(std::move(settings)),
      instance_(std::move(instance)),
      credentials_(openSecrets(settings_.shell.folders)),
      dialogs_(dialogOptions(settings_)),
      shell_(loop_, settings_.shell),
      hotkeys_([this](int id) { shell_.onHotkey(id); }),
      ui_(shell_, loop_),
      // Docks are the UI page's popups: owned by its window, closed through it.
      docks_(X11DockWindows::Options{{}, [this] { return ui_.windowId(); },
                                     [this](const std::string& targetId) { ui_.closeDock(targetId); }}),
      // TikTok's login and profile windows are pages of the UI's browser.
      tiktokWindows_(loop_, [this] { return ui_.devtools(); }),
      tiktok_(settings_.tiktok, &tiktokWindows_),
      integrations_(settings_.chat, &tiktok_),
      media_(mediaConfig(settings_), credentials_.store(),
             [this](const Json& request, Json reply) { shell_.hostReply(request, std::move(reply)); }) {
    ShellServices services;
    services.credentials = &credentials_;
    services.dialogs = &dialogs_;
    services.media = &media_;
    services.docks = &docks_;
    services.integrations = &integrations_;
    shell_.setServices(services);
    shell_.setHotkeys(&hotkeys_);
    shell_.setUiHost(&ui_);
    shell_.setOnDestroyed([this] { loop_.quit(); });
    if (hotkeys_.fd() >= 0) loop_.watchFd(hotkeys_.fd(), EPOLLIN, [this](uint32_t) { hotkeys_.dispatch(); });

    const sigset_t closeSignals = closeSignalSet();
    closeSignals_ = signalfd(-1, &closeSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    loop_.watchFd(closeSignals_, EPOLLIN, [this](uint32_t) { onCloseSignals(); });

    ui_.setOverlayConfig(settings_.overlay);
    ui_.setDocks(&docks_);
    if (instance_ && instance_->listenFd() >= 0) {
        loop_.watchFd(instance_->listenFd(), EPOLLIN, [this](uint32_t) {
            if (instance_->takeRaiseRequests()) ui_.raise();
        });
    }
}

Studio::~Studio() {
    // The loop has ended (its watches are gone); the parts go in reverse.
    if (closeSignals_ >= 0) ::close(closeSignals_);
}

void Studio::onCloseSignals() {
    signalfd_siginfo info;
    while (::read(closeSignals_, &info, sizeof info) == sizeof info) {
        // A second signal does not wait for the UI's answer.
        if (++closeSignalCount_ == 1) shell_.requestClose();
        else shell_.destroy();
    }
}

int Studio::run() {
    shell_.startEngine();
    shell_.startIntegrations();
    if (Result<> started = ui_.start(); !started) {
        // Without its browser the shell has no window to show or to close:
        // it says so and ends, rather than keep an engine nobody can reach.
        logLine("shell: the UI's browser did not start: %s", started.failure().reason.c_str());
        if (!settings_.shell.testMode) {
            runProcess({"zenity", "--error", "--title=Mivora Studio", "--text=يتطلب Mivora Studio متصفح Chromium."},
                       600000, false);
        }
        shell_.destroy();
    }
    loop_.run();
    logLine("shell: ended");
    return 0;
}
