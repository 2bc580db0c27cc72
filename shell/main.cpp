// MivoraStudio: the program the user starts. Start-up settles the folders,
// keeps one shell per data root, starts the engine and the UI, and runs the
// UI thread's loop until the window is gone; shut-down stops them in order.
#include "libs/common/log.h"
#include "libs/common/paths.h"
#include "libs/common/process.h"
#include "shell/chromium_host.h"
#include "libs/credentials/secret_store.h"
#include "shell/dock_windows.h"
#include "shell/event_loop.h"
#include "shell/file_dialogs.h"
#include "shell/hotkeys.h"
#include "shell/integrations.h"
#include "shell/keyring_credentials.h"
#include "shell/media_assets.h"
#include "shell/overlay_previews.h"
#include "shell/shell.h"
#include "shell/shell_folders.h"
#include "shell/single_instance.h"
#include "shell/tiktok.h"
#include "shell/tiktok_api.h"
#include "shell/tiktok_chromium.h"
#include "shell/virtual_hosts.h"

#include <csignal>
#include <cstdlib>
#include <memory>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

// Last: Xlib's macros would rename what the headers above declare.
#include <X11/Xlib.h>

namespace {

// Windows of other programs (Chromium's) may vanish between two requests:
// an X error is logged, never the end of the shell (Xlib's default exits).
int logXError(Display* display, XErrorEvent* e) {
    char text[128] = {};
    XGetErrorText(display, e->error_code, text, sizeof text);
    logLine("x11: %s (request %d)", text, e->request_code);
    return 0;
}

// In test mode the engine's 20 s at shut-down may be shortened, so a test of
// a stuck engine does not wait the whole limit.
int shutdownWaitMs() {
    if (!std::getenv("MIVORA_STUDIO_TEST")) return 20000;
    const char* v = std::getenv("MIVORA_TEST_ENGINE_STOP_MS");
    if (!v || !*v) return 20000;
    long ms = std::strtol(v, nullptr, 10);
    return ms > 0 && ms <= 20000 ? static_cast<int>(ms) : 20000;
}

// Ingest servers of this domain take the stream key under "/app"; the
// setting MIVORA_APP_INGEST_DOMAIN replaces it (empty: no such rule).
constexpr const char* kAppIngestDomain = "live-video.net";

DestinationRules destinationRules() {
    DestinationRules rules;
    const char* v = std::getenv("MIVORA_APP_INGEST_DOMAIN");
    rules.appIngestDomain = v ? v : kAppIngestDomain;
    return rules;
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

}  // namespace

int main() {
    // Every thread inherits the mask: SIGTERM and SIGINT reach the loop
    // through a signalfd, as a close request.
    sigset_t closeSignals;
    sigemptyset(&closeSignals);
    sigaddset(&closeSignals, SIGTERM);
    sigaddset(&closeSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &closeSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    XSetErrorHandler(logXError);
    ShellFolders folders = resolveShellFolders();

    std::unique_ptr<SingleInstance> instance;
    std::string error;
    const std::string runDir = runtimeDir();
    const std::string instanceName = singleInstanceName(folders);
    switch (SingleInstance::acquire(runDir, instanceName, instance, &error)) {
        case SingleInstance::Result::Running:
            // The running shell comes to the front; this one touches nothing.
            if (folders.testRoot.empty()) SingleInstance::askToRaise(runDir, instanceName);
            return 0;
        case SingleInstance::Result::Failed:
            logLine("shell: single-instance lock unavailable (%s), going on without it", error.c_str());
            break;
        case SingleInstance::Result::Acquired:
            break;
    }

    if (!createShellFolders(folders, &error)) {
        logLine("shell: folder %s cannot be created", error.c_str());
        return 1;
    }
    pruneEngineLogs(folders.logsDir);

    const bool testMode = std::getenv("MIVORA_STUDIO_TEST") != nullptr;

    // Never destroyed: reader threads of the engine, the media worker and
    // the dialogs may still post to them while the process ends.
    auto* loop = new EventLoop();
    Shell* shell = nullptr;
    ChromiumUiHost* ui = nullptr;
    ShellServices services;

    // Secrets on the user's keyring, else in a file of the local folder
    // that only the user can read.
    auto* credentials =
        new KeyringCredentials(SecretStore::open(folders.credPrefix, folders.localDir + "/credentials.json"));
    logLine("shell: credentials kept in %s", credentials->store().backendName());
    services.credentials = credentials;

    MediaAssetConfig media;
    media.cacheDir = folders.cacheDir;
    media.uiDir = folders.uiDir;
    media.appHost = kAppHost;
    media.cacheHost = kCacheHost;
    media.ffprobe = findTool("ffprobe", folders.appDir);
    media.ffmpeg = findTool("ffmpeg", folders.appDir);
    media.testMode = testMode;
    // The worker answers on its own thread; the shell exists before the
    // first request can reach it.
    services.media = new MediaAssetWorker(media, credentials->store(), [&shell](const Json& request, Json reply) {
        if (shell) shell->hostReply(request, std::move(reply));
    });

    ZenityDialogs::Options dialogs;
    dialogs.program = findTool("zenity", folders.appDir);
    dialogs.ownerWindow = [&shell] { return shell ? shell->dialogOwner() : 0UL; };
    // Tests never see a dialog: every picker answers MIVORA_TEST_DIALOG_PATH.
    dialogs.stub = testMode;
    if (const char* answer = std::getenv("MIVORA_TEST_DIALOG_PATH")) dialogs.stubAnswer = answer;
    services.dialogs = new ZenityDialogs(std::move(dialogs));

    // TikTok's login and profile windows are pages of the UI's browser.
    auto* tiktokWindows = new ChromiumTiktokWindows(*loop, [&ui]() -> DevToolsClient* {
        return ui ? ui->devtools() : nullptr;
    });
    auto* tiktok = new TiktokModule(tiktokEndpointsFromEnvironment(), tiktokWindows);
    services.integrations = new ShellIntegrations(chatRelayOptionsFromEnvironment(), tiktok);

    // Docks are the UI page's popups: owned by its window, closed through it.
    X11DockWindows::Options dockOptions;
    dockOptions.mainWindow = [&ui] { return ui ? ui->windowId() : 0UL; };
    dockOptions.closeDock = [&ui](const std::string& targetId) {
        if (ui) ui->closeDock(targetId);
    };
    auto* docks = new X11DockWindows(std::move(dockOptions));
    services.docks = docks;

    shell = new Shell(*loop, folders, services);
    shell->setDestinationRules(destinationRules());
    shell->setShutdownWaitMs(shutdownWaitMs());
    shell->setOnDestroyed([loop] { loop->quit(); });

    auto* hotkeys = new X11Hotkeys([shell](int id) { shell->onHotkey(id); });
    shell->setHotkeys(hotkeys);
    if (hotkeys->fd() >= 0) loop->watch(hotkeys->fd(), EPOLLIN, [hotkeys](uint32_t) { hotkeys->dispatch(); });

    int signals = signalfd(-1, &closeSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    int signalCount = 0;
    loop->watch(signals, EPOLLIN, [shell, signals, &signalCount](uint32_t) {
        signalfd_siginfo info;
        while (read(signals, &info, sizeof info) == sizeof info) {
            // A second signal does not wait for the UI's answer.
            if (++signalCount == 1) shell->requestClose();
            else shell->destroy();
        }
    });
    ui = new ChromiumUiHost(*shell, *loop);
    ui->setOverlayConfig(overlayConfig());
    ui->setDocks(docks);
    if (instance && instance->listenFd() >= 0) {
        SingleInstance* si = instance.get();
        loop->watch(si->listenFd(), EPOLLIN, [si, ui](uint32_t) {
            if (si->takeRaiseRequests()) ui->raise();
        });
    }

    shell->startEngine();
    shell->startIntegrations();
    shell->setUiHost(ui);
    if (!ui->start(&error)) {
        // Without its browser the shell has no window to show or to close:
        // it says so and ends, rather than keep an engine nobody can reach.
        logLine("shell: the UI's browser did not start: %s", error.c_str());
        if (!std::getenv("MIVORA_STUDIO_TEST")) {
            runProcess({"zenity", "--error", "--title=Mivora Studio",
                        "--text=يتطلب Mivora Studio متصفح Chromium."}, 600000, false);
        }
        shell->destroy();
    }

    loop->run();
    logLine("shell: ended");
    instance.reset();
    std::fflush(nullptr);
    _exit(0);
}
