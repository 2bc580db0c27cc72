// The figures of the "stats" report and the auto-degrade rule.
#include "app/stats.h"

#include <gtest/gtest.h>

namespace {

// The rank is q * (n - 1) rounded half up, so the result is an element of the list and not a value
// between two: ten values at 0.95 give 8.55, index 9, the 100. An empty list gives 0.
TEST(Stats, NearestRankPercentiles) {
    struct Case {
        std::vector<double> sorted;
        double q, want;
    } cases[] = {
        {{}, 0.5, 0},
        {{7}, 0.5, 7},
        {{7}, 0.95, 7},
        {{1, 2, 3, 4}, 0.5, 3},  // index trunc(1.5 + 0.5) = 2
        {{1, 2, 3, 4}, 0.95, 4},
        {{1, 2, 3}, 0.5, 2},
        {{1, 2}, 0.25, 1},       // index trunc(0.25 + 0.5) = 0
        {{1, 2}, 0.5, 2},        // index trunc(0.5 + 0.5) = 1: halves round up
        {{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, 0.95, 100},
        {{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, 0.5, 60},
        {{1, 2, 3}, 1.0, 3},
        {{1, 2, 3}, 5.0, 3},     // limited to the last element
        {{1, 2, 3}, 0.0, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(percentile(c.sorted, c.q), c.want) << c.sorted.size() << " q=" << c.q;
}

TEST(Stats, ProcessFiguresAreReal) {
    int64_t before = processCpuTime();
    // volatile makes the compiler carry out each addition; without it the loop could be dropped
    // and the strict comparison below might see no processor time pass.
    volatile double sink = 0;
    for (int i = 0; i < 5000000; ++i) sink = sink + i * 0.5;
    EXPECT_GT(processCpuTime(), before);
    // Both bounds only catch a failed reading or a wrong unit: 20 MB given in bytes would be
    // 20,000,000 and break the upper one.
    EXPECT_GT(processMemoryMB(), 1.0);
    EXPECT_LT(processMemoryMB(), 100000.0);
}

TEST(Stats, DegradeAfterExactlyThreeLaggingReports) {
    // Each row: skipped slots of one report, the preview rate before it,
    // whether that report degrades, the rate after it.
    struct Step {
        int64_t lagged;
        bool fires;
        int rateAfter;
    };
    // The rows fix what counts as lag: 2 skipped slots do, 1 does not and ends the run. Firing
    // also needs a rate above 10, so previews at 10 or 5 keep theirs.
    struct Case {
        const char* name;
        int startRate;
        std::vector<Step> steps;
    } cases[] = {
        {"three in a row", 30, {{2, false, 30}, {5, false, 30}, {2, true, 10}}},
        {"a clean report resets", 30, {{2, false, 30}, {2, false, 30}, {1, false, 30}, {2, false, 30}, {2, false, 30}, {3, true, 10}}},
        {"no lag at all", 60, {{0, false, 60}, {0, false, 60}, {0, false, 60}, {0, false, 60}}},
        {"never below 10", 10, {{9, false, 10}, {9, false, 10}, {9, false, 10}, {9, false, 10}}},
        {"a slow preview stays slow", 5, {{9, false, 5}, {9, false, 5}, {9, false, 5}}},
        {"once lowered, lag does nothing more", 30, {{2, false, 30}, {2, false, 30}, {2, true, 10}, {2, false, 10}, {2, false, 10}, {2, false, 10}}},
        {"one above the floor", 11, {{2, false, 11}, {2, false, 11}, {2, true, 10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DegradeRule rule;
        std::atomic<int> rate{c.startRate};
        bool everFired = false;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            // report() lowers the rate through the atomic it is handed, so the rate is read after
            // the call.
            EXPECT_EQ(rule.report(s.lagged, rate), s.fires) << "report " << i;
            EXPECT_EQ(rate.load(), s.rateAfter) << "report " << i;
            // The mark is a latch: once a report has fired, degraded() stays true while later ones
            // return false.
            everFired = everFired || s.fires;
            EXPECT_EQ(rule.degraded(), everFired) << "report " << i;
        }
    }
}

TEST(Stats, ARaisedPreviewCanDegradeAgainButStaysMarked) {
    // "preview.config" may raise the rate again; lag then counts anew.
    DegradeRule rule;
    std::atomic<int> rate{30};
    for (int i = 0; i < 3; ++i) rule.report(4, rate);
    ASSERT_EQ(rate.load(), 10);
    // The rate is written past the rule. Firing used up the count, so two more reports stay quiet
    // and the third lowers 60 to 10.
    rate = 60;
    EXPECT_FALSE(rule.report(4, rate));
    EXPECT_FALSE(rule.report(4, rate));
    EXPECT_TRUE(rule.report(4, rate));
    EXPECT_EQ(rate.load(), 10);
    EXPECT_TRUE(rule.degraded());
}

}  // namespace
