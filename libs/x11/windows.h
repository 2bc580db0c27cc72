// The windows of other programs that can be captured, found again by a
// saved reference, and the full-screen window in front (the automatic game
// pick). Any thread; each call opens a short-lived connection of its own.
#pragma once

#include <string>
#include <vector>

struct WindowInfo {
    unsigned long id = 0;  // X window number
    std::string title;     // UTF-8, at most 511 UTF-16 units
    std::string exe;       // file name of the owning program, empty when unknown
};

// Capturable top-level windows, top-most first: shown (or minimised),
// not a tool, menu, dock or desktop window, not override-redirect, on the
// current desktop, titled, larger than 40 x 40 pixels, of another process
// than the engine, and of no program named "mivora-studio", "MivoraStudio"
// or "mivora-engine" (exactly: another letter case is another program).
std::vector<WindowInfo> listWindows();

// A saved window reference: `id` (decimal) while that window exists and
// belongs to `exe` (any program when `exe` is empty); otherwise the first
// listed window of `exe` with that title, else the first of `exe`; 0 when
// none.
unsigned long findWindow(const std::string& id, const std::string& title, const std::string& exe);

// Whether the window exists.
bool windowExists(unsigned long window);

// The active window (_NET_ACTIVE_WINDOW) when it covers the whole of its
// nearest monitor and is shown, not minimised, no desktop or dock window,
// and not the engine's or the studio's own; 0 otherwise.
unsigned long findFullscreenWindow();
