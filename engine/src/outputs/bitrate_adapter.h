// The bitrate rule of a natively encoded live stream: lowered quickly when
// the uplink falls behind, raised slowly when it keeps up. Pure: one check a
// second (the render loop's stats tick) with what is waiting for the pipe.
#pragma once

#include <cstdint>

struct BitrateAdapter {
    int targetKbps = 0;     // the stream's own bitrate: never exceeded
    int requestedKbps = 0;  // what the encoder should use
    int healthyChecks = 0;  // healthy checks in a row since the last change
    int64_t lastSkipped = 0;

    explicit BitrateAdapter(int target = 0) : targetKbps(target), requestedKbps(target) {}

    // backlog: pictures handed over and not yet written into the pipe;
    // skipped: pictures dropped so far (a running total). Returns the new
    // requested rate.
    int check(int64_t backlog, int64_t skipped, int fps);

    // The lowest rate the rule goes to.
    int floorKbps() const;
};
