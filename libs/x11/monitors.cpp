// Monitors from XRandR 1.5, ordered left to right, then top to bottom: the
// server lists the primary monitor first, so its own order would renumber
// every monitor whenever the primary one changes.
#include "libs/x11/monitors.h"
#include "libs/x11/x11_connection.h"

#include <algorithm>

#include <X11/extensions/Xrandr.h>

std::vector<MonitorInfo> listMonitors() {
    std::vector<MonitorInfo> list;
    // RandR's first use is part of the connection's set-up (X11Connection).
    bool randr15 = false;
    X11Connection x(false, nullptr, [&](Display* d) {
        int eventBase = 0, errorBase = 0, major = 0, minor = 0;
        randr15 = XRRQueryExtension(d, &eventBase, &errorBase) && XRRQueryVersion(d, &major, &minor) &&
                  (major > 1 || (major == 1 && minor >= 5));
    });
    Display* d = x.display();
    if (!d) return list;
    Window root = DefaultRootWindow(d);
    if (randr15) {
        int n = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &n);
        for (int i = 0; monitors && i < n; ++i) {
            MonitorInfo m;
            if (char* name = XGetAtomName(d, monitors[i].name)) {
                m.id = name;
                XFree(name);
            }
            m.x = monitors[i].x;
            m.y = monitors[i].y;
            m.w = monitors[i].width;
            m.h = monitors[i].height;
            m.primary = monitors[i].primary;
            list.push_back(std::move(m));
        }
        if (monitors) XRRFreeMonitors(monitors);
    }
    if (list.empty()) {
        // No RandR 1.5: the X screen is the one monitor.
        MonitorInfo m;
        m.id = "screen";
        m.w = DisplayWidth(d, DefaultScreen(d));
        m.h = DisplayHeight(d, DefaultScreen(d));
        list.push_back(std::move(m));
    }
    std::stable_sort(list.begin(), list.end(), [](const MonitorInfo& a, const MonitorInfo& b) {
        return a.x != b.x ? a.x < b.x : a.y < b.y;
    });
    // X has no primary monitor until one is chosen; the first one then is
    // where the desktop begins, as a primary monitor would be.
    bool anyPrimary = false;
    for (const MonitorInfo& m : list) anyPrimary = anyPrimary || m.primary;
    if (!anyPrimary) list.front().primary = true;
    x.takeErrors();
    return list;
}
