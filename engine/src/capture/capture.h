// Capture and media sources: what the other subsystems ask of them. For now
// the inventories of monitors, windows and cameras; the producers (screen
// and window capture, cameras, media players) join this header with their
// own work.
#pragma once

#include <string>
#include <vector>

struct MonitorInfo {
    std::string id;    // the RandR monitor's name ("DP-1", "screen" under Xvfb)
    int x = 0, y = 0;  // position on the X screen, pixels
    int w = 0, h = 0;
    bool primary = false;
};

struct WindowInfo {
    unsigned long id = 0;  // X window number
    std::string title;     // UTF-8, at most 511 UTF-16 units
    std::string exe;       // file name of the owning program, empty when unknown
};

struct CameraInfo {
    std::string id;    // device path to open ("/dev/v4l/by-id/..." when the system names one, else "/dev/videoN")
    std::string name;  // the driver's card name
};

// Each returns an empty list when its service is absent (no $DISPLAY, no X
// server, no RandR, no /dev/video*). Any thread; they share no state.
std::vector<MonitorInfo> listMonitors();
// Capturable top-level windows of other programs: visible, titled, larger
// than 40 x 40 pixels, not a tool/dock/desktop/menu window, not the
// engine's or the studio shell's own.
std::vector<WindowInfo> listWindows();
std::vector<CameraInfo> listCameras();
