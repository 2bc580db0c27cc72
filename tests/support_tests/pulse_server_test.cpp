// The fixture itself: a private server whose tone source really carries a
// steady tone (the audio tests rely on it).
#include "support/pulse_server.h"

#include <cmath>
#include <gtest/gtest.h>

TEST(PulseServerFixture, ToneSourceIsSteady) {
    PulseServer pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    std::string sources;
    ASSERT_TRUE(pulse.pactl({"list", "short", "sources"}, &sources));
    EXPECT_NE(sources.find(PulseServer::kToneSource), std::string::npos) << sources;
    std::vector<float> s = pulse.record(PulseServer::kToneSource, 1.0);
    ASSERT_GE(s.size(), 48000u);
    // Every 100 ms window of the second half carries the tone (no 2-second gaps).
    for (size_t w = s.size() / 2; w + 9600 <= s.size(); w += 9600) {
        double energy = 0;
        for (size_t i = w; i < w + 9600; ++i) energy += double(s[i]) * s[i];
        EXPECT_GT(std::sqrt(energy / 9600), 0.05) << "window at " << w;
    }
}
