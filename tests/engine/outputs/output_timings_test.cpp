/*
 * Gives parseOutputTimings a fake environment through a lookup function and checks which texts may
 * replace a default wait.
 */
#include "outputs/output_timings.h"

#include <gtest/gtest.h>
#include <map>
#include <string>

TEST(OutputTimingsTest, OnlySaneValuesShortenTheWaits) {
    struct Case {
        const char* value;
        int expected;  // the stall time that results
    };
    // Whole numbers from 100 to 600000 are taken, both ends included; trailing letters or too many
    // digits give the default, as if unset.
    const Case cases[] = {
        {nullptr, 30000}, {"", 30000}, {"1500", 1500}, {"100", 100}, {"99", 30000}, {"0", 30000},
        {"-5", 30000},    {"2s", 30000}, {"600000", 600000}, {"600001", 30000}, {"99999999999999999999", 30000},
    };
    for (const Case& c : cases) {
        std::map<std::string, const char*> env = {{"MIVORA_TEST_ENCODER_STALL_MS", c.value},
                                                  {"MIVORA_TEST_ENCODER_STOP_MS", "2000"}};
        OutputTimings t = parseOutputTimings([&](const char* name) {
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second;
        });
        EXPECT_EQ(t.stallMs, c.expected) << (c.value ? c.value : "(unset)");
        // A refused stall time does not spoil its neighbour.
        EXPECT_EQ(t.stopIdleMs, 2000);
        EXPECT_EQ(t.connectMs, 20000);
    }
}
