/*
 * Checks how raw ffmpeg output becomes things the engine can act on. LineSplitter turns arbitrary
 * chunks of bytes into lines, parseProgressLine tells key=value progress from messages,
 * positiveDecimal judges a byte count, and FailureLine picks from tagged log lines the one shown
 * to the user. The tests feed literal strings and start no process, so a new ffmpeg wording can be
 * covered by adding a row to a table.
 */
#include "outputs/progress_line.h"

#include <gtest/gtest.h>

TEST(ProgressLineTest, OnlyKeyValueLinesWithPlainKeysAreProgress) {
    struct Case {
        const char* line;
        bool progress;
        const char* key;
        const char* value;
    };
    // The two long keys pin the length limit: 23 characters before the equals sign pass, 24 do
    // not. Capitals, spaces and an empty key also turn a line into a message, while an empty
    // value, as in "speed=", is still progress.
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
        // Key and value are compared only for accepted lines; what a refused line leaves in them
        // is not part of the contract tested here.
        ASSERT_EQ(parseProgressLine(c.line, key, value), c.progress) << c.line;
        if (c.progress) {
            EXPECT_EQ(key, c.key);
            EXPECT_EQ(value, c.value);
        }
    }
}

TEST(ProgressLineTest, LiveNeedsAPositiveByteCount) {
    // Zero in any length, signs and trailing letters all count as not positive. Leading zeros do
    // no harm as long as some digit is not zero, as "0012" shows.
    for (const char* v : {"", "0", "000", "N/A", "-5", "12a"}) EXPECT_FALSE(positiveDecimal(v)) << v;
    for (const char* v : {"1", "48", "0012"}) EXPECT_TRUE(positiveDecimal(v)) << v;
}

TEST(ProgressLineTest, SplitterKeepsWholeLinesOnly) {
    // The limit of 10 bytes is tiny on purpose, so that a short literal can run over it.
    LineSplitter s(ffmpegOutputLines(10));
    std::vector<std::string> lines;
    auto feed = [&](std::string_view bytes) {
        s.feed(bytes.data(), bytes.size(), [&](const std::string& l) { lines.push_back(l); });
    };
    feed("fra");
    // Finishes the line begun by the previous feed, giving "frame=1". The carriage return is
    // dropped and the two empty lines produce no callback.
    feed("me=1\r\n\n\nbitrate=2\n");
    feed("0123456789abc\ntail");  // a line over 10 bytes is cut there; "tail" never ends
    EXPECT_EQ(lines, (std::vector<std::string>{"frame=1", "bitrate=2", "0123456789", "abc"}));
}

// What ffmpeg 5.1 with "-loglevel level+warning" wrote before it failed
// (addresses shortened), and the line the user is shown.
TEST(ProgressLineTest, TheFailureIsTheLastErrorThatNamesACause) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        const char* shown;
    };
    // In the expected text the level tag and the component's address are gone, but its name stays:
    // "[h264_nvenc @ 0x55d8] [error] Cannot load..." becomes "[h264_nvenc] Cannot load...". A
    // later error normally replaces an earlier one, except that general consequences such as
    // "Conversion failed!" do not displace a cause already found. Warnings, untagged lines and an
    // empty "[error]" never become the reason.
    const Case cases[] = {
        {"refused ingest",
         {"[tcp @ 0x5611fd9111c0] [error] Connection to tcp://127.0.0.1:1?tcp_nodelay=0 failed: Connection refused",
          "[rtmp @ 0x5611fd914300] [error] Cannot open connection tcp://127.0.0.1:1?tcp_nodelay=0",
          "[error] rtmp://127.0.0.1:1/live/****: Connection refused"},
         "rtmp://127.0.0.1:1/live/****: Connection refused"},
        {"full disk",
         {"[libx264 @ 0x55d1] [warning] VBV underflow (frame 80, -3312 bits)",
          "[error] av_interleaved_write_frame(): No space left on device",
          "[error] Error writing trailer of /v/take.mkv: No space left on device",
          "[error] Error closing file /v/take.mkv: No space left on device",
          "[flv @ 0x55d2] [warning] Failed to update header with correct duration."},
         "Error closing file /v/take.mkv: No space left on device"},
        {"missing hardware: the cause, not its consequence",
         {"[h264_nvenc @ 0x55d8] [error] Cannot load libcuda.so.1",
          "[error] Error initializing output stream 0:0 -- Error while opening encoder for output stream #0:0 - "
          "maybe incorrect parameters such as bit_rate, rate, width or height",
          "[error] Conversion failed!"},
         "[h264_nvenc] Cannot load libcuda.so.1"},
        {"a library that prints for itself",
         {"x264 [error]: invalid preset 'nosuch'",
          "[libx264 @ 0x559f] [error] Error setting preset/tune nosuch/(null).",
          "[error] Error initializing output stream 0:0 -- Error while opening encoder for output stream #0:0 - "
          "maybe incorrect parameters such as bit_rate, rate, width or height"},
         "[libx264] Error setting preset/tune nosuch/(null)."},
        {"a consequence is better than nothing",
         {"[warning] Guessed Channel Layout for Input Stream #1.0 : stereo", "[error] Conversion failed!"},
         "Conversion failed!"},
        {"a picture cut short",
         {"[rawvideo @ 0x55a7] [warning] Packet corrupt (stream = 0, dts = 0).",
          "[warning] /run/mivora/mivora-7-record-1-v: corrupt input packet in stream 0",
          "[rawvideo @ 0x55a8] [error] Invalid buffer size, packet size 1000 < expected frame_size 1382400",
          "[error] Error while decoding stream #0:0: Invalid argument"},
         "Error while decoding stream #0:0: Invalid argument"},
        {"warnings only: no reason",
         {"[libx264 @ 0x55] [warning] VBV underflow", "[mp4 @ 0x56] [warning] Non-monotonous DTS",
          "[warning] Finishing stream without any data written to it.", "frame=12", "Unbracketed text", "[error]"},
         ""},
    };
    for (const Case& c : cases) {
        FailureLine failure;
        // Order matters, since the choice depends on which error came last; a fresh FailureLine
        // per case keeps one case's cause out of the next.
        for (const std::string& line : c.lines) failure.push(line);
        EXPECT_EQ(failure.text(), c.shown) << c.what;
    }
}
