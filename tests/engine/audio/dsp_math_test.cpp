/*
 * Sweeps both decibel conversions in small steps against the double-precision library and bounds
 * the worst error. Gain error is relative because the gains span twelve decades; 0 dB must give
 * exactly 1.
 */
#include "audio/dsp_math.h"

#include <gtest/gtest.h>

#include <cmath>

TEST(DspMathTest, DecibelConversionsMatchTheLibrary) {
    double worstDb = 0, worstGain = 0;
    for (double x = 1e-9; x < 64; x *= 1.0137) {
        worstDb = std::max(worstDb, std::fabs(linearToDb(float(x)) - 20 * std::log10(x)));
    }
    for (double db = -180; db <= 60; db += 0.0173) {
        double want = std::pow(10.0, db / 20);
        worstGain = std::max(worstGain, std::fabs(dbToGain(float(db)) - want) / want);
    }
    EXPECT_LT(worstDb, 2e-5);    // dB
    EXPECT_LT(worstGain, 2e-6);  // relative
    EXPECT_EQ(dbToGain(0), 1.0f);
}
