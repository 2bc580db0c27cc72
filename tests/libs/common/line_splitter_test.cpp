/*
 * Checks how a byte stream that arrives in arbitrary pieces is cut into lines. Each table row
 * feeds its reads in order to one splitter, optionally ends the stream, and compares the lines
 * handed to a callback. The options decide what a carriage return means and what happens to a line
 * longer than the cap. Two further tests cover the default options and the count of dropped lines.
 */
#include "libs/common/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;
using CR = LineSplitter::CarriageReturn;
using Long = LineSplitter::LongLine;

// Feeds the reads one after another, then (when asked) ends the stream.
Lines split(LineSplitter::Options options, const std::vector<std::string>& reads, bool finish) {
    // One splitter serves all reads, since an unfinished line, a CR waiting for its LF and the
    // skipping of a long line must carry over from one feed to the next.
    LineSplitter splitter(options);
    Lines lines;
    auto take = [&](const std::string& l) { lines.push_back(l); };
    for (const std::string& r : reads) splitter.feed(r.data(), r.size(), take);
    // Without this call an unterminated last line stays inside the splitter and is missing from
    // the result.
    if (finish) splitter.finish(take);
    return lines;
}

}  // namespace

TEST(LineSplitterTest, EdgeCases) {
    // The cap of 8 bytes in all three sets keeps the inputs short: "12345678" just fits and a
    // ninth byte triggers the long-line rule.
    const LineSplitter::Options removeSplit{8, CR::Removed, Long::Split};
    const LineSplitter::Options endTruncate{8, CR::EndsLine, Long::Truncate};
    const LineSplitter::Options keepDrop{8, CR::Kept, Long::Drop};
    struct Case {
        const char* what;
        LineSplitter::Options options;
        std::vector<std::string> reads;
        bool finish;
        Lines lines;
    };
    // Worked example for the cap across reads: "12345" is held, the next read adds 6, 7 and 8,
    // which completes "12345678", and 9 starts a line of its own. When truncating, the bytes after
    // the eighth are skipped until the line ends, so "1234567", "89ab", "c\rd\n" gives "12345678"
    // and then "d", because the CR ends the line there.
    const Case cases[] = {
        {"LF ends lines", removeSplit, {"a\nbc\n"}, false, {"a", "bc"}},
        {"empty lines are never handed out", removeSplit, {"\n\na\n\n\nb\n"}, false, {"a", "b"}},
        {"CRLF is one end of line", removeSplit, {"a\r\nb\r\n"}, false, {"a", "b"}},
        {"a removed CR joins the text around it", removeSplit, {"a\rb\n"}, false, {"ab"}},
        {"a CR that ends lines", endTruncate, {"a\rb\r\r\nc\n"}, false, {"a", "b", "c"}},
        {"CRLF split across reads", endTruncate, {"a\r", "\nb\n"}, false, {"a", "b"}},
        {"a line split across reads", removeSplit, {"fra", "me=", "1\nx"}, false, {"frame=1"}},
        {"a CR split from its LF", removeSplit, {"ab\r", "\ncd\n"}, false, {"ab", "cd"}},
        {"the unterminated last line waits", removeSplit, {"a\ntail"}, false, {"a"}},
        {"finish hands it out", removeSplit, {"a\ntail"}, true, {"a", "tail"}},
        {"finish after a full line adds nothing", removeSplit, {"a\n"}, true, {"a"}},
        {"exactly the cap", removeSplit, {"12345678\n"}, false, {"12345678"}},
        {"split at the cap, the rest a line of its own", removeSplit, {"123456789abc\n"}, false,
         {"12345678", "9abc"}},
        {"split twice", removeSplit, {"1234567812345678x\n"}, false, {"12345678", "12345678", "x"}},
        {"the cap counts across reads", removeSplit, {"12345", "6789\n"}, false, {"12345678", "9"}},
        {"removed CRs do not count", removeSplit, {"1234\r5678\n"}, false, {"12345678"}},
        {"truncated at the cap up to the line's end", endTruncate, {"123456789abc\nnext\n"}, false,
         {"12345678", "next"}},
        {"truncated across reads", endTruncate, {"1234567", "89ab", "c\rd\n"}, false, {"12345678", "d"}},
        {"a truncated last line on finish", endTruncate, {"123456789"}, true, {"12345678"}},
        {"nothing at all", removeSplit, {"", "\r\n"}, true, {}},
        {"a kept CR is a byte of its line", keepDrop, {"a\r\nb\rc\n"}, false, {"a\r", "b\rc"}},
        {"a kept CR counts toward the cap", keepDrop, {"1234567\r\nok\n"}, false, {"1234567\r", "ok"}},
        {"a line over the cap is dropped whole", keepDrop, {"123456789\nok\n"}, false, {"ok"}},
        {"dropped across reads, up to its end", keepDrop, {"12345", "6789", "abc\n", "ok\n"}, false, {"ok"}},
        {"a dropped last line stays dropped on finish", keepDrop, {"ok\n123456789"}, true, {"ok"}},
    };
    for (const Case& c : cases) EXPECT_EQ(split(c.options, c.reads, c.finish), c.lines) << c.what;
}

// The empty braces select the default options. A line of 16394 bytes comes out as 16384 and 10, so
// no byte is lost.
TEST(LineSplitterTest, TheDefaultKeepsLongLinesAndCutsAt16KiB) {
    const std::string big(16384 + 10, 'x');
    Lines lines = split({}, {big + "\n"}, false);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 16384u);
    EXPECT_EQ(lines[1].size(), 10u);
}

// The count goes up once per dropped line, whatever its length: with a cap of 4, "12345" and
// "1234567890" add one each, while "1234" fits exactly and is delivered.
TEST(LineSplitterTest, DroppedLinesAreCounted) {
    LineSplitter s({4, LineSplitter::CarriageReturn::Kept, LineSplitter::LongLine::Drop});
    std::vector<std::string> lines;
    const std::string input = "12345\nab\n1234567890\n1234\n";
    // The callback receives an rvalue and may move the string away, so the splitter cannot rely on
    // its content after the call.
    s.feed(input.data(), input.size(), [&](std::string&& l) { lines.push_back(std::move(l)); });
    EXPECT_EQ(lines, (std::vector<std::string>{"ab", "1234"}));
    EXPECT_EQ(s.droppedLines(), 2u);
}
