/*
 * Turns one X window into BGRA frames, with all state of a capture held in a single Impl. open()
 * picks the window, redirects it and subscribes to its events; changed() drains those events into
 * flags and sizes; grab() acts on the flags, copying the off-screen pixmap through shared memory
 * into the caller's frame. grab() reads no events itself, so a resize or a new map reaches it only
 * through an earlier changed(). Most X requests report failure later, which is why the error count
 * is taken after a group of requests rather than after each one.
 */
#include "libs/x11/window_capture.h"

#include "libs/common/log.h"
#include "libs/x11/x11_connection.h"

#include <cstring>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

// The destructor's body runs before the members are destroyed, so the connection in `x` is still
// there when the pixmap and the segment are given back. `w` and `h` follow the window's events,
// while `image` keeps its old size until the next grab().
struct WindowGrabber::Impl {
    std::unique_ptr<X11Connection> x;
    Window client = 0;  // the inventory's window: its properties tell minimised
    Window target = 0;  // what is captured: the client, or its frame
    bool cursor = false;
    bool fixes = false;
    int damageEvent = 0, fixesEvent = 0;
    Damage damage = 0;
    Pixmap pixmap = 0;     // the window's off-screen picture, named again after a resize or a map
    bool rename = true;
    bool dirty = true;     // a change not captured yet (the first picture too)
    bool mapped = false;
    bool iconic = false;
    bool isGone = false;
    bool lost = false;     // the connection to the server broke (Xlib's exit handler)
    bool sizeLogged = false;
    int w = 0, h = 0;
    Visual* visual = nullptr;
    int depth = 0;
    Atom wmState = 0, netWmState = 0, hidden = 0;
    int pointerX = -1, pointerY = -1;
    XImage* image = nullptr;
    XShmSegmentInfo shm{};
    bool attached = false;

    Display* display() const { return x ? x->display() : nullptr; }

    // May be called in any state, also twice or after a makeImage() that stopped halfway: each
    // step checks whether its part exists, and the fields are reset at the end.
    void freeImage() {
        Display* d = display();
        if (attached && d) {
            XShmDetach(d, &shm);
            // Xlib buffers requests, so the detach is sent and waited for here, before this side
            // unmaps the memory.
            XSync(d, False);
        }
        attached = false;
        if (image) {
            image->data = nullptr;  // the segment is not Xlib's to free
            XDestroyImage(image);
            image = nullptr;
        }
        // shmat reports failure as address -1, not null, so both values mean that nothing is
        // mapped.
        if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
        shm = XShmSegmentInfo{};
    }

    // Builds the image for the present w, h, visual and depth, after releasing the former one. The
    // image comes first without memory, because the segment's size depends on the row length Xlib
    // chooses.
    bool makeImage(std::string* reason) {
        freeImage();
        Display* d = display();
        image = XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm,
                                static_cast<unsigned>(w), static_cast<unsigned>(h));
        if (!image) {
            *reason = "the shared image cannot be made";
            return false;
        }
        // grab() reads each pixel as one 32-bit word and w of them per row, so any other layout is
        // refused here.
        if (image->bits_per_pixel != 32 || image->bytes_per_line < w * 4) {
            *reason = "unsupported window format of " + std::to_string(image->bits_per_pixel) + " bits per pixel";
            return false;
        }
        // Sized by the row length, not by w: 1920x1080 with rows of 7680 bytes takes 8,294,400
        // bytes. Mode 0600 limits the segment to this user.
        shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
        if (shm.shmid < 0) {
            *reason = std::string("shmget failed: ") + strerror(errno);
            return false;
        }
        shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
        if (shm.shmaddr == reinterpret_cast<char*>(-1)) {
            // Nobody has attached the segment yet, so the removal frees it immediately. The image
            // must not keep -1 as its data pointer.
            shmctl(shm.shmid, IPC_RMID, nullptr);
            image->data = nullptr;
            *reason = std::string("shmat failed: ") + strerror(errno);
            return false;
        }
        // The server writes the pictures into the segment, so it needs more than read access.
        shm.readOnly = False;
        XShmAttach(d, &shm);
        attached = true;
        // Marked for removal at once: the segment goes when both sides
        // detach, even if this process dies.
        int errors = x->takeErrors();
        shmctl(shm.shmid, IPC_RMID, nullptr);
        if (errors > 0) {
            // The server never took the segment, so freeImage() must not ask it to detach.
            attached = false;
            *reason = "the X server cannot attach the shared memory";
            return false;
        }
        return true;
    }

    // ICCCM's WM_STATE Iconic, or EWMH's hidden state: what a window
    // manager sets on a minimised window.
    void readMinimized() {
        Display* d = display();
        bool now = false;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // Xlib hands over format 32 items as longs, 8 bytes each on 64-bit Linux, hence the
        // unsigned long casts. A missing property still returns Success but with format 0, so it
        // leaves the window counted as not minimised.
        if (XGetWindowProperty(d, client, wmState, 0, 2, False, AnyPropertyType, &type, &format, &count, &after,
                               &data) == Success &&
            data && format == 32 && count >= 1)
            now = reinterpret_cast<const unsigned long*>(data)[0] == IconicState;
        if (data) XFree(data);
        // Reset so that a second request that fails without setting the pointer cannot lead to
        // freeing the first result twice.
        data = nullptr;
        if (XGetWindowProperty(d, client, netWmState, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) ==
                Success &&
            data && format == 32)
            for (unsigned long i = 0; i < count; ++i) now = now || reinterpret_cast<const unsigned long*>(data)[i] == hidden;
        if (data) XFree(data);
        iconic = now;
    }

    // Whether the window still exists (after an error on it).
    bool exists() {
        Display* d = display();
        XWindowAttributes attr{};
        bool ok = XGetWindowAttributes(d, target, &attr) != 0;
        // Takes away the error this probe causes on a missing window, which would otherwise count
        // against the next group of requests.
        x->takeErrors();
        return ok;
    }

    ~Impl() {
        Display* d = display();
        if (d && pixmap) XFreePixmap(d, pixmap);
        freeImage();
    }
};

WindowGrabber::WindowGrabber() : impl_(std::make_unique<Impl>()) {}
WindowGrabber::~WindowGrabber() = default;

bool WindowGrabber::open(unsigned long window, bool cursor, bool clientArea, std::string* reason) {
    // A new Impl drops whatever an earlier open() left. It lives on the heap, so the address given
    // to the exit handler below stays valid while this capture exists.
    impl_ = std::make_unique<Impl>();
    Impl& m = *impl_;
    m.cursor = cursor;
    m.client = m.target = static_cast<Window>(window);
    bool shm = false, composite = false, damage = false;
    int errorBase = 0;
    // The extensions are first used in the connection's set-up (see
    // X11Connection).
    m.x = std::make_unique<X11Connection>(false, nullptr, [&](Display* d) {
        int major = 0, minor = 2, eventBase = 0;
        shm = XShmQueryExtension(d);
        // Naming a window's pixmap needs Composite 0.2.
        composite = XCompositeQueryExtension(d, &eventBase, &errorBase) && XCompositeQueryVersion(d, &major, &minor) &&
                    (major > 0 || minor >= 2);
        damage = XDamageQueryExtension(d, &m.damageEvent, &errorBase);
        // XFixes is optional: without it the capture still opens, and the pointer is neither
        // watched nor drawn.
        m.fixes = XFixesQueryExtension(d, &m.fixesEvent, &errorBase);
    });
    Display* d = m.display();
    if (!d) {
        *reason = "no X display";
        return false;
    }
    // Xlib's default exit handler ends the whole process when the connection breaks; this one only
    // sets a flag that changed() and grab() test.
    XSetIOErrorExitHandler(d, [](Display*, void* impl) { static_cast<Impl*>(impl)->lost = true; }, &m);
    if (!shm || !composite || !damage) {
        *reason = std::string("the X server lacks ") + (!shm ? "MIT-SHM" : !composite ? "Composite 0.2" : "DAMAGE");
        return false;
    }
    m.wmState = XInternAtom(d, "WM_STATE", False);
    m.netWmState = XInternAtom(d, "_NET_WM_STATE", False);
    m.hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
    Window root = DefaultRootWindow(d);
    if (!clientArea) {
        // The window manager's frame: the client's ancestor just below the root.
        for (Window w = m.client;;) {
            Window rootReturn = 0, parent = 0, *children = nullptr;
            unsigned n = 0;
            // A failed query leaves the client as the target; the attribute check after the loop
            // then reports a window that is gone.
            if (!XQueryTree(d, w, &rootReturn, &parent, &children, &n)) break;
            if (children) XFree(children);
            // With client A inside frame B below the root, the first pass moves up to B and the
            // second finds the root as parent, so B is the target. A client directly below the
            // root is its own target. Parent 0 means the walk began at the root itself.
            if (parent == root || parent == 0) {
                m.target = w;
                break;
            }
            w = parent;
        }
    }
    XWindowAttributes attr{};
    if (!XGetWindowAttributes(d, m.target, &attr) || m.x->takeErrors() > 0) {
        m.isGone = true;
        *reason = "the window does not exist";
        return false;
    }
    m.w = attr.width;
    m.h = attr.height;
    m.visual = attr.visual;
    m.depth = attr.depth;
    m.mapped = attr.map_state == IsViewable;
    XSelectInput(d, m.client, StructureNotifyMask | PropertyChangeMask);
    // A later XSelectInput replaces this connection's mask on the same window, so doing this when
    // both are one window would lose the property events that tell minimising.
    if (m.target != m.client) XSelectInput(d, m.target, StructureNotifyMask);
    // Automatic redirection: the server still shows the window on the
    // screen, and keeps its picture off screen where this capture reads it.
    XCompositeRedirectWindow(d, m.target, CompositeRedirectAutomatic);
    // NonEmpty sends one event when damage starts to gather and no more until it is subtracted, so
    // heavy drawing does not flood the queue. grab() has to subtract it or no further event comes.
    m.damage = XDamageCreate(d, m.target, XDamageReportNonEmpty);
    if (m.fixes && cursor) XFixesSelectCursorInput(d, root, XFixesDisplayCursorNotifyMask);
    m.readMinimized();
    if (m.x->takeErrors() > 0) {
        // Tells a window that closed during the set-up from one the server refuses to capture;
        // startWindowCapture() treats the two differently.
        m.isGone = !m.exists();
        *reason = m.isGone ? "the window does not exist" : "the window cannot be captured";
        return false;
    }
    return true;
}

// Never clears `dirty`; grab() does. A change seen while the window is unmapped or too large
// therefore waits and yields a picture once one can be taken.
bool WindowGrabber::changed() {
    Impl& m = *impl_;
    Display* d = m.display();
    if (!d || m.lost || m.isGone) return false;
    bool shapeChanged = false;
    while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        // Extension events are numbered from a base the server assigns at run time, so they cannot
        // be constant switch cases.
        if (e.type == m.damageEvent + XDamageNotify) {
            m.dirty = true;
        } else if (m.fixesEvent && e.type == m.fixesEvent + XFixesCursorNotify) {
            shapeChanged = true;
        } else if (e.type == ConfigureNotify && e.xconfigure.window == m.target) {
            // Plain moves send ConfigureNotify too, and leave the picture as it is. A new size
            // gives the window a new pixmap, so the old name must be replaced.
            if (e.xconfigure.width != m.w || e.xconfigure.height != m.h) {
                m.w = e.xconfigure.width;
                m.h = e.xconfigure.height;
                m.rename = true;
                m.dirty = true;
                m.sizeLogged = false;
            }
        } else if (e.type == DestroyNotify && (e.xdestroywindow.window == m.target || e.xdestroywindow.window == m.client)) {
            m.isGone = true;
        } else if (e.type == UnmapNotify && e.xunmap.window == m.target) {
            m.mapped = false;
        } else if (e.type == MapNotify && e.xmap.window == m.target) {
            m.mapped = true;
            m.rename = true;
            m.dirty = true;
        } else if (e.type == PropertyNotify && e.xproperty.window == m.client &&
                   (e.xproperty.atom == m.wmState || e.xproperty.atom == m.netWmState)) {
            m.readMinimized();
        }
    }
    if (m.isGone || !m.mapped) return false;
    // 8192x100 still passes, 8193x100 does not. The log line appears once per size, as a resize
    // clears `sizeLogged`.
    if (m.w <= 0 || m.h <= 0 || m.w > kMaxWindowSide || m.h > kMaxWindowSide) {
        if (!m.sizeLogged)
            logLine("capture: window 0x%lx is %dx%d, no picture until it is at most %d a side", m.target, m.w, m.h,
                    kMaxWindowSide);
        m.sizeLogged = true;
        return false;
    }
    // Skipped when a picture is due anyway, which saves a round trip to the server.
    if (m.cursor && m.fixes && !m.dirty) {
        Window root = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        if (XQueryPointer(d, m.target, &root, &child, &x, &y, &wx, &wy, &mask)) {
            const bool moved = x != m.pointerX || y != m.pointerY;
            constexpr int kReach = 64;  // how far a pointer's picture reaches from its spot
            // For a window 800 wide, px from -63 to 863 counts as near. The former spot is tested
            // as well as the new one, since a pointer that left must vanish from the picture.
            auto near = [&](int px, int py) { return px > -kReach && px < m.w + kReach && py > -kReach && py < m.h + kReach; };
            if ((moved || shapeChanged) && (near(wx, wy) || near(m.pointerX, m.pointerY))) m.dirty = true;
            m.pointerX = wx;
            m.pointerY = wy;
        }
    }
    return m.dirty;
}

bool WindowGrabber::grab(BgraFrame& frame, std::string* reason) {
    Impl& m = *impl_;
    Display* d = m.display();
    if (!d) {
        *reason = "not open";
        return false;
    }
    if (m.rename) {
        if (m.pixmap) XFreePixmap(d, m.pixmap);
        // Returns an id at once; if the window is not viewable, the error surfaces only in the
        // check after the read.
        m.pixmap = XCompositeNameWindowPixmap(d, m.target);
        m.rename = false;
    }
    // The segment is reused from picture to picture and rebuilt only when the size differs.
    if (!m.image || m.image->width != m.w || m.image->height != m.h) {
        if (!m.makeImage(reason)) {
            if (!m.exists()) m.isGone = true;
            return false;
        }
    }
    // Damage from here on is the next picture's.
    XDamageSubtract(d, m.damage, None, None);
    // Cleared before the read: drawing that falls in between costs one extra picture, while
    // clearing afterwards could lose it.
    m.dirty = false;
    // Waits for the server's reply, so the segment holds the complete picture when this returns.
    XShmGetImage(d, m.pixmap, m.image, 0, 0, AllPlanes);
    if (m.lost) {
        *reason = "the connection to the X server was lost";
        return false;
    }
    if (m.x->takeErrors() > 0) {
        // The window vanished or was unmapped between its events and this
        // read (BadWindow, BadDrawable, BadMatch): it counts as closed; its
        // source looks for it again.
        *reason = "the window cannot be read (X error " + std::to_string(m.x->lastErrorCode()) + ")";
        m.isGone = true;
        return false;
    }
    frame.width = m.w;
    frame.height = m.h;
    frame.pixels.resize(static_cast<size_t>(frame.width) * frame.height * 4);
    // Opaque whatever the window's depth: a 32-bit window's alpha is not
    // what the screen shows.
    for (int y = 0; y < frame.height; ++y) {
        // Source rows may carry padding and step by bytes_per_line; the frame's rows are packed at
        // width * 4.
        const uint32_t* src = reinterpret_cast<const uint32_t*>(m.image->data + static_cast<size_t>(y) * m.image->bytes_per_line);
        uint32_t* dst = reinterpret_cast<uint32_t*>(frame.pixels.data() + static_cast<size_t>(y) * frame.width * 4);
        // For example 0x00336699 becomes 0xFF336699.
        for (int x = 0; x < frame.width; ++x) dst[x] = src[x] | 0xFF000000u;
    }
    if (m.cursor && m.fixes) {
        Window child = 0;
        int ox = 0, oy = 0;
        // Finds the frame's top left corner on the root: a target at 100,50 gives ox 100 and oy
        // 50.
        if (XTranslateCoordinates(d, m.target, DefaultRootWindow(d), 0, 0, &ox, &oy, &child))
            drawPointer(d, ox, oy, frame, nullptr, nullptr);
        if (m.lost || m.x->takeErrors() > 0) {
            *reason = "the pointer cannot be read";
            // Unlike a failed window read, an error here may concern the pointer alone, so the
            // window counts as gone only if it really is.
            m.isGone = !m.exists();
            return false;
        }
    }
    return true;
}

// Both getters return what was last recorded without asking the server, so their answers are as
// fresh as the latest changed() or grab().
bool WindowGrabber::gone() const { return impl_->isGone; }
bool WindowGrabber::minimized() const { return impl_->iconic; }

// The lambda copies its arguments because it runs on the capture's thread, where the grabber opens
// its own connection.
std::unique_ptr<ScreenCapture> startWindowCapture(unsigned long window, bool cursor, bool clientArea, int canvasFps) {
    char name[48];
    snprintf(name, sizeof name, "window 0x%lx", window);
    return startCaptureThread(
        name,
        [window, cursor, clientArea](std::string* reason) -> std::unique_ptr<ScreenGrabber> {
            auto grabber = std::make_unique<WindowGrabber>();
            if (!grabber->open(window, cursor, clientArea, reason)) {
                // A window that is gone already still ends as closed.
                if (grabber->gone()) return grabber;
                // Null with the reason filled in: the window may still exist, but it cannot be
                // captured.
                return nullptr;
            }
            logLine("capture: window 0x%lx started", window);
            return grabber;
        },
        canvasFps);
}
