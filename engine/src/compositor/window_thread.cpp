#include "compositor/window_thread.h"

#include "libs/common/log.h"
#include "compositor/gpu_device.h"
#include "compositor/window_x11.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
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
    : name_(std::move(name)), onEvent_(std::move(onEvent)) {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

WindowThread::~WindowThread() {
    quit();
    join();
    if (wakeFd_ >= 0) close(wakeFd_);
}

void WindowThread::start() {
    if (started_) return;
    started_ = true;
    thread_ = std::thread([this] { run(); });
}

bool WindowThread::post(Task task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) return false;
        tasks_.push_back(std::move(task));
    }
    wake();
    return true;
}

void WindowThread::quit() {
    quit_.store(true);
    wake();
}

void WindowThread::join() {
    if (thread_.joinable() && !onThread()) thread_.join();
}

void WindowThread::wake() {
    if (wakeFd_ < 0) return;
    uint64_t one = 1;
    ssize_t n = write(wakeFd_, &one, sizeof one);
    (void)n;  // a full counter already wakes the loop
}

void WindowThread::run() {
    id_.store(std::this_thread::get_id());
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    X11Connection x(true);
    Display* d = x.display();
    if (!d) logLine("x11: %s: no X display", name_.c_str());
    std::vector<Task> batch;
    while (d && !quit_.load()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            batch.swap(tasks_);
        }
        for (Task& task : batch) task(d);
        batch.clear();
        if (quit_.load()) break;
        // XPending flushes the requests of the tasks and reads what came in;
        // events read into Xlib's queue by a round trip inside a handler are
        // taken by the same loop.
        while (!quit_.load() && XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            onEvent_(d, event);
        }
        if (quit_.load()) break;
        pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            ssize_t n = read(wakeFd_, &count, sizeof count);
            (void)n;
        }
    }
    // Tasks that never ran learn that there is no display, so whoever waits
    // on one of them is told at once.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        batch.swap(tasks_);
    }
    for (Task& task : batch) task(nullptr);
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
