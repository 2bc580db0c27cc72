// Capture and media sources: what the other subsystems ask of them. For now
// the inventories of monitors, windows and cameras; the producers (screen
// and window capture, cameras, media players) join this header with their
// own work.
#pragma once

#include "libs/x11/monitors.h"
#include "libs/x11/windows.h"

#include <string>
#include <vector>

struct CameraInfo {
    std::string id;    // device path to open (the /dev/v4l/by-id or by-path link when the system has one, else "/dev/videoN")
    std::string name;  // the driver's card name
};

// Each returns an empty list when its service is absent (no $DISPLAY, no X
// server, no /dev/video*). Any thread; they share no state. (The monitors
// come from listMonitors of x11/monitors.h.)
// (The windows come from listWindows of libs/x11/windows.h.)
std::vector<CameraInfo> listCameras();
