/*
 * Turns window.open feature strings into a scaled, monitor-checked placement, then names, sizes
 * and styles X11 windows through their properties. Parsing and placing work on plain values alone;
 * the property writers take a display from the caller and end with XFlush, since Xlib buffers
 * requests. X11DockWindows joins the pieces: add() records a window and prepares it, applyStyle()
 * finds it by name and restyles it, and both use one connection opened on first need.
 */
#include "shell/dock_windows.h"

#include "libs/x11/capture_exclusion.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <cmath>

namespace {

constexpr int kDefaultWidth = 420;
constexpr int kDefaultHeight = 320;
constexpr int kMinWidth = 220;
constexpr int kMinHeight = 160;
// Bounds a parsed number so that the later multiplication by a scale stays well inside int: 100000
// at a scale of 5 is 500000.
constexpr int kFeatureLimit = 100000;
// Upper bound of both sides. std::clamp needs it to be no less than the scaled minimum, which at a
// scale of 5 is 1100 x 800.
constexpr int kMaxSide = 16384;

// Folds A to Z only, whatever the locale; the bytes of other UTF-8 characters pass through
// unchanged.
std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Skips blanks, takes one optional sign, then digits up to the first other character: " -12.7px"
// gives -12, while "px" and "-" give nullopt.
std::optional<int> leadingNumber(std::string_view v) {
    size_t i = 0;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    bool negative = false;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) negative = v[i++] == '-';
    const size_t digits = i;
    long long n = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
        // Capping at each digit, not at the end, keeps the next step at 1000009 or less, so a
        // digit string of any length cannot overflow.
        n = std::min<long long>(n * 10 + (v[i] - '0'), kFeatureLimit);
        ++i;
    }
    if (i == digits) return std::nullopt;
    return static_cast<int>(negative ? -n : n);
}

// A scale that is zero, negative, infinite or NaN counts as 1. Halves round away from zero: 333 at
// 1.5 is 499.5 and gives 500.
int scaled(int v, double scale) {
    const double s = std::isfinite(scale) && scale > 0 ? scale : 1.0;
    return static_cast<int>(std::lround(v * s));
}

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// Adds or removes one _NET_WM_STATE entry: the property for a window no
// manager handles, and the EWMH request for one that does.
void setWmState(Display* d, Window w, const char* stateName, bool on) {
    const Atom state = atom(d, "_NET_WM_STATE");
    const Atom value = atom(d, stateName);
    std::vector<Atom> states;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length 1024 counts 32-bit units, here one atom each. Xlib hands format 32 data back as
    // an array of longs, which is why the cast to Atom fits on 64-bit systems too.
    if (XGetWindowProperty(d, w, state, 0, 1024, False, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
        data && type == XA_ATOM && format == 32) {
        const Atom* items = reinterpret_cast<const Atom*>(data);
        states.assign(items, items + count);
    }
    if (data) XFree(data);
    // Erasing before adding keeps the value in the list at most once, however often the state is
    // switched on.
    states.erase(std::remove(states.begin(), states.end(), value), states.end());
    if (on) states.push_back(value);
    XChangeProperty(d, w, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(states.data()),
                    static_cast<int>(states.size()));

    // Zeroing the event leaves data.l[2], the second state of the request, at 0, so the message
    // changes one state only.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = state;
    e.xclient.format = 32;
    e.xclient.data.l[0] = on ? 1 : 0;  // _NET_WM_STATE_ADD / _REMOVE
    e.xclient.data.l[1] = static_cast<long>(value);
    e.xclient.data.l[3] = 1;  // a normal application
    // The message goes to the root window with these two masks because that is where a window
    // manager listens for such requests.
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

void setCardinal(Display* d, Window w, const char* name, std::optional<unsigned long> value) {
    const Atom a = atom(d, name);
    if (!value) {
        XDeleteProperty(d, w, a);
        return;
    }
    // Xlib reads format 32 data as longs even where a long has 64 bits, so the value must sit in
    // an unsigned long; a pointer to a uint32_t would be read past its end.
    const unsigned long v = *value;
    XChangeProperty(d, w, a, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&v), 1);
}

}  // namespace

// Entries are applied in order and aliases share a field, so the last usable one wins: "left=10"
// followed by "screenX=30" leaves 30.
DockFeatures parseDockFeatures(const Json& windowFeatures) {
    DockFeatures f;
    for (const Json& item : windowFeatures.items()) {
        if (!item.isString()) continue;
        const std::string& text = item.str();
        const size_t eq = text.find('=');
        if (eq == std::string::npos) continue;
        std::string key = lowerAscii(text.substr(0, eq));
        // Blanks go from anywhere in the key, so " Left =10" still matches "left".
        key.erase(std::remove_if(key.begin(), key.end(), [](char c) { return c == ' ' || c == '\t'; }), key.end());
        const auto value = leadingNumber(std::string_view(text).substr(eq + 1));
        if (!value) continue;
        if (key == "left" || key == "screenx") f.left = value;
        else if (key == "top" || key == "screeny") f.top = value;
        else if (key == "width" || key == "innerwidth") f.width = value;
        else if (key == "height" || key == "innerheight") f.height = value;
    }
    return f;
}

void dockMinimumSize(double scale, int& width, int& height) {
    width = scaled(kMinWidth, scale);
    height = scaled(kMinHeight, scale);
}

DockPlacement placeDock(const DockFeatures& features, double scale, const std::vector<MonitorInfo>& monitors) {
    DockPlacement p;
    int minW = 0, minH = 0;
    dockMinimumSize(scale, minW, minH);
    // The size is scaled before the clamp because both bounds are device pixels. At a scale of 1.5
    // a width of 600 becomes 900, and a width of 100 becomes 150 and is raised to 330.
    p.width = std::clamp(scaled(features.width.value_or(kDefaultWidth), scale), minW, kMaxSide);
    p.height = std::clamp(scaled(features.height.value_or(kDefaultHeight), scale), minH, kMaxSide);
    if (!features.left && !features.top) return p;
    // With only one coordinate given, the other counts as 0.
    const int x = scaled(features.left.value_or(0), scale);
    const int y = scaled(features.top.value_or(0), scale);
    // The strip the title bar would take: somewhere the user can grab it.
    for (const MonitorInfo& m : monitors) {
        // The comparisons are strict, so touching an edge is no overlap. On a 1920 x 1080 monitor
        // at 0,0 an x of 1920 fails; a y of -39 passes, as one row of the strip shows, and -40
        // fails. The 40 is in device pixels and is not scaled.
        const bool overlaps = x < m.x + m.w && x + p.width > m.x && y < m.y + m.h && y + 40 > m.y;
        if (overlaps) {
            p.placed = true;
            p.x = x;
            p.y = y;
            break;
        }
    }
    return p;
}

double dockScaleFromResources(const char* resources) {
    if (!resources) return 1.0;
    const std::string_view text(resources);
    size_t line = 0;
    while (line < text.size()) {
        size_t end = text.find('\n', line);
        if (end == std::string_view::npos) end = text.size();
        std::string_view entry = text.substr(line, end - line);
        // Steps over the newline; after a last line without one this lies past the end and stops
        // the loop.
        line = end + 1;
        constexpr std::string_view kKey = "Xft.dpi:";
        // The key must open the line in exactly this spelling. The first line that matches decides
        // the result, even if its value turns out unusable.
        if (entry.substr(0, kKey.size()) != kKey) continue;
        // Whole and fractional dpi ("96", "144.5"), without strtod's locale.
        std::string_view v = entry.substr(kKey.size());
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        double dpi = 0;
        size_t i = 0;
        // The 1e6 bound ends the loop on an endless run of digits; such a value then fails the
        // range check below and gives 1.
        for (; i < v.size() && v[i] >= '0' && v[i] <= '9' && dpi < 1e6; ++i) dpi = dpi * 10 + (v[i] - '0');
        if (i == 0) return 1.0;
        if (i < v.size() && v[i] == '.') {
            double unit = 0.1;
            for (++i; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i, unit /= 10) dpi += (v[i] - '0') * unit;
        }
        if (dpi < 48 || dpi > 480) return 1.0;
        // For example "144" gives 1.5 and "192" gives 2.
        return dpi / 96.0;
    }
    return 1.0;
}

double dockScale(_XDisplay* display) {
    return display ? dockScaleFromResources(XResourceManagerString(display)) : 1.0;
}

std::string dockTitle(const std::string& browserTitle, const std::string& url) {
    if (browserTitle.empty() || browserTitle == url || browserTitle == "about:blank") return "Mivora Studio";
    return browserTitle;
}

void setDockTitle(_XDisplay* display, unsigned long dock, const std::string& utf8) {
    if (!display || !dock) return;
    // A page may set a title of any length: the bar shows a bounded,
    // whole-character start of it.
    size_t length = std::min<size_t>(utf8.size(), 1024);
    // Bytes of the form 10xxxxxx continue a UTF-8 character. If a three-byte character starts at
    // byte 1023, byte 1024 is a continuation, so the length drops to 1023 and the whole character
    // is left out.
    if (length < utf8.size())
        while (length > 0 && (static_cast<unsigned char>(utf8[length]) & 0xC0) == 0x80) --length;
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
    const int size = static_cast<int>(length);
    XChangeProperty(display, dock, atom(display, "_NET_WM_NAME"), atom(display, "UTF8_STRING"), 8, PropModeReplace,
                    bytes, size);
    XChangeProperty(display, dock, XA_WM_NAME, atom(display, "UTF8_STRING"), 8, PropModeReplace, bytes, size);
    XFlush(display);
}

// Reads at most 1024 units of four bytes, so a longer title comes back as its first 4096 bytes.
// Only format 8 is accepted, since count is a number of bytes only then.
std::string readWindowTitle(_XDisplay* display, unsigned long window) {
    if (!display || !window) return {};
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(display, window, atom(display, "_NET_WM_NAME"), 0, 1024, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success &&
        data && format == 8)
        out.assign(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
    return out;
}

int dockAlpha(int opacity) {
    if (opacity >= 100) return 255;
    // The product comes before the integer division, which rounds down: 50 gives 12750 / 100 =
    // 127.
    return std::max(opacity, 30) * 255 / 100;
}

std::optional<uint32_t> dockOpacityProperty(int opacity) {
    if (opacity >= 100) return std::nullopt;
    // The 8-bit alpha spread over 32 bits, so 255 would be 0xffffffff.
    return static_cast<uint32_t>(dockAlpha(opacity)) * 0x01010101u;
}

void prepareDockWindow(_XDisplay* display, unsigned long dock, unsigned long mainWindow, double scale) {
    if (!display || !dock) return;
    // The browser names every window of its own class; a dock is told apart.
    XClassHint current{};
    const bool named = XGetClassHint(display, dock, &current);
    XClassHint hint{};
    // Copied into a string of its own, because the hint needs writable characters that last until
    // XSetClassHint has run.
    std::string name = named && current.res_name ? current.res_name : "dock";
    std::string cls = kDockWindowClass;
    hint.res_name = name.data();
    hint.res_class = cls.data();
    XSetClassHint(display, dock, &hint);
    if (current.res_name) XFree(current.res_name);
    if (current.res_class) XFree(current.res_class);
    if (mainWindow) XSetTransientForHint(display, dock, mainWindow);
    setWmState(display, dock, "_NET_WM_STATE_SKIP_TASKBAR", true);
    XSizeHints* hints = XAllocSizeHints();
    if (hints) {
        long supplied = 0;
        // The existing hints are read first so that only the minimum size changes; the allocated
        // structure starts zeroed, so a window without hints gets PMinSize alone.
        XGetWMNormalHints(display, dock, hints, &supplied);
        int w = 0, h = 0;
        dockMinimumSize(scale, w, h);
        hints->flags |= PMinSize;
        hints->min_width = w;
        hints->min_height = h;
        XSetWMNormalHints(display, dock, hints);
        XFree(hints);
    }
    XFlush(display);
}

// Each call writes the whole style, setting or deleting every property it covers, so nothing of an
// earlier style lingers. Without a known main window the owner hint is deleted even when top is
// false.
void styleDockWindow(_XDisplay* display, unsigned long dock, unsigned long mainWindow, const DockStyle& style) {
    if (!display || !dock) return;
    // Owned docks follow the main window and have no taskbar entry of their own.
    if (style.top || !mainWindow) XDeleteProperty(display, dock, XA_WM_TRANSIENT_FOR);
    else XSetTransientForHint(display, dock, mainWindow);
    setWmState(display, dock, "_NET_WM_STATE_SKIP_TASKBAR", !style.top);
    setWmState(display, dock, "_NET_WM_STATE_ABOVE", style.top);
    const auto opacity = dockOpacityProperty(style.opacity);
    setCardinal(display, dock, "_NET_WM_WINDOW_OPACITY",
                opacity ? std::optional<unsigned long>(*opacity) : std::nullopt);
    setCardinal(display, dock, kCaptureExcludedAtom, style.hide ? std::optional<unsigned long>(1) : std::nullopt);
    XFlush(display);
}

X11DockWindows::X11DockWindows(Options options) : options_(std::move(options)) {}

X11DockWindows::~X11DockWindows() {
    if (display_) XCloseDisplay(display_);
}

_XDisplay* X11DockWindows::display() {
    if (!opened_) {
        // Set before the attempt, so a display that cannot be opened is tried once; later calls
        // return null, on which the styling functions do nothing.
        opened_ = true;
        display_ = XOpenDisplay(options_.display.empty() ? nullptr : options_.display.c_str());
    }
    return display_;
}

void X11DockWindows::add(const std::string& targetId, const std::string& name, unsigned long window, double scale) {
    if (!window) return;
    // A window id added again replaces its entry. The dock is recorded before any X call, so it is
    // counted even without a display.
    docks_[window] = Entry{targetId, name};
    prepareDockWindow(display(), window, options_.mainWindow ? options_.mainWindow() : 0, scale);
}

// Drops each window held for the target, and does nothing for an unknown one.
void X11DockWindows::remove(const std::string& targetId) {
    for (auto it = docks_.begin(); it != docks_.end();) {
        if (it->second.targetId == targetId) it = docks_.erase(it);
        else ++it;
    }
}

bool X11DockWindows::applyStyle(const std::string& name, bool top, int opacity, bool hide) {
    unsigned long window = 0;
    // There is no early exit, so among docks sharing a name the highest window id wins. 0 can
    // stand for not found because add() refuses it.
    for (const auto& [w, entry] : docks_)
        if (entry.name == name) window = w;
    if (!window) return false;
    styleDockWindow(display(), window, options_.mainWindow ? options_.mainWindow() : 0, DockStyle{top, opacity, hide});
    return true;
}

void X11DockWindows::closeAll() {
    std::vector<std::string> targets;
    for (const auto& [w, entry] : docks_) targets.push_back(entry.targetId);
    // The targets are copied and the map cleared before the callbacks run, so a callback that
    // calls remove() cannot disturb the iteration.
    docks_.clear();
    if (options_.closeDock)
        for (const std::string& t : targets) options_.closeDock(t);
}
