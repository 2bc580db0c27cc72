#include "libs/x11/monitor_capture.h"

#include "libs/common/log.h"
#include "libs/x11/capture_thread.h"
#include "libs/x11/x11_connection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

// MonitorGrabber -------------------------------------------------------------

struct MonitorGrabber::Impl {
    std::unique_ptr<X11Connection> x;
    MonitorInfo monitor;
    bool cursor = false;
    bool fixes = false;  // XFixes present: the pointer can be drawn in
    // Damage of the root (any drawing on the screen) and the pointer's
    // shape and place: what tells whether the picture may have changed.
    Damage damage = 0;
    XserverRegion parts = 0;  // the damaged parts, taken from `damage` (XFixes present)
    int damageEvent = 0, fixesEvent = 0;
    bool dirty = true;  // a change not captured yet (the first picture too)
    int pointerX = -1, pointerY = -1;
    XImage* image = nullptr;
    XShmSegmentInfo shm{};
    bool attached = false;
    bool lost = false;  // the connection to the server broke (set by Xlib's exit handler)

    ~Impl() {
        Display* d = x ? x->display() : nullptr;
        if (attached && d) {
            XShmDetach(d, &shm);
            XSync(d, False);
        }
        if (image) {
            image->data = nullptr;  // the segment is not Xlib's to free
            XDestroyImage(image);
        }
        if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
    }
};

MonitorGrabber::MonitorGrabber() : impl_(std::make_unique<Impl>()) {}
MonitorGrabber::~MonitorGrabber() = default;

bool MonitorGrabber::open(const MonitorInfo& monitor, bool cursor, std::string* reason) {
    impl_ = std::make_unique<Impl>();
    Impl& m = *impl_;
    m.monitor = monitor;
    m.cursor = cursor;
    // Bounded before anything is allocated: a monitor is never larger than
    // the largest X screen (32767 a side).
    if (monitor.w <= 0 || monitor.h <= 0 || monitor.w > 16384 || monitor.h > 16384) {
        *reason = "invalid monitor size " + std::to_string(monitor.w) + "x" + std::to_string(monitor.h);
        return false;
    }
    // Errors are not logged from inside Xlib's handler here (its text
    // lookup there can stall beside another thread's Xlib calls); the
    // capture logs its end with the code instead.
    // The extensions are first used in the connection's set-up (see
    // X11Connection).
    bool shm = false, damage = false;
    int fixesEvent = 0, damageEvent = 0;
    m.x = std::make_unique<X11Connection>(false, nullptr, [&](Display* d) {
        int errorBase = 0;
        shm = XShmQueryExtension(d);
        m.fixes = XFixesQueryExtension(d, &fixesEvent, &errorBase);
        damage = XDamageQueryExtension(d, &damageEvent, &errorBase);
    });
    Display* d = m.x->display();
    if (!d) {
        *reason = "no X display";
        return false;
    }
    // Xlib's default ends the process when the server goes away; for this
    // connection it only ends the capture (every later request fails at once).
    XSetIOErrorExitHandler(d, [](Display*, void* impl) { static_cast<Impl*>(impl)->lost = true; }, &m);
    if (!shm) {
        *reason = "the X server has no MIT-SHM";
        return false;
    }
    if (m.fixes && cursor) {
        m.fixesEvent = fixesEvent;
        XFixesSelectCursorInput(d, DefaultRootWindow(d), XFixesDisplayCursorNotifyMask);
    }
    if (damage) {
        m.damageEvent = damageEvent;
        m.damage = XDamageCreate(d, DefaultRootWindow(d), XDamageReportNonEmpty);
        if (m.fixes) m.parts = XFixesCreateRegion(d, nullptr, 0);
    }
    int screen = DefaultScreen(d);
    m.image = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr, &m.shm,
                              monitor.w, monitor.h);
    if (!m.image) {
        *reason = "the shared image cannot be made";
        return false;
    }
    if (m.image->bits_per_pixel != 32 || m.image->bytes_per_line < monitor.w * 4) {
        *reason = "unsupported screen format of " + std::to_string(m.image->bits_per_pixel) + " bits per pixel";
        return false;
    }
    m.shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(m.image->bytes_per_line) * m.image->height, IPC_CREAT | 0600);
    if (m.shm.shmid < 0) {
        *reason = std::string("shmget failed: ") + strerror(errno);
        return false;
    }
    m.shm.shmaddr = m.image->data = static_cast<char*>(shmat(m.shm.shmid, nullptr, 0));
    if (m.shm.shmaddr == reinterpret_cast<char*>(-1)) {
        shmctl(m.shm.shmid, IPC_RMID, nullptr);
        m.image->data = nullptr;
        *reason = std::string("shmat failed: ") + strerror(errno);
        return false;
    }
    m.shm.readOnly = False;
    XShmAttach(d, &m.shm);
    m.attached = true;
    // Marked for removal at once: the segment goes when both sides detach,
    // even if this process dies.
    int errors = m.x->takeErrors();
    shmctl(m.shm.shmid, IPC_RMID, nullptr);
    if (errors > 0) {
        m.attached = false;
        *reason = "the X server cannot attach the shared memory (error " + std::to_string(m.x->lastErrorCode()) + ")";
        return false;
    }
    return true;
}

void drawPointer(Display* d, int originX, int originY, BgraFrame& frame, int* pointerX, int* pointerY) {
    XFixesCursorImage* c = XFixesGetCursorImage(d);
    if (!c) return;
    if (pointerX) *pointerX = c->x;
    if (pointerY) *pointerY = c->y;
    const int left = c->x - c->xhot - originX, top = c->y - c->yhot - originY;
    const int w = c->width, h = c->height;
    for (int row = std::max(0, -top); row < h && top + row < frame.height; ++row) {
        uint8_t* dst = frame.pixels.data() + (static_cast<size_t>(top + row) * frame.width) * 4;
        for (int col = std::max(0, -left); col < w && left + col < frame.width; ++col) {
            // XFixes hands 32-bit pixels in unsigned longs.
            uint32_t p = static_cast<uint32_t>(c->pixels[static_cast<size_t>(row) * w + col]);
            uint32_t a = p >> 24;
            if (a == 0) continue;
            uint8_t* px = dst + static_cast<size_t>(left + col) * 4;
            const uint32_t src[3] = {p & 0xFF, (p >> 8) & 0xFF, (p >> 16) & 0xFF};
            for (int k = 0; k < 3; ++k) px[k] = static_cast<uint8_t>(std::min<uint32_t>(255, src[k] + px[k] * (255 - a) / 255));
        }
    }
    XFree(c);
}

bool MonitorGrabber::changed() {
    Impl& m = *impl_;
    Display* d = m.x ? m.x->display() : nullptr;
    if (!d || m.lost || !m.damage) return true;  // without Damage every poll reads the screen
    bool damaged = false, shapeChanged = false;
    while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == m.damageEvent + XDamageNotify) damaged = true;
        if (m.fixesEvent && e.type == m.fixesEvent + XFixesCursorNotify) shapeChanged = true;
    }
    if (damaged && !m.parts) m.dirty = true;
    if (damaged && m.parts) {
        // Drawing on another monitor is no change of this one.
        XDamageSubtract(d, m.damage, None, m.parts);
        int n = 0;
        XRectangle* rects = XFixesFetchRegion(d, m.parts, &n);
        const MonitorInfo& r = m.monitor;
        for (int i = 0; rects && i < n && !m.dirty; ++i)
            m.dirty = rects[i].x < r.x + r.w && rects[i].x + rects[i].width > r.x && rects[i].y < r.y + r.h &&
                      rects[i].y + rects[i].height > r.y;
        if (rects) XFree(rects);
    }
    if (m.cursor && m.fixes && !m.dirty) {
        Window root = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        // The pointer counts where its picture (at most this far from its
        // spot) may touch the monitor, where it was or where it is.
        constexpr int kReach = 64;
        const MonitorInfo& r = m.monitor;
        auto near = [&](int px, int py) {
            return px > r.x - kReach && px < r.x + r.w + kReach && py > r.y - kReach && py < r.y + r.h + kReach;
        };
        if (XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask)) {
            const bool moved = x != m.pointerX || y != m.pointerY;
            if ((moved || shapeChanged) && (near(x, y) || near(m.pointerX, m.pointerY))) m.dirty = true;
            if (!m.dirty) m.pointerX = x, m.pointerY = y;
        }
    }
    return m.dirty || m.lost;
}

bool MonitorGrabber::grab(BgraFrame& frame, std::string* reason) {
    Impl& m = *impl_;
    Display* d = m.x ? m.x->display() : nullptr;
    if (!d || !m.attached) {
        *reason = "not open";
        return false;
    }
    // Damage from here on is the next picture's.
    if (m.damage) XDamageSubtract(d, m.damage, None, None);
    m.dirty = false;
    XShmGetImage(d, DefaultRootWindow(d), m.image, m.monitor.x, m.monitor.y, AllPlanes);
    if (m.lost) {
        *reason = "the connection to the X server was lost";
        return false;
    }
    if (m.x->takeErrors() > 0) {
        *reason = "the screen cannot be read (X error " + std::to_string(m.x->lastErrorCode()) + ")";
        return false;
    }
    frame.width = m.monitor.w;
    frame.height = m.monitor.h;
    frame.pixels.resize(static_cast<size_t>(frame.width) * frame.height * 4);
    // The copy out of the shared segment also makes alpha opaque (depth 24
    // leaves the fourth byte undefined).
    for (int y = 0; y < frame.height; ++y) {
        const uint32_t* src = reinterpret_cast<const uint32_t*>(m.image->data + static_cast<size_t>(y) * m.image->bytes_per_line);
        uint32_t* dst = reinterpret_cast<uint32_t*>(frame.pixels.data() + static_cast<size_t>(y) * frame.width * 4);
        for (int x = 0; x < frame.width; ++x) dst[x] = src[x] | 0xFF000000u;
    }
    if (m.cursor && m.fixes) {
        drawPointer(d, m.monitor.x, m.monitor.y, frame, &m.pointerX, &m.pointerY);
        if (m.lost || m.x->takeErrors() > 0) {
            *reason = "the pointer cannot be read";
            return false;
        }
    }
    return true;
}

std::unique_ptr<ScreenCapture> startMonitorCapture(const MonitorInfo& monitor, bool cursor, int canvasFps) {
    return startCaptureThread(
        "monitor " + monitor.id,
        [monitor, cursor](std::string* reason) -> std::unique_ptr<ScreenGrabber> {
            auto grabber = std::make_unique<MonitorGrabber>();
            if (!grabber->open(monitor, cursor, reason)) return nullptr;
            logLine("capture: monitor %s %dx%d at %d,%d started", monitor.id.c_str(), monitor.w, monitor.h, monitor.x,
                    monitor.y);
            return grabber;
        },
        canvasFps);
}
