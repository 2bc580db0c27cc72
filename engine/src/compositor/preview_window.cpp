#include "compositor/preview_window.h"

#include "libs/common/log.h"

#include <algorithm>
// Last: Xlib's macros.
#include "compositor/window_x11.h"
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>

namespace {

constexpr const char* kTitle = "Mivora Studio — المعاينة";

unsigned cursorShape(PreviewCursor c) {
    switch (c) {
    case PreviewCursor::Move: return XC_fleur;
    case PreviewCursor::SizeNwSe: return XC_bottom_right_corner;
    case PreviewCursor::SizeNeSw: return XC_bottom_left_corner;
    case PreviewCursor::SizeNs: return XC_sb_v_double_arrow;
    case PreviewCursor::SizeWe: return XC_sb_h_double_arrow;
    case PreviewCursor::Arrow: break;
    }
    return XC_left_ptr;
}

// The X protocol carries positions as 16-bit and sizes as 16-bit unsigned
// numbers: anything larger would arrive cut to its low bits.
int clamp16(int v) { return std::clamp(v, -32768, 32767); }

}  // namespace

PreviewWindow::PreviewWindow(PointerHandler onPointer, int waitMs)
    : onPointer_(std::move(onPointer)),
      waitMs_(waitMs),
      thread_("preview", [this](Display* d, XEvent& e) { onEvent(d, e); }) {}

PreviewWindow::~PreviewWindow() { shutDown(); }

bool PreviewWindow::start(unsigned long parent) {
    if (exists()) return true;
    thread_.start();
    // One creation at a time: an attempt still under way (its thread came up
    // late) is waited for again rather than doubled.
    if (!pending_ || pending_->signalled()) {
        auto ready = std::make_shared<ReadyLatch>();
        if (!thread_.post([this, parent, ready](Display* d) { create(d, parent, ready); })) return false;
        pending_ = ready;
    }
    bool ok = false;
    if (!pending_->wait(waitMs_, &ok)) {
        logLine("preview: no window after %d ms", waitMs_);
        return false;
    }
    return ok && exists();
}

void PreviewWindow::create(Display* d, unsigned long parent, const std::shared_ptr<ReadyLatch>& ready) {
    if (!d) {
        ready->signal(false);
        return;
    }
    if (window_.load()) {
        ready->signal(true);
        return;
    }
    // Errors of earlier requests (bounds sent to a window that went away
    // with its parent) are not this creation's.
    takeX11Errors(d);
    SurfaceVisual visual;
    if (!chooseSurfaceVisual(d, &visual)) {
        ready->signal(false);
        return;
    }
    XSetWindowAttributes a{};
    a.colormap = visual.colormap;
    a.border_pixel = 0;
    a.background_pixmap = None;  // nothing erased: the render thread draws every pixel
    a.event_mask = StructureNotifyMask | PointerMotionMask | ButtonPressMask | ButtonReleaseMask;
    const unsigned long mask = CWColormap | CWBorderPixel | CWBackPixmap | CWEventMask;
    const bool topLevel = parent == 0;
    // Made on the root first, where only this thread can destroy it, so its
    // surface is made while it surely exists (see window_surface.h); a
    // child then moves into its parent.
    const int w0 = topLevel ? 960 : 16, h0 = topLevel ? 580 : 16;
    Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(w0), static_cast<unsigned>(h0),
                             0, visual.depth, InputOutput, visual.visual, mask, &a);
    // Never the keyboard: clicks in the preview leave the focus where it
    // was (the shell), and keys never come here. No window manager hands a
    // child the keyboard; the hint says so to whoever embeds it.
    if (topLevel) {
        setWindowIdentity(d, w, kTitle, "MivoraStudioPreview", false);
        Atom wmDelete = XInternAtom(d, "WM_DELETE_WINDOW", False);
        wmDelete_ = wmDelete;
        XSetWMProtocols(d, w, &wmDelete, 1);
    } else {
        XWMHints hints{};
        hints.flags = InputHint;
        hints.input = False;
        XSetWMHints(d, w, &hints);
    }
    auto fail = [&](const char* what) {
        logLine("preview: the window cannot be made (%s, parent 0x%lx)", what, parent);
        madeSurface_.discard();
        XDestroyWindow(d, w);
        takeX11Errors(d);
        ready->signal(false);
    };
    if (takeX11Errors(d) > 0) return fail("X error");
    std::string reason;
    if (!madeSurface_.make(w, &reason)) {
        // Drawn into never: every present says "preview swapchain failed".
        logLine("preview: %s", reason.c_str());
    }
    if (topLevel) {
        XMapWindow(d, w);
    } else {
        // Shown only through setVisible, at the bounds the UI gives. A parent
        // that does not exist fails here (BadWindow).
        XReparentWindow(d, w, parent, 0, 0);
        if (takeX11Errors(d) > 0) return fail("no such parent");
    }
    parent_ = parent;
    topLevel_ = topLevel;
    cursor_ = PreviewCursor::Arrow;
    width_.store(w0);
    height_.store(h0);
    window_.store(w);
    logLine("preview: window 0x%lx (%s)", w, topLevel ? "top-level" : "child");
    ready->signal(true);
}

void PreviewWindow::setBounds(int x, int y, int w, int h) {
    x = clamp16(x);
    y = clamp16(y);
    w = std::clamp(w, 1, 32767);
    h = std::clamp(h, 1, 32767);
    thread_.post([this, x, y, w, h](Display* d) {
        const Window win = window_.load();
        if (!d || !win) return;
        XWindowChanges c{};
        c.x = x;
        c.y = y;
        c.width = w;
        c.height = h;
        c.stack_mode = Above;
        XConfigureWindow(d, win, CWX | CWY | CWWidth | CWHeight | CWStackMode, &c);
    });
}

void PreviewWindow::setVisible(bool visible) {
    thread_.post([this, visible](Display* d) {
        const Window win = window_.load();
        if (!d || !win) return;
        if (visible)
            XMapWindow(d, win);
        else
            XUnmapWindow(d, win);
    });
}

bool PreviewWindow::makeCurrent(int* width, int* height) {
    const unsigned long win = window_.load();
    if (win != surfaceWindow_) {
        // The window went away (with its parent) or a new one came: its
        // surface goes with it, harmlessly even when the window is gone.
        surface_.release();
        surfaceWindow_ = win;
    }
    if (!win) return false;
    *width = std::max(width_.load(), 1);
    *height = std::max(height_.load(), 1);
    if (!surface_.begin(madeSurface_)) {
        logLine("preview swapchain failed");
        return false;
    }
    return true;
}

void PreviewWindow::present() { surface_.present(); }

void PreviewWindow::shutDown() {
    surface_.release();
    surfaceWindow_ = 0;
    thread_.post([this](Display* d) {
        const Window win = window_.exchange(0);
        if (d && win) XDestroyWindow(d, win);
    });
    thread_.join();
}

void PreviewWindow::pointer(Display* d, const PreviewPointerEvent& ev) {
    const PreviewCursor c = onPointer_ ? onPointer_(ev) : PreviewCursor::Arrow;
    const Window win = window_.load();
    if (c == cursor_ || !win) return;
    cursor_ = c;
    unsigned long& x = cursors_[static_cast<size_t>(c)];
    if (!x) x = XCreateFontCursor(d, cursorShape(c));
    XDefineCursor(d, win, x);
}

void PreviewWindow::onEvent(Display* d, XEvent& e) {
    const Window win = window_.load();
    if (!win || e.xany.window != win) return;
    auto event = [](PreviewPointerEvent::Kind kind, int x, int y, unsigned state) {
        PreviewPointerEvent ev;
        ev.kind = kind;
        ev.x = x;
        ev.y = y;
        ev.shift = (state & ShiftMask) != 0;
        ev.alt = (state & Mod1Mask) != 0;  // Alt is the first modifier on every usual keymap
        return ev;
    };
    switch (e.type) {
    case ConfigureNotify:
        width_.store(e.xconfigure.width);
        height_.store(e.xconfigure.height);
        break;
    case MotionNotify: {
        // Only the newest position matters to a drag: motions queued right
        // behind this one are folded into it, never across a button event.
        XEvent next;
        while (XEventsQueued(d, QueuedAlready) > 0) {
            XPeekEvent(d, &next);
            if (next.type != MotionNotify || next.xany.window != win) break;
            XNextEvent(d, &e);
        }
        pointer(d, event(PreviewPointerEvent::Kind::Move, e.xmotion.x, e.xmotion.y, e.xmotion.state));
        break;
    }
    case ButtonPress:
        if (e.xbutton.button != Button1) break;
        // The drag follows the pointer outside the window until the release.
        grabbed_ = XGrabPointer(d, win, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                                GrabModeAsync, GrabModeAsync, None, None, e.xbutton.time) == GrabSuccess;
        pointer(d, event(PreviewPointerEvent::Kind::LeftDown, e.xbutton.x, e.xbutton.y, e.xbutton.state));
        break;
    case ButtonRelease:
        if (e.xbutton.button == Button1) {
            if (grabbed_) XUngrabPointer(d, e.xbutton.time);
            grabbed_ = false;
            pointer(d, event(PreviewPointerEvent::Kind::LeftUp, e.xbutton.x, e.xbutton.y, e.xbutton.state));
        } else if (e.xbutton.button == Button3) {
            PreviewPointerEvent ev =
                event(PreviewPointerEvent::Kind::RightUp, e.xbutton.x, e.xbutton.y, e.xbutton.state);
            // The context menu opens in the parent's client area (the
            // screen's for a top-level preview).
            Window child = 0;
            XTranslateCoordinates(d, win, parent_ ? parent_ : DefaultRootWindow(d), e.xbutton.x, e.xbutton.y,
                                  &ev.parentX, &ev.parentY, &child);
            pointer(d, ev);
        }
        break;
    case ClientMessage:
        // A top-level preview is iconified instead of closed; a child never
        // closes. The window lives as long as the engine.
        if (static_cast<Atom>(e.xclient.data.l[0]) == wmDelete_ && topLevel_)
            XIconifyWindow(d, win, DefaultScreen(d));
        break;
    case DestroyNotify:
        // Destroyed with its parent: nothing to draw on any more. A surface
        // not yet taken goes now; the render thread drops the one it holds.
        logLine("preview: the window went away with its parent");
        window_.store(0);
        madeSurface_.discard();
        break;
    default:
        break;
    }
}
