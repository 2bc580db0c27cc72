// Capturable windows: the window manager's client list (EWMH), or, with no
// EWMH window manager (a bare X server), the mapped top-level windows.
// Both are listed top-most first, as the windows are stacked.
#include "libs/x11/windows.h"
#include "libs/x11/capture_exclusion.h"

#include "libs/common/text.h"
#include "libs/x11/monitors.h"
#include "libs/x11/x11_connection.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <strings.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <climits>
#include <unistd.h>

namespace {

struct Atoms {
    Atom clientList, clientListStacking, wmName, utf8String, wmPid, wmType, wmState, stateHidden, excluded;
    Atom wmDesktop, currentDesktop, activeWindow, icccmState, typeDesktop, typeDock;
    Atom skippedTypes[12];
};

Atoms internAtoms(Display* d) {
    Atoms a;
    a.clientList = XInternAtom(d, "_NET_CLIENT_LIST", False);
    a.clientListStacking = XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False);
    a.wmName = XInternAtom(d, "_NET_WM_NAME", False);
    a.utf8String = XInternAtom(d, "UTF8_STRING", False);
    a.wmPid = XInternAtom(d, "_NET_WM_PID", False);
    a.wmType = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    a.wmState = XInternAtom(d, "_NET_WM_STATE", False);
    a.stateHidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
    a.excluded = XInternAtom(d, kCaptureExcludedAtom, False);
    a.wmDesktop = XInternAtom(d, "_NET_WM_DESKTOP", False);
    a.currentDesktop = XInternAtom(d, "_NET_CURRENT_DESKTOP", False);
    a.activeWindow = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    a.icccmState = XInternAtom(d, "WM_STATE", False);
    a.typeDesktop = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
    a.typeDock = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
    // The X counterparts of tool windows and of the shell's own surfaces.
    const char* skipped[12] = {"_NET_WM_WINDOW_TYPE_DESKTOP",      "_NET_WM_WINDOW_TYPE_DOCK",
                               "_NET_WM_WINDOW_TYPE_TOOLBAR",      "_NET_WM_WINDOW_TYPE_MENU",
                               "_NET_WM_WINDOW_TYPE_UTILITY",      "_NET_WM_WINDOW_TYPE_SPLASH",
                               "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
                               "_NET_WM_WINDOW_TYPE_TOOLTIP",      "_NET_WM_WINDOW_TYPE_NOTIFICATION",
                               "_NET_WM_WINDOW_TYPE_COMBO",        "_NET_WM_WINDOW_TYPE_DND"};
    for (int i = 0; i < 12; ++i) a.skippedTypes[i] = XInternAtom(d, skipped[i], False);
    return a;
}

// A property as a list of 32-bit items (longs in Xlib's client format).
// Empty when absent, of another format or type, or on error.
std::vector<unsigned long> readList(Display* d, Window w, Atom property, Atom type) {
    std::vector<unsigned long> out;
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, property, 0, 1 << 16, False, type, &actualType, &actualFormat, &count, &after,
                           &data) == Success &&
        data && actualType == type && actualFormat == 32) {
        const unsigned long* items = reinterpret_cast<const unsigned long*>(data);
        out.assign(items, items + count);
    }
    if (data) XFree(data);
    return out;
}

std::string readTitle(Display* d, Window w, const Atoms& a) {
    std::string title;
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, a.wmName, 0, 4096, False, a.utf8String, &actualType, &actualFormat, &count,
                           &after, &data) == Success &&
        data && actualType == a.utf8String && actualFormat == 8)
        title.assign(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
    if (title.empty()) {
        // Legacy WM_NAME in the client's encoding.
        XTextProperty prop{};
        if (XGetWMName(d, w, &prop) && prop.value) {
            char** texts = nullptr;
            int n = 0;
            if (Xutf8TextPropertyToTextList(d, &prop, &texts, &n) >= Success && texts && n > 0 && texts[0])
                title = texts[0];
            if (texts) XFreeStringList(texts);
            XFree(prop.value);
        }
    }
    // At most 511 UTF-16 units, never cutting a surrogate pair in two; a
    // title that is not valid UTF-8 reaches the UI with U+FFFD in its place.
    std::u16string wide = utf8ToWide(title);
    if (wide.size() > 511) {
        size_t cut = 511;
        if (wide[cut - 1] >= 0xD800 && wide[cut - 1] <= 0xDBFF) --cut;
        wide.resize(cut);
    }
    return toUtf8(wide);
}

std::string exeOfPid(long pid) {
    if (pid <= 0) return {};
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/exe", pid);
    char target[PATH_MAX];
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0) return {};
    std::string full(target, static_cast<size_t>(n));
    size_t slash = full.rfind('/');
    return slash == std::string::npos ? full : full.substr(slash + 1);
}

// The studio's own programs are never offered (compared exactly, as a
// program of another name that differs only in case is someone else's).
bool isOwnProgram(const std::string& exe) {
    return exe == "mivora-engine" || exe == "mivora-studio" || exe == "MivoraStudio";
}

long windowPid(Display* d, Window w, const Atoms& a) {
    std::vector<unsigned long> pid = readList(d, w, a.wmPid, XA_CARDINAL);
    return pid.empty() ? 0 : static_cast<long>(pid[0]);
}

// Minimised, as a window manager marks it (ICCCM iconic or EWMH hidden).
bool isMinimized(Display* d, Window w, const Atoms& a) {
    std::vector<unsigned long> icccm = readList(d, w, a.icccmState, a.icccmState);
    if (!icccm.empty() && icccm[0] == IconicState) return true;
    for (unsigned long s : readList(d, w, a.wmState, XA_ATOM))
        if (s == a.stateHidden) return true;
    return false;
}

// On another virtual desktop than the current one (sticky windows, and
// desktops without the EWMH properties, count as current): what Windows
// calls a cloaked window.
bool onOtherDesktop(Display* d, Window w, const Atoms& a) {
    std::vector<unsigned long> current = readList(d, DefaultRootWindow(d), a.currentDesktop, XA_CARDINAL);
    std::vector<unsigned long> own = readList(d, w, a.wmDesktop, XA_CARDINAL);
    if (current.empty() || own.empty() || own[0] == 0xFFFFFFFFul) return false;
    return own[0] != current[0];
}

std::vector<WindowInfo> listWindowsOn(Display* d) {
    std::vector<WindowInfo> list;
    Window root = DefaultRootWindow(d);
    Atoms a = internAtoms(d);

    // Bottom-to-top lists, walked from the top.
    std::vector<unsigned long> candidates = readList(d, root, a.clientListStacking, XA_WINDOW);
    if (candidates.empty()) candidates = readList(d, root, a.clientList, XA_WINDOW);
    bool managed = !candidates.empty();
    if (!managed) {
        Window rootReturn = 0, parent = 0;
        Window* children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(d, root, &rootReturn, &parent, &children, &n) && children)
            candidates.assign(children, children + n);
        if (children) XFree(children);
    }

    const long ownPid = getpid();
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
        Window w = static_cast<Window>(*it);
        XWindowAttributes attr{};
        if (!XGetWindowAttributes(d, w, &attr)) continue;
        // Menus, tooltips and pop-ups place themselves past the window
        // manager: never a capturable window.
        if (attr.override_redirect) continue;
        if (managed) {
            // A minimised client is unmapped but still a window of the desktop.
            if (attr.map_state == IsUnmapped) {
                bool hidden = false;
                for (unsigned long s : readList(d, w, a.wmState, XA_ATOM)) hidden = hidden || s == a.stateHidden;
                if (!hidden) continue;
            }
        } else if (attr.map_state != IsViewable) {
            continue;
        }
        bool skipped = false;
        for (unsigned long t : readList(d, w, a.wmType, XA_ATOM))
            for (Atom s : a.skippedTypes) skipped = skipped || t == s;
        if (skipped) continue;
        // The studio's dock windows that the UI hid from capture.
        const std::vector<unsigned long> excluded = readList(d, w, a.excluded, XA_CARDINAL);
        if (!excluded.empty() && excluded[0] != 0) continue;
        if (onOtherDesktop(d, w, a)) continue;

        std::string title = readTitle(d, w, a);
        if (title.empty()) continue;
        long ownerPid = windowPid(d, w, a);
        if (ownerPid == ownPid) continue;
        if (attr.width <= 40 || attr.height <= 40) continue;
        std::string exe = exeOfPid(ownerPid);
        if (isOwnProgram(exe)) continue;
        list.push_back(WindowInfo{static_cast<unsigned long>(w), std::move(title), std::move(exe)});
    }
    return list;
}

bool existsOn(Display* d, Window w) {
    XWindowAttributes attr{};
    return w != 0 && XGetWindowAttributes(d, w, &attr) != 0;
}

}  // namespace

std::vector<WindowInfo> listWindows() {
    X11Connection x;
    Display* d = x.display();
    if (!d) return {};
    std::vector<WindowInfo> list = listWindowsOn(d);
    x.takeErrors();
    return list;
}

bool windowExists(unsigned long window) {
    X11Connection x;
    Display* d = x.display();
    if (!d) return false;
    bool ok = existsOn(d, static_cast<Window>(window));
    return x.takeErrors() == 0 && ok;
}

unsigned long findWindow(const std::string& id, const std::string& title, const std::string& exe) {
    X11Connection x;
    Display* d = x.display();
    if (!d) return 0;
    Atoms a = internAtoms(d);
    // Only a plain decimal number names a window.
    unsigned long handle = 0;
    if (!id.empty() && id.size() <= 20 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        errno = 0;
        handle = std::strtoul(id.c_str(), nullptr, 10);
        if (errno != 0) handle = 0;
    }
    if (handle != 0 && existsOn(d, static_cast<Window>(handle)) && x.takeErrors() == 0 &&
        (exe.empty() || exeOfPid(windowPid(d, static_cast<Window>(handle), a)) == exe))
        return handle;
    x.takeErrors();
    unsigned long first = 0;
    for (const WindowInfo& w : listWindowsOn(d)) {
        if (w.exe != exe) continue;
        if (w.title == title) return w.id;
        if (first == 0) first = w.id;
    }
    x.takeErrors();
    return first;
}

unsigned long findFullscreenWindow() {
    // Listed first: a connection is the only one of its thread while it is
    // open (its errors are counted per thread).
    std::vector<MonitorInfo> monitors = listMonitors();
    X11Connection x;
    Display* d = x.display();
    if (!d) return 0;
    Atoms a = internAtoms(d);
    Window root = DefaultRootWindow(d);
    std::vector<unsigned long> active = readList(d, root, a.activeWindow, XA_WINDOW);
    Window w = active.empty() ? 0 : static_cast<Window>(active[0]);
    if (w == 0 || w == root) return 0;
    XWindowAttributes attr{};
    if (!XGetWindowAttributes(d, w, &attr) || x.takeErrors() > 0) return 0;
    if (attr.map_state != IsViewable || isMinimized(d, w, a)) return 0;
    // The desktop and the panels are never a game.
    for (unsigned long t : readList(d, w, a.wmType, XA_ATOM))
        if (t == a.typeDesktop || t == a.typeDock) return 0;
    long pid = windowPid(d, w, a);
    if (pid == getpid()) return 0;
    std::string exe = exeOfPid(pid);
    if (!exe.empty() && (strcasecmp(exe.c_str(), "mivora-studio") == 0 || strcasecmp(exe.c_str(), "mivora-engine") == 0 ||
                         strcasecmp(exe.c_str(), "MivoraStudio") == 0))
        return 0;
    int left = 0, top = 0;
    Window child = 0;
    if (!XTranslateCoordinates(d, w, root, 0, 0, &left, &top, &child) || x.takeErrors() > 0) return 0;
    const int right = left + attr.width, bottom = top + attr.height;
    // The nearest monitor: the one the window overlaps most, else the one
    // closest to its centre.
    const MonitorInfo* nearest = nullptr;
    long best = -1;
    for (const MonitorInfo& m : monitors) {
        long ow = std::max(0, std::min(right, m.x + m.w) - std::max(left, m.x));
        long oh = std::max(0, std::min(bottom, m.y + m.h) - std::max(top, m.y));
        if (ow * oh > best) best = ow * oh, nearest = &m;
    }
    if (best == 0) {
        long bestDistance = -1;
        const long cx = (left + right) / 2, cy = (top + bottom) / 2;
        for (const MonitorInfo& m : monitors) {
            long dx = std::max({static_cast<long>(m.x) - cx, 0L, cx - (m.x + m.w)});
            long dy = std::max({static_cast<long>(m.y) - cy, 0L, cy - (m.y + m.h)});
            if (bestDistance < 0 || dx * dx + dy * dy < bestDistance) bestDistance = dx * dx + dy * dy, nearest = &m;
        }
    }
    if (!nearest) return 0;
    const MonitorInfo& m = *nearest;
    if (left <= m.x && top <= m.y && right >= m.x + m.w && bottom >= m.y + m.h) return static_cast<unsigned long>(w);
    return 0;
}
