// libFuzzer target: what a dock is made of from outside. The input is the
// "windowFeatures" of a page's window.open (a JSON array, as the browser
// reports it), then a line feed and the X server's resource text (where
// Xft.dpi comes from).
//
// The scale is 1 or between 0.5 and 5; a dock is never smaller than its
// minimum nor larger than 16384 pixels a side, and it is placed only where
// its title strip meets a monitor.
#include "shell/dock_windows.h"

#include <cmath>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\n');
    const Json features = Json::parse(input.substr(0, cut));
    const std::string resources = cut == std::string::npos ? std::string() : input.substr(cut + 1);

    const double scale = dockScaleFromResources(resources.c_str());
    if (!std::isfinite(scale) || (scale != 1.0 && (scale < 0.5 || scale > 5.0))) std::abort();

    const std::vector<MonitorInfo> monitors = {{"A", 0, 0, 1920, 1080, true}, {"B", -1280, 200, 1280, 1024, false}};
    const DockPlacement p = placeDock(parseDockFeatures(features), scale, monitors);
    int minW = 0, minH = 0;
    dockMinimumSize(scale, minW, minH);
    if (p.width < minW || p.height < minH || p.width > 16384 || p.height > 16384) std::abort();
    if (p.placed) {
        bool onMonitor = false;
        for (const MonitorInfo& m : monitors)
            onMonitor |= p.x < m.x + m.w && p.x + p.width > m.x && p.y < m.y + m.h && p.y + 40 > m.y;
        if (!onMonitor) std::abort();
    }
    return 0;
}
