// The monitors of the X screen, numbered the one way every part of the
// engine numbers them (the device inventory, the projector).
#pragma once

#include <string>
#include <vector>

struct MonitorInfo {
    std::string id;    // the RandR monitor's name ("DP-1", "screen" under Xvfb)
    int x = 0, y = 0;  // position on the X screen, pixels
    int w = 0, h = 0;
    bool primary = false;
};

// RandR 1.5 monitors ordered left to right, then top to bottom; the X screen
// as one monitor without RandR 1.5; empty without an X server. Any thread
// (a short-lived connection of its own).
std::vector<MonitorInfo> listMonitors();
