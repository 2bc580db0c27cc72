#include "compositor/projector.h"

#include "libs/protocol/engine_events.h"

#include "libs/common/log.h"
#include "compositor/gpu_device.h"
#include "core/events.h"
#include "libs/x11/monitors.h"

#include <GLES3/gl3.h>
#include <algorithm>
// Last: Xlib's macros.
#include "compositor/window_x11.h"
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace {

constexpr const char* kTitle = "Mivora Studio — نافذة الإخراج";

// The one writer of "projector.state"; `fullscreen` only on opening.
void emitProjectorState(EventSink& events, bool open, const bool* fullscreen) {
    Json ev = Json::object().set("ev", engine_events::kProjectorState).set("open", open);
    if (fullscreen) ev.set("fullscreen", *fullscreen);
    events.emit(ev);
}

// A window manager that follows EWMH names a window of its own on the root,
// which names itself again.
bool windowManagerRuns(Display* d) {
    Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    auto readWindow = [&](Window w, Window* out) {
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        bool ok = XGetWindowProperty(d, w, check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after, &data) ==
                      Success &&
                  data && n == 1 && format == 32;
        if (ok) *out = static_cast<Window>(reinterpret_cast<unsigned long*>(data)[0]);
        if (data) XFree(data);
        return ok;
    };
    Window wm = 0, self = 0;
    if (!readWindow(DefaultRootWindow(d), &wm)) return false;
    bool alive = readWindow(wm, &self) && self == wm;
    takeX11Errors(d);  // a stale id names no window: BadWindow, taken here
    return alive;
}

// _NET_WORKAREA of the current desktop, when a window manager publishes it.
bool readWorkArea(Display* d, ScreenRect* out) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    long desktop = 0;
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CURRENT_DESKTOP", False), 0, 1, False,
                           XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
        data && n == 1 && format == 32)
        desktop = reinterpret_cast<long*>(data)[0];
    if (data) XFree(data);
    data = nullptr;
    bool ok = false;
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WORKAREA", False), 0, 1024, False,
                           XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
        data && format == 32 && n >= 4) {
        const long* v = reinterpret_cast<long*>(data);
        unsigned long at = desktop >= 0 && static_cast<unsigned long>(desktop) * 4 + 4 <= n
                               ? static_cast<unsigned long>(desktop) * 4
                               : 0;
        // Another program's numbers: kept within what X coordinates can be.
        auto coord = [](long c) { return static_cast<int>(std::clamp(c, -32768L, 32767L)); };
        auto size = [](long c) { return static_cast<int>(std::clamp(c, 0L, 32767L)); };
        *out = ScreenRect{coord(v[at]), coord(v[at + 1]), size(v[at + 2]), size(v[at + 3])};
        ok = out->w > 0 && out->h > 0;
    }
    if (data) XFree(data);
    return ok;
}

}  // namespace

ProjectorGeometry projectorGeometry(bool fullscreen, int monitor, const std::vector<ScreenRect>& monitors,
                                    const ScreenRect& workArea, int canvasW, int canvasH) {
    ProjectorGeometry g;
    if (fullscreen && !monitors.empty()) {
        const ScreenRect& m = monitors[std::clamp(monitor, 0, static_cast<int>(monitors.size()) - 1)];
        g = ProjectorGeometry{m.x, m.y, m.w, m.h, true};
        return g;
    }
    double cw = std::max(canvasW, 1), ch = std::max(canvasH, 1);
    double scale = std::min({0.8 * workArea.h / ch, 0.8 * workArea.w / cw, 1.0});
    g.w = std::max(static_cast<int>(cw * scale), 1);
    g.h = std::max(static_cast<int>(ch * scale), 1);
    g.x = workArea.x + 60;
    g.y = workArea.y + 60;
    return g;
}

Projector::Projector(EventSink& events) : events_(events) {}

Projector::~Projector() { close(); }

bool Projector::open(bool fullscreen, int monitor, int canvasW, int canvasH) {
    if (open_.load()) close();
    if (thread_) {
        // An earlier window that closed by itself (Escape, its close box).
        thread_->join();
        thread_.reset();
    }
    surface_.release();
    madeSurface_.discard();
    surfaceFailed_ = false;
    fullscreen_ = fullscreen;
    auto ready = std::make_shared<ReadyLatch>();
    thread_ = std::make_unique<WindowThread>("projector", [this](Display* d, XEvent& e) { onEvent(d, e); });
    thread_->start();
    thread_->post([this, ready, fullscreen, monitor, canvasW, canvasH](Display* d) {
        if (!d) {
            ready->signal(false);
            return;
        }
        createWindow(d, fullscreen, monitor, canvasW, canvasH, ready);
    });
    bool ok = false;
    // A window that comes after the wait is closed by its own thread,
    // unannounced: the UI was told that none opened.
    if (!ready->wait(5000, &ok) && ready->abandon(&ok)) {
        logLine("projector: no window after 5 s");
        ok = false;
    }
    return ok && open_.load();
}

void Projector::createWindow(Display* d, bool fullscreen, int monitor, int canvasW, int canvasH,
                             const std::shared_ptr<ReadyLatch>& ready) {
    std::vector<ScreenRect> monitors;
    ScreenRect primary{0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
    bool primaryFound = false;
    for (const MonitorInfo& m : listMonitors()) {
        monitors.push_back(ScreenRect{m.x, m.y, m.w, m.h});
        if (m.primary && !primaryFound) {
            primary = monitors.back();
            primaryFound = true;
        }
    }
    ScreenRect work = primary;
    if (!readWorkArea(d, &work)) work = primary;
    const ProjectorGeometry g = projectorGeometry(fullscreen, monitor, monitors, work, canvasW, canvasH);
    const bool wm = windowManagerRuns(d);

    takeX11Errors(d);  // only this window's requests are counted below
    SurfaceVisual visual;
    if (!chooseSurfaceVisual(d, &visual)) {
        ready->signal(false);
        thread_->quit();
        return;
    }
    XSetWindowAttributes a{};
    a.colormap = visual.colormap;
    a.border_pixel = 0;
    a.background_pixel = 0;  // black: the surface covers it from the first frame
    a.event_mask = StructureNotifyMask | KeyPressMask | ExposureMask;
    // Without a window manager nothing would keep a full-screen window
    // above the others or off the frame rules: it places itself.
    a.override_redirect = g.fullscreen && !wm;
    Window root = DefaultRootWindow(d);
    Window w = XCreateWindow(d, root, g.x, g.y, static_cast<unsigned>(g.w), static_cast<unsigned>(g.h), 0,
                             visual.depth, InputOutput, visual.visual,
                             CWColormap | CWBorderPixel | CWBackPixel | CWEventMask | CWOverrideRedirect, &a);
    setWindowIdentity(d, w, kTitle, "MivoraStudioProjector", true);
    Atom wmDelete = XInternAtom(d, "WM_DELETE_WINDOW", False);
    wmDelete_ = wmDelete;
    XSetWMProtocols(d, w, &wmDelete, 1);
    XSizeHints hints{};
    hints.flags = USPosition | USSize | PWinGravity;
    hints.x = g.x;
    hints.y = g.y;
    hints.width = g.w;
    hints.height = g.h;
    hints.win_gravity = NorthWestGravity;  // the position is the frame's outer corner
    XSetWMNormalHints(d, w, &hints);
    if (g.fullscreen && wm) {
        Atom states[2] = {XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False),
                          XInternAtom(d, "_NET_WM_STATE_ABOVE", False)};
        XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(states), 2);
    }
    // A dark title bar where the window manager honours the theme variant.
    static const char kDark[] = "dark";
    XChangeProperty(d, w, XInternAtom(d, "_GTK_THEME_VARIANT", False), XInternAtom(d, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(kDark), 4);
    if (takeX11Errors(d) > 0) {
        logLine("projector: the window cannot be made");
        XDestroyWindow(d, w);
        XSync(d, False);
        ready->signal(false);
        thread_->quit();
        return;
    }
    // The surface is made while the window surely exists (see
    // window_surface.h); without one the window shows black.
    std::string reason;
    if (!madeSurface_.make(w, &reason)) logLine("projector: no window surface: %s", reason.c_str());
    XMapRaised(d, w);
    XSync(d, False);
    takeFocus_ = !wm;
    width_.store(g.w);
    height_.store(g.h);
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        window_.store(w);
        open_.store(true);
    }
    logLine("projector: %s %dx%d at %d,%d", g.fullscreen ? "full screen" : "window", g.w, g.h, g.x, g.y);
    if (ready->signal(true)) return;
    // Nobody waits any more: the window goes as quietly as it came (the
    // render thread drops a surface it took when it sees it closed).
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        open_.store(false);
        window_.store(0);
    }
    madeSurface_.discard();
    XDestroyWindow(d, w);
    XSync(d, False);
    thread_->quit();
}

void Projector::onEvent(Display* d, XEvent& e) {
    const Window w = window_.load();
    if (w == 0 || e.xany.window != w) return;
    switch (e.type) {
    case ConfigureNotify:
        width_.store(e.xconfigure.width);
        height_.store(e.xconfigure.height);
        break;
    case MapNotify:
        // The window comes up in front; with no window manager to hand it
        // the keyboard, it takes it itself, so Escape reaches it.
        if (takeFocus_) XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
        break;
    case KeyPress:
        if (XLookupKeysym(&e.xkey, 0) == XK_Escape) XDestroyWindow(d, w);
        break;
    case ClientMessage:
        if (static_cast<Atom>(e.xclient.data.l[0]) == wmDelete_) XDestroyWindow(d, w);
        break;
    case DestroyNotify: {
        std::lock_guard<std::mutex> lock(stateMutex_);
        window_.store(0);
        open_.store(false);
        emitProjectorState(events_, false, nullptr);
        thread_->quit();
        break;
    }
    default:
        break;
    }
}

void Projector::reportOpened() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (open_.load()) emitProjectorState(events_, true, &fullscreen_);
}

void Projector::close() {
    // The surface goes before the window: nothing is drawn into a window
    // being destroyed.
    surface_.release();
    if (thread_) {
        thread_->post([this](Display* d) {
            Window w = window_.load();
            if (!d || !w) return;
            XDestroyWindow(d, w);
            // Its DestroyNotify ("open":false) is read before the
            // connection closes.
            XSync(d, False);
        });
        thread_->join();
        thread_.reset();
    }
    madeSurface_.discard();
}

void Projector::render(uint32_t canvasTexture, int canvasW, int canvasH) {
    const unsigned long window = window_.load();
    if (!open_.load() || window == 0) {
        surface_.release();
        return;
    }
    const int w = std::max(width_.load(), 1), h = std::max(height_.load(), 1);
    if (!surface_.begin(madeSurface_)) {
        // None could be made with the window (logged then): it stays black.
        if (!surfaceFailed_) logLine("projector: the window has no surface to draw on");
        surfaceFailed_ = true;
        return;
    }
    beginFramebufferPass(0, w, h);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    if (canvasW > 0 && canvasH > 0) {
        // Centred, so the rectangle is its own mirror image; the picture is
        // turned over for the window's bottom-up rows.
        const float k = std::min(static_cast<float>(h) / canvasH, static_cast<float>(w) / canvasW);
        const Rect dst{(w - canvasW * k) / 2, (h - canvasH * k) / 2, canvasW * k, canvasH * k};
        const TexRect upsideDown{0, 1, 1, -1};
        drawQuad(canvasTexture, dst, static_cast<float>(w), static_cast<float>(h), kDrawOpaque, 1.0f, nullptr,
                 &upsideDown);
    }
    surface_.present();
}
