// Capture and media sources: what the other subsystems ask of them. For now
// the inventories of monitors, windows and cameras; the producers (screen
// and window capture, cameras, media players) join this header with their
// own work.
#pragma once

#include "libs/x11/monitors.h"

#include <string>
#include <vector>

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
// server, no /dev/video*). Any thread; they share no state. (The monitors
// come from listMonitors of x11/monitors.h.)
// Capturable top-level windows of other programs: visible, titled, larger
// than 40 x 40 pixels, not a tool/dock/desktop/menu window, not the
// engine's or the studio shell's own.
std::vector<WindowInfo> listWindows();
std::vector<CameraInfo> listCameras();
