#include "outputs/encoder_args.h"
#include "outputs/output_settings.h"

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

TEST(KbpsRead, LargestBitrateGivesPositiveBufferSizes) {
    for (const char* encoder : {"libx264", "h264_nvenc", "h264_qsv", "h264_amf"}) {
        SCOPED_TRACE(encoder);
        auto args = encoderArgs(encoder, kMaxKbps, 60, true);
        EXPECT_EQ(after(args, "-b:v"), "200000k");
        EXPECT_EQ(after(args, "-bufsize"), "400000k");
    }
    // Even a value that never passed the settings' reader does not wrap around.
    EXPECT_EQ(after(encoderArgs("libx264", 2147483647, 60, false), "-bufsize"), "4294967294k");
}
