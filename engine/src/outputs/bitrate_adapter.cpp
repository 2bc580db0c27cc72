#include "outputs/bitrate_adapter.h"

#include <algorithm>

int BitrateAdapter::floorKbps() const { return std::max(800, targetKbps / 4); }

int BitrateAdapter::check(int64_t backlog, int64_t skipped, int fps) {
    if (targetKbps <= 0) return requestedKbps;
    const int64_t newSkips = skipped - lastSkipped;
    lastSkipped = skipped;
    const int cur = requestedKbps;
    const int floor = floorKbps();
    backlog = std::max<int64_t>(0, backlog);
    if (newSkips > 0 || backlog > (5 * fps) / 2) {
        // Pictures lost or 2.5 s waiting: halve.
        requestedKbps = std::max(floor, cur / 2);
        healthyChecks = 0;
    } else if (backlog > fps) {
        requestedKbps = std::max(floor, static_cast<int>(static_cast<int64_t>(cur) * 7 / 10));
        healthyChecks = 0;
    } else if (backlog > fps / 3) {
        healthyChecks = 0;
    } else if (cur < targetKbps) {
        // The first raise after four healthy checks in a row, each further
        // one after two more.
        if (++healthyChecks >= 4) {
            requestedKbps = std::min(targetKbps, cur + std::max(250, targetKbps / 10));
            healthyChecks = 2;
        }
    }
    return requestedKbps;
}
