// The device inventory of capture: monitors and windows (from libs/x11,
// shared with the capture sources) and the cameras. The captures themselves
// live in libs/x11 (screens, windows) and libs/media (cameras), where the
// compositor's sources reach them.
#pragma once

#include "libs/x11/monitors.h"
#include "libs/x11/windows.h"

#include <string>
#include <vector>

struct CameraInfo {
    std::string id;    // device path to open (the /dev/v4l/by-id or by-path link when the system has one, else "/dev/videoN")
    std::string name;  // the driver's card name
};

// Each list is empty when its service is absent (no $DISPLAY, no X server,
// no /dev/video*). Any thread; they share no state. Cameras are the V4L2
// nodes that capture video (a camera's metadata node is left out).
std::vector<CameraInfo> listCameras();
