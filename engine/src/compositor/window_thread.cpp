#include "compositor/window_thread.h"

#include "libs/common/log.h"
#include "compositor/gpu_device.h"
#include "compositor/window_x11.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <cstring>
#include <sys/epoll.h>
#include <unistd.h>

// ReadyLatch -----------------------------------------------------------------

bool ReadyLatch::signal(bool value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!signalled_) {
        signalled_ = true;
        value_ = value;
    }
    cv_.notify_all();
    return !abandoned_;
}

bool ReadyLatch::wait(int ms, bool* out) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return signalled_; })) return false;
    *out = value_;
    return true;
}

bool ReadyLatch::abandon(bool* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (signalled_) {
        *out = value_;
        return false;
    }
    abandoned_ = true;
    return true;
}

bool ReadyLatch::signalled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return signalled_;
}

// WindowThread ---------------------------------------------------------------

WindowThread::WindowThread(std::string name, EventHandler onEvent)
    : name_(std::move(name)), onEvent_(std::move(onEvent)), loop_(name_) {}

WindowThread::~WindowThread() { join(); }

void WindowThread::start() {
    if (loop_.start()) loop_.post([this] { display(); });
}

bool WindowThread::post(Task task) {
    return loop_.post([this, task = std::move(task)] {
        task(display());
        // Events a task's round trips read into Xlib's queue leave the
        // descriptor quiet: they are taken here.
        readEvents();
    });
}

void WindowThread::quit() {
    loop_.post([this] { closeConnection(); });
    loop_.quit();
}

void WindowThread::join() {
    quit();
    loop_.quitAndJoin(TaskLoop::Millis::max());
}

Display* WindowThread::display() {
    if (!opened_) {
        opened_ = true;
        x_ = std::make_unique<X11Connection>(true);
        Display* d = x_->display();
        if (!d) {
            logLine("x11: %s: no X display", name_.c_str());
            x_.reset();
            // The tasks already queued learn that there is no display, so
            // whoever waits on one of them is told at once.
            quit();
            return nullptr;
        }
        loop_.watchFd(ConnectionNumber(d), EPOLLIN, [this](uint32_t) { readEvents(); });
    }
    return x_ ? x_->display() : nullptr;
}

void WindowThread::readEvents() {
    Display* d = x_ ? x_->display() : nullptr;
    if (!d) return;
    // XPending flushes the requests of the tasks and reads what came in;
    // events read into Xlib's queue by a round trip inside a handler are
    // taken by the same loop.
    while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        onEvent_(d, event);
    }
}

void WindowThread::closeConnection() {
    opened_ = true;  // never opened again by a task that comes after
    if (!x_) return;
    loop_.unwatchFd(ConnectionNumber(x_->display()));
    x_.reset();
}

// Window helpers -------------------------------------------------------------

bool chooseSurfaceVisual(Display* d, SurfaceVisual* out) {
    unsigned long id = gpuWindowVisualId();
    if (id == 0) {
        logLine("x11: the GPU device cannot draw into X windows");
        return false;
    }
    XVisualInfo wanted{};
    wanted.visualid = id;
    int n = 0;
    XVisualInfo* info = XGetVisualInfo(d, VisualIDMask, &wanted, &n);
    if (!info || n < 1) {
        if (info) XFree(info);
        logLine("x11: visual 0x%lx of the GPU config is not on this screen", id);
        return false;
    }
    out->visual = info[0].visual;
    out->depth = info[0].depth;
    XFree(info);
    // A colormap of the visual lets the window differ from its parent's
    // visual (a 32-bit config inside a 24-bit shell window).
    out->colormap = XCreateColormap(d, DefaultRootWindow(d), out->visual, AllocNone);
    return true;
}

void setWindowIdentity(Display* d, Window w, const char* title, const char* windowClass, bool takesFocus) {
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const auto* bytes = reinterpret_cast<const unsigned char*>(title);
    int length = static_cast<int>(std::strlen(title));
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace, bytes, length);
    XChangeProperty(d, w, XA_WM_NAME, utf8, 8, PropModeReplace, bytes, length);
    XClassHint hint{};
    std::string name = windowClass;
    hint.res_name = name.data();
    hint.res_class = name.data();
    XSetClassHint(d, w, &hint);
    XWMHints wm{};
    wm.flags = InputHint | StateHint;
    wm.input = takesFocus ? True : False;
    wm.initial_state = NormalState;
    XSetWMHints(d, w, &wm);
    unsigned long pid = static_cast<unsigned long>(getpid());
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
}
