#include "outputs/encoder_args.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// The value after an option in an argument list ("" when absent).
std::string after(const std::vector<std::string>& args, const std::string& option) {
    auto it = std::find(args.begin(), args.end(), option);
    return it != args.end() && it + 1 != args.end() ? *(it + 1) : "";
}

}  // namespace

TEST(KbpsRead, KbpsIsReadFiniteAndWithinItsRange) {
    struct Case {
        const char* json;
        int kbps;
    };
    const Case cases[] = {
        {"2500.9", 2500},      {"null", 6000},         {"\"4000\"", 4000},      {"nan", 6000},
        {"\"nan\"", 6000},     {"inf", 6000},          {"\"-inf\"", 6000},      {"1e300", kMaxKbps},
        {"-1e300", kMinKbps},  {"2147483648", kMaxKbps}, {"-2147483648", kMinKbps}, {"0", kMinKbps},
        {"-5", kMinKbps},      {"[]", 6000},
    };
    for (const Case& c : cases) {
        bool ok = false;
        Json v = Json::parse(c.json, &ok);
        ASSERT_TRUE(ok) << c.json;
        EXPECT_EQ(readKbps(v, 6000), c.kbps) << c.json;
    }
}

TEST(KbpsRead, LargestBitrateGivesPositiveBufferSizes) {
    for (const char* encoder : {"libx264", "h264_nvenc", "h264_qsv", "h264_amf"}) {
        SCOPED_TRACE(encoder);
        auto args = encoderArgs(encoder, kMaxKbps, 60, true);
        EXPECT_EQ(after(args, "-b:v"), "200000k");
        EXPECT_EQ(after(args, "-bufsize"), "400000k");
    }
    // Even a value that never passed readKbps does not wrap around.
    EXPECT_EQ(after(encoderArgs("libx264", 2147483647, 60, false), "-bufsize"), "4294967294k");
}
