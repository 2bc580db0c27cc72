// MivoraStudio: the program the user starts. Start-up settles the folders,
// keeps one shell per data root, starts the engine and the UI, and runs the
// UI thread's loop until the window is gone; shut-down stops them in order.
#include "libs/common/log.h"
#include "libs/common/paths.h"
#include "libs/common/process.h"
#include "shell/chromium_host.h"
#include "shell/event_loop.h"
#include "shell/hotkeys.h"
#include "shell/shell.h"
#include "shell/shell_folders.h"
#include "shell/single_instance.h"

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

    // Never destroyed: reader threads of the engine may still post to them
    // while the process ends.
    auto* loop = new EventLoop();
    auto* shell = new Shell(*loop, folders, ShellServices{});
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
    auto* ui = new ChromiumUiHost(*shell, *loop);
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
