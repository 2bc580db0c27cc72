// A client of a test X server that looks at the engine's windows as another
// program (or the user) would: finds them, reads their geometry and pixels,
// defines RandR monitors, publishes what a window manager would, and drives
// the keyboard and pointer through XTest. Xlib stays in the .cpp (its macros
// collide with gtest's names); windows are X ids.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class XClient {
public:
    explicit XClient(const std::string& display);
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;
    bool ok() const { return display_ != nullptr; }

    struct Box {
        int x = 0, y = 0, w = 0, h = 0;
    };
    // Replaces the server's monitors with these (names "M1", "M2", ...).
    void setMonitors(const std::vector<Box>& monitors);
    // Publishes _NET_WORKAREA on the root, as a window manager does.
    void setWorkArea(const Box& area);
    // Publishes _NET_SUPPORTING_WM_CHECK as an EWMH window manager does
    // (nothing else of a window manager runs).
    void announceWindowManager();
    // The names of the atoms in a window's ATOM property ("_NET_WM_STATE").
    std::vector<std::string> atoms(unsigned long window, const char* property);
    // The items of a window's 32-bit property of any type (WM_TRANSIENT_FOR,
    // WM_NORMAL_HINTS, CARDINALs); empty when it has none.
    std::vector<unsigned long> values(unsigned long window, const char* property);

    // The newest window (any depth) whose WM_CLASS is `windowClass`; 0 when
    // none appears within the time.
    unsigned long waitForWindow(const std::string& windowClass, int timeoutMs);
    // The same, among the windows that are mapped (a program's hidden
    // leader window of the same class is passed over).
    unsigned long waitForViewableWindow(const std::string& windowClass, int timeoutMs);
    unsigned long root();
    bool exists(unsigned long window);

    struct Geometry {
        Box box;                 // relative to the parent
        int rootX = 0, rootY = 0;
        unsigned long parent = 0;
        bool viewable = false;
        bool overrideRedirect = false;
    };
    bool geometry(unsigned long window, Geometry* out);
    // Waits until the geometry satisfies `match`.
    template <typename F>
    bool waitGeometry(unsigned long window, F match, int timeoutMs);
    std::string title(unsigned long window);  // _NET_WM_NAME
    bool acceptsFocus(unsigned long window);  // WM_HINTS input (true without hints)
    unsigned long focus();

    // Pixels of a window (RGB, row 0 at the top); empty when unreadable.
    struct Image {
        int w = 0, h = 0;
        std::vector<uint8_t> rgb;
        const uint8_t* at(int x, int y) const { return rgb.data() + (static_cast<size_t>(y) * w + x) * 3; }
    };
    Image capture(unsigned long window);

    // A plain mapped top-level window (what the studio shell's main window
    // is to the preview), filled with `rgb` (0xRRGGBB on a 24-bit screen).
    // `overrideRedirect`: placed exactly, as no window manager would move it.
    unsigned long makeWindow(int x, int y, int w, int h, unsigned long rgb = 0x202020, bool overrideRedirect = false);
    void destroyWindow(unsigned long window);
    std::vector<unsigned long> children(unsigned long window);
    // Holds the server for this client alone: every other client's requests
    // wait until it lets go.
    void grabServer(bool grab);
    void resize(unsigned long window, int w, int h);
    void moveResize(unsigned long window, int x, int y, int w, int h);
    // Fills the window with `rgb` (its background, cleared).
    void fill(unsigned long window, unsigned long rgb);
    // A rectangle of `rgb` drawn into the window.
    void fillRect(unsigned long window, int x, int y, int w, int h, unsigned long rgb);

    // Properties as a program or a window manager sets them: _NET_WM_NAME
    // (UTF-8), 32-bit CARDINAL lists (_NET_WM_PID, _NET_WM_DESKTOP), atom
    // lists by name (_NET_WM_WINDOW_TYPE, _NET_WM_STATE) and window lists
    // (_NET_CLIENT_LIST, _NET_ACTIVE_WINDOW).
    void setTitle(unsigned long window, const std::string& utf8);
    void setCardinals(unsigned long window, const char* property, const std::vector<long>& values);
    void setAtoms(unsigned long window, const char* property, const std::vector<std::string>& names);
    void setWindows(unsigned long window, const char* property, const std::vector<unsigned long>& windows);
    // What a window manager does to minimise and restore a window: unmaps
    // (maps) it and sets WM_STATE Iconic (Normal) and _NET_WM_STATE_HIDDEN.
    void iconify(unsigned long window);
    void restore(unsigned long window);
    // WM_DELETE_WINDOW, as a window manager's close box sends it.
    void sendClose(unsigned long window);

    // XTest: a key by keysym name ("Escape"), the pointer in root
    // coordinates, a button (1 left, 3 right), a modifier key held or not.
    void tapKey(const char* keysymName);
    void holdKey(const char* keysymName, bool down);
    void movePointer(int rootX, int rootY);
    void button(int number, bool down);
    void sync();

private:
    void* display_ = nullptr;
};

#include <chrono>
#include <thread>

template <typename F>
bool XClient::waitGeometry(unsigned long window, F match, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    Geometry g;
    while (std::chrono::steady_clock::now() < end) {
        if (geometry(window, &g) && match(g)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}
