#include "capture/x11_connection.h"

#include "common/log.h"

#include <atomic>
#include <mutex>

namespace {

// The handler runs on the thread whose request failed; connections are
// per-thread objects, so the counter of the connection in use on this
// thread is the one to bump.
thread_local Display* trappedDisplay = nullptr;
thread_local int trappedErrors = 0;
std::atomic<unsigned> loggedCodes{0};  // bit per error code below 32 already logged

int onXError(Display* display, XErrorEvent* event) {
    if (display == trappedDisplay) {
        ++trappedErrors;
        return 0;
    }
    unsigned bit = event->error_code < 32 ? 1u << event->error_code : 0;
    if (bit == 0 || !(loggedCodes.fetch_or(bit) & bit))
        logLine("x11: error %d on request %d.%d ignored", event->error_code, event->request_code,
                event->minor_code);
    return 0;
}

}  // namespace

void installX11ErrorHandler() {
    static std::once_flag once;
    std::call_once(once, [] { XSetErrorHandler(onXError); });
}

X11Connection::X11Connection() {
    installX11ErrorHandler();
    display_ = XOpenDisplay(nullptr);
    trappedDisplay = display_;
    trappedErrors = 0;
}

X11Connection::~X11Connection() {
    if (!display_) return;
    XCloseDisplay(display_);
    if (trappedDisplay == display_) trappedDisplay = nullptr;
}

int X11Connection::takeErrors() {
    if (!display_) return 0;
    XSync(display_, False);
    int n = trappedErrors;
    trappedErrors = 0;
    return n;
}
