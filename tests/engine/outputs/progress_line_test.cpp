#include "outputs/progress_line.h"

#include <gtest/gtest.h>

TEST(ProgressLineTest, OnlyKeyValueLinesWithPlainKeysAreProgress) {
    struct Case {
        const char* line;
        bool progress;
        const char* key;
        const char* value;
    };
    const Case cases[] = {
        {"frame=120", true, "frame", "120"},
        {"total_size=N/A", true, "total_size", "N/A"},
        {"stream_0_0_q=23.0", true, "stream_0_0_q", "23.0"},
        {"out_time=00:00:04.000000", true, "out_time", "00:00:04.000000"},
        {"progress=end", true, "progress", "end"},
        {"speed=", true, "speed", ""},
        // An ffmpeg error that starts with a URL is a message, not progress.
        {"rtmp://127.0.0.1:1935/live/x?a=b: Connection refused", false, "", ""},
        {"[flv @ 0x55] Failed to update header with correct duration.", false, "", ""},
        {"Option x=y not found", false, "", ""},
        {"Frame=1", false, "", ""},
        {"=value", false, "", ""},
        {"a_key_of_twenty_four_bb_=1", false, "", ""},
        {"a_key_of_twenty_three_b=1", true, "a_key_of_twenty_three_b", "1"},
        {"no equals sign", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string key, value;
        ASSERT_EQ(parseProgressLine(c.line, key, value), c.progress) << c.line;
        if (c.progress) {
            EXPECT_EQ(key, c.key);
            EXPECT_EQ(value, c.value);
        }
    }
}

TEST(ProgressLineTest, LiveNeedsAPositiveByteCount) {
    for (const char* v : {"", "0", "000", "N/A", "-5", "12a"}) EXPECT_FALSE(positiveDecimal(v)) << v;
    for (const char* v : {"1", "48", "0012"}) EXPECT_TRUE(positiveDecimal(v)) << v;
}

TEST(ProgressLineTest, SplitterKeepsWholeLinesOnly) {
    LineSplitter s(10);
    std::vector<std::string> lines;
    auto feed = [&](std::string_view bytes) {
        s.feed(bytes.data(), bytes.size(), [&](const std::string& l) { lines.push_back(l); });
    };
    feed("fra");
    feed("me=1\r\n\n\nbitrate=2\n");
    feed("0123456789abc\ntail");  // a line over 10 bytes is cut there; "tail" never ends
    EXPECT_EQ(lines, (std::vector<std::string>{"frame=1", "bitrate=2", "0123456789", "abc"}));
}

TEST(ProgressLineTest, TheLastSixMessagesExplainAFailure) {
    RecentLines recent;
    EXPECT_EQ(recent.joined(), "");
    for (int i = 1; i <= 7; ++i) recent.push("warning " + std::to_string(i));
    EXPECT_EQ(recent.joined(), "warning 2\nwarning 3\nwarning 4\nwarning 5\nwarning 6\nwarning 7\n");
}
