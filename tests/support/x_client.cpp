/*
 * Carries out a test's looks and actions as Xlib calls on the one connection in display_, which
 * has to be open (see ok()) before the other methods are used. Methods that change something end
 * in XSync, directly or through another method, so the server has processed the request when they
 * return, though the program owning the window may not have reacted yet. Queries copy Xlib's
 * answer into plain structs, strings and vectors and free its memory. Window searches share one
 * path: waitForClassWindow polls, collect walks the tree, and a predicate picks among the matches.
 */
#include "support/x_client.h"

#include <chrono>
#include <functional>
#include <cstring>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

// Xlib's default handler ends the process on a protocol error, such as a query on a window that
// has just been destroyed. With this one the failing call simply returns its failure value, which
// the callers test.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

// Walks the tree depth first and appends a match before its descendants. XQueryTree lists siblings
// from bottom to top of the stacking order, so later entries of `out` lie higher among their
// siblings.
void collect(Display* d, Window w, const std::string& cls, std::vector<Window>* out) {
    XClassHint hint{};
    // The class hint's two strings belong to the caller and are freed one by one, whether or not
    // the class matched.
    if (XGetClassHint(d, w, &hint)) {
        if (hint.res_class && cls == hint.res_class) out->push_back(w);
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
    for (unsigned i = 0; i < n; ++i) collect(d, children[i], cls, out);
    if (children) XFree(children);
}

}  // namespace

XClient::XClient(const std::string& display) {
    display_ = XOpenDisplay(display.c_str());
    // Windows of the engine come and go while the test looks at them.
    XSetErrorHandler(ignoreErrors);
}

XClient::~XClient() {
    if (display_) XCloseDisplay(dpy(display_));
}

void XClient::setMonitors(const std::vector<Box>& monitors) {
    Display* d = dpy(display_);
    Window root = DefaultRootWindow(d);
    XRRScreenResources* res = XRRGetScreenResources(d, root);
    for (size_t i = 0; i < monitors.size(); ++i) {
        // The first monitor takes the server's only output, which replaces
        // the automatic monitor of that output.
        XRRMonitorInfo* m = XRRAllocateMonitor(d, i == 0 && res && res->noutput > 0 ? 1 : 0);
        if (i == 0 && res && res->noutput > 0) m->outputs[0] = res->outputs[0];
        // Names count from 1: index 0 becomes "M1".
        m->name = XInternAtom(d, ("M" + std::to_string(i + 1)).c_str(), False);
        m->x = monitors[i].x, m->y = monitors[i].y, m->width = monitors[i].w, m->height = monitors[i].h;
        // The physical size in millimetres is taken as a quarter of the pixels: 1280 pixels give
        // 320 mm, about 102 dpi.
        m->mwidth = monitors[i].w / 4, m->mheight = monitors[i].h / 4;
        XRRSetMonitor(d, root, m);
        XFree(m);
    }
    if (res) XRRFreeScreenResources(res);
    XSync(d, False);
}

void XClient::setWorkArea(const Box& area) {
    Display* d = dpy(display_);
    // Xlib takes format 32 property data as an array of C long, even where a long has 64 bits, so
    // the four ints are widened first.
    long v[4] = {area.x, area.y, area.w, area.h};
    XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WORKAREA", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(v), 4);
    XSync(d, False);
}

void XClient::announceWindowManager() {
    Display* d = dpy(display_);
    // The window is never mapped. It has to outlive this call because the property points to it,
    // and it goes away when the connection is closed.
    Window check = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    Atom prop = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    unsigned long id = check;
    XChangeProperty(d, check, prop, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&id), 1);
    // EWMH wants the property on the root and on the window it names, both holding that window's
    // id, so that a reader can tell a living window manager from a stale id.
    XChangeProperty(d, DefaultRootWindow(d), prop, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&id), 1);
    XSync(d, False);
}

std::vector<unsigned long> XClient::values(unsigned long window, const char* property) {
    Display* d = dpy(display_);
    std::vector<unsigned long> out;
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so at most the first 64 items are returned. A missing
    // property is still Success but has format 0, which the format test turns into an empty
    // result.
    if (XGetWindowProperty(d, window, XInternAtom(d, property, False), 0, 64, False, AnyPropertyType, &type, &format,
                           &n, &after, &data) == Success &&
        data && format == 32) {
        // Format 32 items arrive as longs, 8 bytes apart on a 64-bit system, so they must not be
        // read as uint32_t.
        const unsigned long* items = reinterpret_cast<const unsigned long*>(data);
        out.assign(items, items + n);
    }
    if (data) XFree(data);
    return out;
}

std::vector<std::string> XClient::atoms(unsigned long window, const char* property) {
    Display* d = dpy(display_);
    std::vector<std::string> out;
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // Asking for XA_ATOM makes the server return no items when the property has another type, so
    // the result is then empty, unlike in values().
    if (XGetWindowProperty(d, window, XInternAtom(d, property, False), 0, 64, False, XA_ATOM, &type, &format, &n,
                           &after, &data) == Success &&
        data && format == 32)
        for (unsigned long i = 0; i < n; ++i) {
            char* name = XGetAtomName(d, reinterpret_cast<Atom*>(data)[i]);
            if (name) {
                out.push_back(name);
                XFree(name);
            }
        }
    if (data) XFree(data);
    return out;
}

// The newest window of the class that `accept` takes, searched every 20 ms
// until the time is up (0 then). The server is grabbed while the tree is
// walked, so no window vanishes halfway.
static unsigned long waitForClassWindow(Display* d, const std::string& windowClass, int timeoutMs,
                                        const std::function<bool(Window)>& accept) {
    // A timeout of 0 gives up without a single look, since the loop tests the time first.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        std::vector<Window> found;
        XGrabServer(d);
        collect(d, DefaultRootWindow(d), windowClass, &found);
        XUngrabServer(d);
        // XUngrabServer is only queued by Xlib. Without this flush the server would stay grabbed
        // through the sleep below, and the program under test could not create the window being
        // waited for.
        XSync(d, False);
        // Goes backwards through collect's order, so the topmost sibling is offered first. The
        // grab is over by now, so `accept` has to cope with a window that has gone.
        for (auto it = found.rbegin(); it != found.rend(); ++it)
            if (accept(*it)) return *it;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

unsigned long XClient::waitForWindow(const std::string& windowClass, int timeoutMs) {
    return waitForClassWindow(dpy(display_), windowClass, timeoutMs, [](Window) { return true; });
}

bool XClient::exists(unsigned long window) {
    XWindowAttributes a;
    return XGetWindowAttributes(dpy(display_), window, &a) != 0;
}

bool XClient::geometry(unsigned long window, Geometry* out) {
    Display* d = dpy(display_);
    XWindowAttributes a;
    // A vanished window ends here with `out` untouched.
    if (!XGetWindowAttributes(d, window, &a)) return false;
    out->box = Box{a.x, a.y, a.width, a.height};
    // IsViewable means that the window and all its ancestors are mapped; a mapped window in an
    // unmapped parent does not count.
    out->viewable = a.map_state == IsViewable;
    out->overrideRedirect = a.override_redirect;
    Window child = 0;
    // Translates the window's own origin to the root. This differs from `box` once the window has
    // been put inside a frame: at (4, 24) in a frame at (100, 100), both without borders, it gives
    // (104, 124).
    XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &out->rootX, &out->rootY, &child);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, window, &root, &parent, &children, &n)) {
        out->parent = parent;
        if (children) XFree(children);
    }
    return true;
}

unsigned long XClient::waitForViewableWindow(const std::string& windowClass, int timeoutMs) {
    Display* d = dpy(display_);
    return waitForClassWindow(d, windowClass, timeoutMs, [d](Window w) {
        XWindowAttributes a;
        // The attributes call returns 0 for a window destroyed since the walk, which rejects it.
        return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
    });
}

unsigned long XClient::root() { return DefaultRootWindow(dpy(display_)); }

std::string XClient::title(unsigned long window) {
    Display* d = dpy(display_);
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string s;
    // 1024 units of 4 bytes read at most 4096 bytes of title. The property has format 8, so `n`
    // counts bytes, not characters.
    if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False, AnyPropertyType, &type,
                           &format, &n, &after, &data) == Success &&
        data)
        s.assign(reinterpret_cast<char*>(data), n);
    if (data) XFree(data);
    return s;
}

bool XClient::acceptsFocus(unsigned long window) {
    XWMHints* h = XGetWMHints(dpy(display_), window);
    if (!h) return true;
    // The input field means something only when InputHint is set; without the flag the window
    // counts as accepting focus.
    bool input = !(h->flags & InputHint) || h->input;
    XFree(h);
    return input;
}

unsigned long XClient::focus() {
    Window w = 0;
    int revert = 0;
    // The answer need not be a window: it can also be None (0) or PointerRoot (1).
    XGetInputFocus(dpy(display_), &w, &revert);
    return w;
}

XClient::Image XClient::capture(unsigned long window) {
    Display* d = dpy(display_);
    Image img;
    XWindowAttributes a;
    // XGetImage fails on a window that is not viewable, so the empty image is returned without
    // asking. It also fails, giving null, when part of the window lies off the screen.
    if (!XGetWindowAttributes(d, window, &a) || a.map_state != IsViewable) return img;
    XImage* x = XGetImage(d, window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!x) return img;
    img.w = a.width;
    img.h = a.height;
    img.rgb.resize(static_cast<size_t>(img.w) * img.h * 3);
    for (int y = 0; y < img.h; ++y)
        for (int xx = 0; xx < img.w; ++xx) {
            unsigned long p = XGetPixel(x, xx, y);
            uint8_t* o = img.rgb.data() + (static_cast<size_t>(y) * img.w + xx) * 3;
            // The mask picks the channel and its count of trailing zeros moves it down. With
            // red_mask 0xFF0000 the shift is 16, so pixel 0x204060 yields 0x20 here, then 0x40 and
            // 0x60 for green and blue.
            o[0] = static_cast<uint8_t>((p & x->red_mask) >> __builtin_ctzl(x->red_mask));
            o[1] = static_cast<uint8_t>((p & x->green_mask) >> __builtin_ctzl(x->green_mask));
            o[2] = static_cast<uint8_t>((p & x->blue_mask) >> __builtin_ctzl(x->blue_mask));
        }
    XDestroyImage(x);
    return img;
}

unsigned long XClient::makeWindow(int x, int y, int w, int h, unsigned long rgb, bool overrideRedirect) {
    Display* d = dpy(display_);
    Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w),
                                     static_cast<unsigned>(h), 0, 0, rgb);
    if (overrideRedirect) {
        XSetWindowAttributes a{};
        // Must be set before the window is mapped: a window manager intercepts the map request of
        // a window without it.
        a.override_redirect = True;
        XChangeWindowAttributes(d, win, CWOverrideRedirect, &a);
    }
    XMapWindow(d, win);
    XSync(d, False);
    return win;
}

void XClient::destroyWindow(unsigned long window) {
    XDestroyWindow(dpy(display_), window);
    XSync(dpy(display_), False);
}

// Lists direct children only, from bottom to top of the stacking order.
std::vector<unsigned long> XClient::children(unsigned long window) {
    std::vector<unsigned long> out;
    Window root = 0, parent = 0, *list = nullptr;
    unsigned n = 0;
    if (XQueryTree(dpy(display_), window, &root, &parent, &list, &n))
        for (unsigned i = 0; i < n; ++i) out.push_back(list[i]);
    if (list) XFree(list);
    return out;
}

void XClient::grabServer(bool grab) {
    if (grab)
        XGrabServer(dpy(display_));
    else
        XUngrabServer(dpy(display_));
    // Makes the change take effect before returning; a queued ungrab would keep the other clients
    // waiting.
    XSync(dpy(display_), False);
}

void XClient::resize(unsigned long window, int w, int h) {
    XResizeWindow(dpy(display_), window, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSync(dpy(display_), False);
}

void XClient::moveResize(unsigned long window, int x, int y, int w, int h) {
    XMoveResizeWindow(dpy(display_), window, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSync(dpy(display_), False);
}

void XClient::fill(unsigned long window, unsigned long rgb) {
    XSetWindowBackground(dpy(display_), window, rgb);
    // Setting the background alone changes no pixels; clearing the window paints it.
    XClearWindow(dpy(display_), window);
    XSync(dpy(display_), False);
}

// Leaves the window's background as it is, so a later fill() or clear wipes the rectangle out.
void XClient::fillRect(unsigned long window, int x, int y, int w, int h, unsigned long rgb) {
    Display* d = dpy(display_);
    GC gc = XCreateGC(d, window, 0, nullptr);
    XSetForeground(d, gc, rgb);
    XFillRectangle(d, window, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(d, gc);
    XSync(d, False);
}

void XClient::setTitle(unsigned long window, const std::string& utf8) {
    Display* d = dpy(display_);
    XChangeProperty(d, window, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(utf8.data()), static_cast<int>(utf8.size()));
    XSync(d, False);
}

// `values` is passed on as it stands because Xlib reads format 32 data as longs. An empty list
// leaves the property present with no items.
void XClient::setCardinals(unsigned long window, const char* property, const std::vector<long>& values) {
    Display* d = dpy(display_);
    XChangeProperty(d, window, XInternAtom(d, property, False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
    XSync(d, False);
}

void XClient::setAtoms(unsigned long window, const char* property, const std::vector<std::string>& names) {
    Display* d = dpy(display_);
    std::vector<Atom> atoms;
    // False creates an atom the server does not know yet, so any name can be used.
    for (const std::string& n : names) atoms.push_back(XInternAtom(d, n.c_str(), False));
    XChangeProperty(d, window, XInternAtom(d, property, False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
    XSync(d, False);
}

void XClient::setWindows(unsigned long window, const char* property, const std::vector<unsigned long>& windows) {
    Display* d = dpy(display_);
    XChangeProperty(d, window, XInternAtom(d, property, False), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(windows.data()), static_cast<int>(windows.size()));
    XSync(d, False);
}

void XClient::iconify(unsigned long window) {
    Display* d = dpy(display_);
    XUnmapWindow(d, window);
    Atom wmState = XInternAtom(d, "WM_STATE", False);
    long state[2] = {IconicState, None};
    // WM_STATE is both the name and the type of the property. Its second item is the icon window,
    // here None.
    XChangeProperty(d, window, wmState, wmState, 32, PropModeReplace, reinterpret_cast<unsigned char*>(state), 2);
    // Ends with an XSync, which also covers the unmap and the WM_STATE change queued above.
    setAtoms(window, "_NET_WM_STATE", {"_NET_WM_STATE_HIDDEN"});
}

void XClient::restore(unsigned long window) {
    Display* d = dpy(display_);
    XMapWindow(d, window);
    Atom wmState = XInternAtom(d, "WM_STATE", False);
    long state[2] = {NormalState, None};
    XChangeProperty(d, window, wmState, wmState, 32, PropModeReplace, reinterpret_cast<unsigned char*>(state), 2);
    // The empty list drops the hidden state along with any other state set before.
    setAtoms(window, "_NET_WM_STATE", {});
}

void XClient::sendClose(unsigned long window) {
    Display* d = dpy(display_);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window. Nothing here waits for that client to close it.
    XSendEvent(d, window, False, NoEventMask, &e);
    XSync(d, False);
}

void XClient::holdKey(const char* keysymName, bool down) {
    Display* d = dpy(display_);
    // A keysym maps to a physical key and no modifier is added, so a character that needs Shift
    // requires holdKey on a Shift key around it.
    KeyCode code = XKeysymToKeycode(d, XStringToKeysym(keysymName));
    // XTest's last argument is a delay in milliseconds; CurrentTime is 0, so the event is made at
    // once.
    XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
    XSync(d, False);
}

void XClient::tapKey(const char* keysymName) {
    holdKey(keysymName, true);
    holdKey(keysymName, false);
}

void XClient::movePointer(int rootX, int rootY) {
    Display* d = dpy(display_);
    XTestFakeMotionEvent(d, DefaultScreen(d), rootX, rootY, CurrentTime);
    XSync(d, False);
}

void XClient::button(int number, bool down) {
    Display* d = dpy(display_);
    // The button stays down until a second call with `down` false, so a drag is a press, some
    // movePointer calls and a release.
    XTestFakeButtonEvent(d, static_cast<unsigned>(number), down ? True : False, CurrentTime);
    XSync(d, False);
}

void XClient::sync() { XSync(dpy(display_), False); }
