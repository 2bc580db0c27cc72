// The virtual camera's worker: the "vcam.*" tasks run in order on it, the
// shut-down runs the ones still queued before it joins, and none is taken
// afterwards.
#include "vdev/virtual_camera.h"
#include "libs/common/clock.h"
#include "support/fake_services.h"

#include <gtest/gtest.h>

namespace {

std::vector<std::string> states(CollectingEvents& events) {
    std::vector<std::string> out;
    for (const Json& e : events.named("vcam.state")) out.push_back(e.get("state").asString());
    return out;
}

TEST(VirtualCamera, ShutDownRunsTheQueuedTasksThenTakesNoMore) {
    CollectingEvents events;
    VirtualCamera camera(events, systemClock());
    camera.stop();
    camera.remove();
    camera.stop();
    camera.shutdown();
    EXPECT_EQ(states(events), (std::vector<std::string>{"off", "removed", "off"}));
    EXPECT_FALSE(camera.isOn());

    camera.stop();
    camera.shutdown();  // a second shut-down does nothing
    EXPECT_EQ(events.named("vcam.state").size(), 3u);
}

}  // namespace
