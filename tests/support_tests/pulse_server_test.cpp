// The fixture itself: a private server whose tone source really carries a
// steady tone (the audio tests rely on it).
#include "support/pulse_server.h"

#include <algorithm>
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
    // And it is the 440 Hz it claims: 880 zero crossings a second on the
    // left side (exact zeros are a late stream's padding, left out).
    size_t sounding = 0;
    int crossings = 0;
    float peak = 0, last = 0;
    for (size_t i = 0; i < s.size() / 2; ++i) {
        const float v = s[2 * i];
        peak = std::max(peak, std::fabs(v));
        if (v == 0.0f) continue;
        ++sounding;
        if (last != 0.0f && (last < 0) != (v < 0)) ++crossings;
        last = v;
    }
    EXPECT_GT(peak, 0.05f);
    ASSERT_GT(sounding, 0u);
    EXPECT_NEAR(crossings * 48000.0 / double(sounding), 880, 60);
}
