/*
 * Drives the audio filters from the outside: a filter is made by type name, configured from JSON
 * and fed interleaved stereo floats, which process() changes in place. The samples or the stats()
 * figures are then compared with values worked out from the settings. Filters carry state from one
 * call to the next, so the blocks of one signal must go through the same instance in order, and
 * steady figures are read only once the start has settled. Times are counted in frames at 48 kHz,
 * 48 to the millisecond.
 */
#include "audio/audio_filter.h"
#include "audio_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace audiotest;

namespace {

// EXPECT and not ASSERT, because ASSERT can only be used in functions returning void. An unknown
// type therefore records a failure and returns null, which the callers do not check.
std::unique_ptr<AudioFilter> makeConfigured(const char* type, const Json& params) {
    auto f = makeAudioFilter(type);
    EXPECT_TRUE(f) << type;
    if (f) f->configure(params);
    return f;
}

// Runs a whole signal through in 480-frame blocks, as the mixer does.
void runBlocks(AudioFilter& f, std::vector<float>& s) {
    // The vector holds two floats per frame, so frame number at begins at index 2 * at. The last
    // block may be short: 1000 frames go through as 480, 480 and 40.
    size_t frames = s.size() / 2;
    for (size_t at = 0; at < frames; at += 480) f.process(s.data() + 2 * at, int(std::min<size_t>(480, frames - at)));
}

// Steady-state gain in dB of a filter for a sine of hz.
double responseDb(const char* type, const Json& params, double hz) {
    auto f = makeConfigured(type, params);
    auto s = sine(hz, 0.25, 48000);
    // process() overwrites its input, so the original is copied first for the ratio below. Only
    // the second half of the second is measured, which keeps the filter's settling out of the
    // figure.
    auto in = s;
    runBlocks(*f, s);
    return toDb(rmsLeft(s, 24000, 48000) / rmsLeft(in, 24000, 48000));
}

Json params(const char* text) { return Json::parse(text); }

}  // namespace

TEST(AudioFilterTest, UnknownTypeMakesNoFilter) {
    EXPECT_FALSE(makeAudioFilter("reverb"));
    EXPECT_FALSE(makeAudioFilter(""));
    for (const char* t : {"gain", "invert", "gate", "compressor", "expander", "limiter", "eq3", "highpass", "noise"})
        EXPECT_TRUE(makeAudioFilter(t)) << t;
}

TEST(AudioFilterTest, VstFiltersComeFromTheMakerTheEngineGives) {
    // Without a maker the kind is refused like an unknown one.
    EXPECT_FALSE(makeAudioFilter("vst"));
    EXPECT_FALSE(makeAudioFilter("vst", AudioFilterMakers{}));
    int made = 0;
    AudioFilterMakers makers;
    // The maker counts its calls and hands back an invert filter, so the flipped signs below show
    // that the result really came from it.
    makers.vst = [&] {
        ++made;
        return makeAudioFilter("invert");
    };
    auto f = makeAudioFilter("vst", makers);
    ASSERT_TRUE(f);
    EXPECT_EQ(made, 1);
    std::vector<float> s = {0.5f, -0.25f};
    f->process(s.data(), 1);
    EXPECT_EQ(s, (std::vector<float>{-0.5f, 0.25f}));
    // The other kinds never ask it.
    EXPECT_TRUE(makeAudioFilter("gain", makers));
    EXPECT_EQ(made, 1);
}

// Text is read up to its first non-numeric character ("-12dB" is -12) and true counts as 1.
// Objects, arrays, null, words and infinity give 0 dB, and the range ends at 30 dB either way.
TEST(AudioFilterTest, GainReadsEveryKindOfValue) {
    struct Case {
        const char* params;
        double db;
    } cases[] = {
        {R"({"db":6})", 6},       {R"({"db":"6"})", 6},    {R"({"db":true})", 1},  {R"({"db":{}})", 0},
        {R"({"db":[3]})", 0},     {R"({"db":null})", 0},   {R"({"db":40})", 30},   {R"({"db":-45})", -30},
        {R"({"db":"-12dB"})", -12}, {R"({"db":"abc"})", 0}, {R"({"db":"inf"})", 0}, {"null", 0},
    };
    for (const Case& c : cases) {
        auto f = makeConfigured("gain", params(c.params));
        float s[4] = {0.5f, -0.25f, 0.1f, 0.0f};
        f->process(s, 2);
        // Decibels of amplitude: 6 dB is a factor of 1.995, which takes 0.5 to 0.998.
        double g = std::pow(10.0, c.db / 20);
        EXPECT_NEAR(s[0], 0.5 * g, 1e-5) << c.params;
        EXPECT_NEAR(s[1], -0.25 * g, 1e-5) << c.params;
        EXPECT_TRUE(f->stats().isNull());
    }
}

TEST(AudioFilterTest, InvertFlipsTheSignBit) {
    auto f = makeConfigured("invert", Json());
    float s[4] = {0.5f, -0.25f, 0.0f, 1.0f};
    f->process(s, 2);
    EXPECT_EQ(s[0], -0.5f);
    EXPECT_EQ(s[1], 0.25f);
    // 0.0f and -0.0f compare equal, so only the sign bit can show that a zero was flipped too.
    EXPECT_TRUE(std::signbit(s[2]));
    EXPECT_EQ(s[3], -1.0f);
}

TEST(AudioFilterTest, GateOpensWithAttackHoldsThenReleases) {
    auto f = makeConfigured("gate", Json());  // -26/-32 dB, 25/150/200 ms
    // Closed: silence in, silence out; a quiet signal stays shut.
    auto quiet = constant(0.01f, 0.01f, 480);
    f->process(quiet.data(), 480);
    // Index 958 is the left sample of frame 479, the last of the block.
    EXPECT_EQ(quiet[958], 0.0f);
    EXPECT_FALSE(f->stats().get("open").asBool(true));

    // A burst opens it; the gain climbs one attack step (1/1200) per frame.
    auto burst = constant(0.5f, 0.5f, 2400);
    runBlocks(*f, burst);
    // The attack of 25 ms is 1200 frames. Frame 0 already has one step, so frame 599 stands at
    // 600/1200, one half, and from frame 1199 on the gain stays at 1.
    for (int i : {0, 1, 599, 1199, 2000}) EXPECT_NEAR(burst[2 * i] / 0.5, std::min((i + 1) / 1200.0, 1.0), 1e-4) << i;
    EXPECT_TRUE(f->stats().get("open").asBool(false));

    // Then a signal under the close level: the envelope decays below it after
    // ln(0.5 / 10^-1.6) * 480 frames, the gate holds 9600 more, then the gain
    // falls by 1/7200 per frame.
    auto tail = constant(0.01f, 0.01f, 24000);
    runBlocks(*f, tail);
    // The close level of -32 dB is 10^-1.6 = 0.0251, and ln(0.5 / 0.0251) is 2.991, so the
    // envelope needs 1436 frames. The gain is then halfway down at frame 1436 + 9600 + 3600 =
    // 14636.
    const int below = int(std::ceil(std::log(0.5 / std::pow(10.0, -1.6)) * 480));
    auto gainAt = [&](int i) { return tail[2 * i] / 0.01; };
    EXPECT_NEAR(gainAt(below + 9500), 1.0, 1e-4);
    EXPECT_NEAR(gainAt(below + 9600 + 3600), 0.5, 0.01);
    // 7300 frames is just past the full release of 7200, so the gain must have stopped at exactly
    // 0.
    EXPECT_EQ(gainAt(below + 9600 + 7300), 0.0);
    EXPECT_FALSE(f->stats().get("open").asBool(true));
}

TEST(AudioFilterTest, GateCloseAboveOpenActsAsOpenLevel) {
    struct Case {
        const char* params;
        bool closes;
    } cases[] = {
        {R"({"open":-20,"close":-10,"hold":0})", true},   // close level becomes -20 dB
        {R"({"open":-20,"close":-40,"hold":0})", false},  // 0.05 sits between the levels
    };
    for (const Case& c : cases) {
        auto f = makeConfigured("gate", params(c.params));
        auto burst = constant(0.5f, 0.5f, 4800);
        runBlocks(*f, burst);
        // 0.05 is about -26 dB. It lies under a close level of -20 dB (0.1), so the gate shuts,
        // but over one of -40 dB (0.01), so the gate stays open.
        auto tail = constant(0.05f, 0.05f, 48000);
        runBlocks(*f, tail);
        EXPECT_EQ(!f->stats().get("open").asBool(false), c.closes) << c.params;
    }
}

// Above the threshold the output level is threshold + (input - threshold) / ratio + output gain.
// By default 0.5 is -6 dB, 12 dB over -18, and comes out 3 dB over it, at -15 dB. The clamps are
// -60 dB for the threshold and 32 for the ratio.
TEST(AudioFilterTest, CompressorSteadyStateFollowsRatio) {
    struct Case {
        const char* params;
        float level;      // DC input
        double outDb;     // expected steady output level
    } cases[] = {
        {"null", 0.5f, -18 + (toDb(0.5) + 18) / 4},
        {R"({"ratio":2,"threshold":-30})", 0.5f, -30 + (toDb(0.5) + 30) / 2},
        {R"({"ratio":8,"threshold":-12,"output":6})", 1.0f, -12 + 12.0 / 8 + 6},
        {R"({"ratio":100,"threshold":-70})", 1.0f, -60 + 60.0 / 32},  // both clamped
        {"null", 0.1f, toDb(0.1)},                                     // under the threshold
    };
    for (const Case& c : cases) {
        auto f = makeConfigured("compressor", params(c.params));
        auto s = constant(c.level, c.level, 48000);
        runBlocks(*f, s);
        EXPECT_NEAR(toDb(s[2 * 47999]), c.outDb, 0.05) << c.params;
    }
}

TEST(AudioFilterTest, CompressorLeavesQuietSignalUntouchedAndReportsReduction) {
    auto f = makeConfigured("compressor", Json());
    auto s = sine(1000, 0.1, 4800);  // -20 dBFS peak
    auto in = s;
    runBlocks(*f, s);
    // Exact equality: under the threshold the samples must not even pick up rounding from a gain
    // close to 1.
    EXPECT_EQ(s, in);
    EXPECT_EQ(f->stats().get("reductionDb").asNumber(-1), 0);

    auto loud = sine(1000, 1.0, 48000);
    runBlocks(*f, loud);
    // Full scale is 18 dB over the threshold and 4:1 takes away three quarters of that, 13.5 dB.
    // The reduction is reported as a negative number.
    EXPECT_NEAR(f->stats().get("reductionDb").asNumber(0), -13.5, 0.6);
}

TEST(AudioFilterTest, CompressorAttackAndReleaseTimes) {
    auto f = makeConfigured("compressor", Json());  // attack 6 ms, release 60 ms
    // An input of 1.0 is 0 dB, so the output level in dB is the gain itself. The quiet part
    // further down has to be divided by its 0.01 first.
    auto step = constant(1.0f, 1.0f, 48000);
    runBlocks(*f, step);
    // One attack time (288 frames) covers 63 % of the -13.5 dB target.
    EXPECT_NEAR(toDb(step[2 * 288]), -13.5 * (1 - std::exp(-1.0)), 0.3);
    EXPECT_NEAR(toDb(step[2 * 47999]), -13.5, 0.05);

    auto quiet = constant(0.01f, 0.01f, 48000);
    runBlocks(*f, quiet);
    // The detector needs ~500 frames to fall under the threshold; after one
    // release time more (2880 frames) about a third of the reduction is left.
    EXPECT_NEAR(toDb(quiet[2 * 3380] / 0.01), -13.5 * std::exp(-1.0), 1.5);
    EXPECT_NEAR(toDb(quiet[2 * 47999] / 0.01), 0, 0.05);
}

// Below the threshold the gain in dB is (input - threshold) * (ratio - 1), never under -60. The
// floor row would otherwise ask for -60 * 31 = -1860 dB.
TEST(AudioFilterTest, ExpanderRatioAndFloor) {
    struct Case {
        const char* params;
        float level;
        double gainDb;
    } cases[] = {
        {"null", 0.001f, -20},                                  // 2:1 at -40: -60 dB in, 20 dB down
        {R"({"ratio":1})", 0.001f, 0},                          // ratio 1 never changes anything
        {R"({"ratio":32,"threshold":0})", 0.001f, -60},         // floor
        {"null", 0.5f, 0},                                      // above the threshold
    };
    for (const Case& c : cases) {
        auto f = makeConfigured("expander", params(c.params));
        auto s = constant(c.level, c.level, 48000);
        runBlocks(*f, s);
        EXPECT_NEAR(toDb(s[2 * 47999] / c.level), c.gainDb, 0.05) << c.params;
        EXPECT_GE(f->stats().get("reductionDb").asNumber(0), -60.0001) << c.params;
    }
}

TEST(AudioFilterTest, LimiterCeilingIsNeverExceeded) {
    {
        auto f = makeConfigured("limiter", params(R"({"threshold":0})"));
        // One frame per call. The first peaks exactly at the ceiling and passes; the second peaks
        // at 2.0, and both sides get the same factor of one half, so -1.0 becomes -0.5 although it
        // was within the limit.
        float s[6] = {1.0f, -0.9f, 2.0f, -1.0f, 0.5f, 0.5f};
        f->process(s, 1);
        EXPECT_EQ(s[0], 1.0f);
        EXPECT_EQ(s[1], -0.9f);
        f->process(s + 2, 1);
        EXPECT_EQ(s[2], 1.0f);  // halved at once
        EXPECT_EQ(s[3], -0.5f);
        EXPECT_NEAR(f->stats().get("reductionDb").asNumber(0), toDb(0.5), 1e-4);
    }
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-4, 4);
    for (double threshold : {-6.0, -20.0, -60.0, -80.0}) {
        auto f = makeConfigured("limiter", Json::object().set("threshold", threshold));
        std::vector<float> s(2 * 48000);
        for (float& v : s) v = d(rng);
        runBlocks(*f, s);
        // Thresholds stop at -60 dB, so the -80 case is held to 0.001. The tiny factor in the
        // check allows for float rounding.
        float ceiling = float(std::pow(10.0, std::max(threshold, -60.0) / 20));
        float peak = 0;
        for (float v : s) peak = std::max(peak, std::fabs(v));
        EXPECT_LE(peak, ceiling * 1.00001f) << threshold;
    }
}

TEST(AudioFilterTest, EqualiserBandsAtChosenFrequencies) {
    // Each band is probed where it acts and again far away, where the gain must stay near 0 dB.
    struct Case {
        const char* params;
        double hz;
        double db;
        double tolerance;
    } cases[] = {
        {R"({"low":6})", 50, 6, 0.5},     {R"({"low":6})", 10000, 0, 0.3},
        {R"({"high":6})", 15000, 6, 0.5}, {R"({"high":6})", 50, 0, 0.3},
        {R"({"mid":-12})", 1000, -12, 0.3}, {R"({"mid":-12})", 50, 0, 0.5},
        {R"({"low":30})", 30, 20, 0.8},   // clamped to 20 dB
    };
    for (const Case& c : cases)
        EXPECT_NEAR(responseDb("eq3", params(c.params), c.hz), c.db, c.tolerance) << c.params << " at " << c.hz;

    auto f = makeConfigured("eq3", params(R"({"low":0,"mid":0,"high":0})"));
    auto s = sine(300, 0.7, 4800);
    auto in = s;
    runBlocks(*f, s);
    EXPECT_EQ(s, in);  // bit for bit
}

// The cutoff is the -3 dB point, and two octaves below it the loss is 48 dB. The clamp rows rely
// on this: a cutoff of 5 Hz left as it is would pass 20 Hz almost whole, and 5000 Hz would cut
// 1000 Hz far below -3 dB.
TEST(AudioFilterTest, HighPassResponseAndCutoffClamp) {
    struct Case {
        const char* params;
        double hz;
        double db;
        double tolerance;
    } cases[] = {
        {"null", 1000, 0, 0.1},                        // 80 Hz by default
        {"null", 80, -3, 0.3},
        {"null", 20, -48, 3},                          // 24 dB per octave
        {R"({"cutoff":5})", 20, -3, 0.3},              // clamped to 20 Hz
        {R"({"cutoff":5000})", 1000, -3, 0.3},         // clamped to 1000 Hz
        {R"({"cutoff":5000})", 250, -48, 3},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(responseDb("highpass", params(c.params), c.hz), c.db, c.tolerance) << c.params << " at " << c.hz;
}

TEST(AudioFilterTest, NoiseReducesNoiseAndReportsVoice) {
    auto f = makeConfigured("noise", Json());
    std::mt19937 rng(3);
    std::normal_distribution<float> d(0, 0.03f);
    std::vector<float> s(2 * 48000 * 3);
    for (float& v : s) v = d(rng);
    auto in = s;
    runBlocks(*f, s);
    // The first two seconds are left for the filter to settle. Over the third, the noise must fall
    // below half its RMS, a drop of more than 6 dB.
    const size_t lastSecond = 48000 * 2;
    EXPECT_LT(rmsLeft(s, lastSecond, 48000 * 3), 0.5 * rmsLeft(in, lastSecond, 48000 * 3));
    Json st = f->stats();
    ASSERT_TRUE(st.get("voice").isNumber());
    EXPECT_GE(st.get("voice").asNumber(-1), 0);
    EXPECT_LE(st.get("voice").asNumber(2), 1);
}

TEST(AudioFilterTest, NoisePassesOddBlocksAndMixZero) {
    auto f = makeConfigured("noise", Json());
    // One frame short of a 480-frame block, and two blocks in a single call: both lengths must
    // come back unchanged.
    for (int frames : {479, 960}) {
        auto s = sine(440, 0.3, frames);
        auto in = s;
        f->process(s.data(), frames);
        EXPECT_EQ(s, in) << frames;
    }
    // With mix at 0 the output must equal the input sample for sample, so no delay may appear
    // either, while the voice figure is still reported.
    auto dry = makeConfigured("noise", params(R"({"mix":0})"));
    auto s = sine(440, 0.3, 480 * 20);
    auto in = s;
    runBlocks(*dry, s);
    EXPECT_EQ(s, in);
    EXPECT_TRUE(dry->stats().get("voice").isNumber());
}
