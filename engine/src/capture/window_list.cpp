// Capturable windows: the window manager's client list (EWMH), or, with no
// EWMH window manager (a bare X server), the mapped top-level windows.
// Both are listed top-most first, as the windows are stacked.
#include "capture/capture.h"
#include "libs/x11/capture_exclusion.h"
#include "libs/x11/x11_connection.h"

#include "libs/common/text.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <climits>
#include <unistd.h>

namespace {

struct Atoms {
    Atom clientList, clientListStacking, wmName, utf8String, wmPid, wmType, wmState, stateHidden, excluded;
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

bool isOwnProgram(const std::string& exe) {
    return exe == "mivora-engine" || exe == "mivora-studio" || exe == "MivoraStudio";
}

}  // namespace

std::vector<WindowInfo> listWindows() {
    std::vector<WindowInfo> list;
    X11Connection x;
    Display* d = x.display();
    if (!d) return list;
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
        if (attr.width <= 40 || attr.height <= 40) continue;
        if (managed) {
            // A minimised client is unmapped but still a window of the desktop.
            if (attr.map_state == IsUnmapped) {
                bool hidden = false;
                for (unsigned long s : readList(d, w, a.wmState, XA_ATOM)) hidden = hidden || s == a.stateHidden;
                if (!hidden) continue;
            }
        } else if (attr.map_state != IsViewable || attr.override_redirect) {
            continue;
        }
        bool skipped = false;
        for (unsigned long t : readList(d, w, a.wmType, XA_ATOM))
            for (Atom s : a.skippedTypes) skipped = skipped || t == s;
        if (skipped) continue;
        // The studio's dock windows that the UI hid from capture.
        const std::vector<unsigned long> excluded = readList(d, w, a.excluded, XA_CARDINAL);
        if (!excluded.empty() && excluded[0] != 0) continue;

        std::string title = readTitle(d, w, a);
        if (title.empty()) continue;
        std::vector<unsigned long> pid = readList(d, w, a.wmPid, XA_CARDINAL);
        long ownerPid = pid.empty() ? 0 : static_cast<long>(pid[0]);
        if (ownerPid == ownPid) continue;
        std::string exe = exeOfPid(ownerPid);
        if (isOwnProgram(exe)) continue;
        list.push_back(WindowInfo{static_cast<unsigned long>(w), std::move(title), std::move(exe)});
    }
    x.takeErrors();
    return list;
}
