#include "libs/x11/x11_connection.h"

#include "libs/common/log.h"

#include <atomic>
#include <mutex>

namespace {

// The handler runs on the thread whose request failed; connections are
// per-thread objects, so the counter of the connection in use on this
// thread is the one to bump.
thread_local Display* trappedDisplay = nullptr;
thread_local int trappedErrors = 0;
thread_local int trappedLastCode = 0;
thread_local bool trappedLogs = false;
// Process-wide library state, as Xlib's error handler that reads it is: a
// bit per error code below 32 already logged.
std::atomic<unsigned> loggedCodes{0};
// Process-wide library state: opening, extension set-up and closing of
// connections (the extension libraries' lists are per process; see the
// header).
std::mutex setupMutex;

void logError(Display* display, const XErrorEvent* event) {
    // XGetErrorText reads Xlib's own tables; it sends no request, so it is
    // allowed inside the handler.
    char text[128] = "";
    XGetErrorText(display, event->error_code, text, sizeof text);
    logLine("x11: error %d (%s) on request %d.%d, resource 0x%lx", event->error_code, text, event->request_code,
            event->minor_code, event->resourceid);
}

int onXError(Display* display, XErrorEvent* event) {
    if (display == trappedDisplay) {
        ++trappedErrors;
        trappedLastCode = event->error_code;
        if (trappedLogs) logError(display, event);
        return 0;
    }
    unsigned bit = event->error_code < 32 ? 1u << event->error_code : 0;
    if (bit == 0 || !(loggedCodes.fetch_or(bit) & bit)) logError(display, event);
    return 0;
}

// Xlib's default ends the process here; returning hands the decision to the
// connection's exit handler, which still exits unless the connection set
// one of its own (a capture's, which only ends that capture).
int onXIOError(Display* display) {
    logLine("x11: the connection to %s was lost", DisplayString(display));
    return 0;
}

}  // namespace

void installX11ErrorHandler() {
    // Xlib's error handlers are process-wide: installed once.
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(onXError);
        XSetIOErrorHandler(onXIOError);
    });
}

X11Connection::X11Connection(bool logErrors, const char* name, const std::function<void(Display*)>& setup) {
    installX11ErrorHandler();
    std::lock_guard<std::mutex> lock(setupMutex);
    display_ = XOpenDisplay(name);
    trappedDisplay = display_;
    trappedErrors = 0;
    trappedLastCode = 0;
    trappedLogs = logErrors;
    if (display_ && setup) setup(display_);
}

X11Connection::~X11Connection() {
    if (!display_) return;
    {
        std::lock_guard<std::mutex> lock(setupMutex);
        XCloseDisplay(display_);
    }
    if (trappedDisplay == display_) trappedDisplay = nullptr;
}

int X11Connection::takeErrors() { return takeX11Errors(display_); }

int takeX11Errors(Display* display) {
    if (!display || display != trappedDisplay) return 0;
    XSync(display, False);
    int n = trappedErrors;
    trappedErrors = 0;
    return n;
}

int X11Connection::lastErrorCode() const { return trappedLastCode; }
