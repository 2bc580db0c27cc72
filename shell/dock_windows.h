// Dock windows: panels the UI pops out of the main window with
// window.open("about:blank", name, features). Chromium makes each one a
// popup target of the main page; the shell places it by the features,
// keeps it on its blank document, and styles its X window: owned by the
// main window (WM_TRANSIENT_FOR, no taskbar entry) or independent and above
// the others, translucent (_NET_WM_WINDOW_OPACITY), and left out of the
// studio's own window capture.
//
// The placement and style rules are pure; the styling writes the X
// properties on a connection the caller owns (UI thread).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/common/json.h"
#include "libs/x11/monitors.h"
#include "shell/services.h"

// Xlib's display, without Xlib's macros in every file that includes this.
struct _XDisplay;

// The sizes of window.open's features that a dock honours, as the page gave
// them (device-independent pixels).
struct DockFeatures {
    std::optional<int> left, top, width, height;
};

// "windowFeatures" of Page.windowOpen (["left=10", "width=600", …]):
// keys without case, screenX/screenY/innerWidth/innerHeight as aliases,
// a value's leading decimal number (a page may write "600px"); values are
// clamped to ±100000, unknown keys and values without a number ignored.
DockFeatures parseDockFeatures(const Json& windowFeatures);

struct DockPlacement {
    bool placed = false;  // false: where the window manager puts it
    int x = 0, y = 0;
    int width = 0, height = 0;  // client size, device pixels
};

// Client size 420 x 320 unless the features give one, scaled and at least
// the minimum; the features' place, scaled, unless the strip as wide as the
// dock and 40 pixels high there lies on no monitor.
DockPlacement placeDock(const DockFeatures& features, double scale, const std::vector<MonitorInfo>& monitors);

// The smallest client size of a dock (220 x 160, scaled).
void dockMinimumSize(double scale, int& width, int& height);

// The alpha of an opacity below 100: max(opacity, 30) * 255 / 100, so a dock
// never drops below 76 of 255; 255 from 100 up.
int dockAlpha(int opacity);
// _NET_WM_WINDOW_OPACITY (0xffffffff is opaque) for an opacity below 100;
// nullopt when the property goes (fully opaque).
std::optional<uint32_t> dockOpacityProperty(int opacity);

// The scale of device-independent pixels on this X screen, as the browser
// takes it: Xft.dpi of the resource database (RESOURCE_MANAGER text) over
// 96; 1 without one, or outside 48..480 dpi.
double dockScaleFromResources(const char* resources);
double dockScale(_XDisplay* display);

// The text of a dock's title bar from the title the browser gives it: the
// document's title once it has one of its own; "Mivora Studio" while the
// browser shows the address (or nothing).
std::string dockTitle(const std::string& browserTitle, const std::string& url);
// Writes _NET_WM_NAME and WM_NAME; flushes.
void setDockTitle(_XDisplay* display, unsigned long dock, const std::string& utf8);
// The _NET_WM_NAME of a window ("" without one).
std::string readWindowTitle(_XDisplay* display, unsigned long window);

// A dock stays on its blank document: every other navigation is refused.
inline bool dockNavigationAllowed(std::string_view url) { return url == "about:blank"; }

struct DockStyle {
    bool top = false;   // independent and above other windows, own taskbar entry
    int opacity = 100;  // percent
    bool hide = false;  // left out of the studio's window capture
};

inline constexpr const char* kDockWindowClass = "MivoraStudioDock";

// At the dock's creation: of the class "MivoraStudioDock" (its instance name
// kept), owned by the main window, no taskbar entry, the minimum size as a
// size hint.
void prepareDockWindow(_XDisplay* display, unsigned long dock, unsigned long mainWindow, double scale);
// "dock.style": owner, stacking, taskbar entry, opacity and capture
// exclusion. Writes the properties (and asks a running window manager
// through _NET_WM_STATE messages); flushes.
void styleDockWindow(_XDisplay* display, unsigned long dock, unsigned long mainWindow, const DockStyle& style);

// The open docks as the shell's DockWindows service: the UI host adds each
// dock when its popup has an X window and removes it when the popup is
// gone; "dock.style" finds a dock by its name (the last one in window
// order when several share it) and styles it on the service's own X
// connection. UI thread.
class X11DockWindows final : public DockWindows {
public:
    struct Options {
        std::string display;  // empty: $DISPLAY
        // The main window's X id (the docks' owner), 0 while unknown.
        std::function<unsigned long()> mainWindow;
        // Closes one dock's popup (its page target) in the browser.
        std::function<void(const std::string& targetId)> closeDock;
    };
    explicit X11DockWindows(Options options);
    ~X11DockWindows() override;
    X11DockWindows(const X11DockWindows&) = delete;
    X11DockWindows& operator=(const X11DockWindows&) = delete;

    // A dock's popup got its window: owned by the main window from now on.
    void add(const std::string& targetId, const std::string& name, unsigned long window, double scale);
    void remove(const std::string& targetId);
    size_t count() const { return docks_.size(); }

    bool applyStyle(const std::string& name, bool top, int opacity, bool hide) override;
    // Every dock is asked to close (the list empties as they go).
    void closeAll() override;

private:
    _XDisplay* display();
    struct Entry {
        std::string targetId;
        std::string name;
    };
    Options options_;
    _XDisplay* display_ = nullptr;
    bool opened_ = false;
    std::map<unsigned long, Entry> docks_;  // by X window, as they are ordered
};
