// CommandReader::run on a pipe, with a line cap small enough to reach.
#include "core/command_queue.h"
#include "core/command_reader.h"
#include "core/command_table.h"
#include "support/fake_services.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The ids of the "hello" commands run() routed; the whole input is in the
// pipe before run() starts, so it arrives in one read.
std::vector<int> routedIds(const std::string& input, size_t cap) {
    std::vector<int> ids;
    // The handler stores into a local of this function by reference, so the command must run
    // inside run() itself; a Reader row does. A command without a number as id would show up as -1
    // in the result.
    CommandTable table({{"hello", RunsOn::Reader, [&ids](const Json& c) { ids.push_back(c.get("id").asInt(-1)); }}});
    CommandQueue queue;
    CommandWorkers workers;
    CollectingEvents events;
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Nobody reads yet, so the whole input has to fit into the pipe's buffer or this write would
    // block for good. The cases below stay under 100 bytes.
    EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // With the write end closed, run() meets the end of input after the last byte and returns,
    // although `running` stays true throughout.
    close(fds[1]);
    std::atomic<bool> running{true};
    CommandReader(table, queue, workers, events, cap).run(fds[0], running);
    close(fds[0]);
    return ids;
}

TEST(CommandReaderTest, LinesOverTheCapAreDroppedWholeWhateverTheReads) {
    const std::string one = R"({"cmd":"hello","id":1})";      // 22 bytes
    const std::string long7 = R"({"cmd":"hello","id":700})";  // 24 bytes
    struct Case {
        std::string input;
        size_t cap;
        std::vector<int> ids;
    };
    // The cap counts the line without its line feed: 22 bytes pass at cap 22 and are dropped at
    // 21. A dropped line takes nothing after it along, so at cap 23 both short lines around the
    // long one are routed. The last two cases end without a line feed: the rest is still a command
    // if it fits (22 of 22) and is dropped if not (24 of 22).
    const Case cases[] = {
        {one + "\n", 22, {1}},
        {one + "\n", 21, {}},
        {long7 + "\n" + one + "\n", 22, {1}},
        {one + "\n" + long7 + "\n" + one + "\n", 23, {1, 1}},
        {one, 22, {1}},
        {one + "\n" + long7, 22, {1}},
    };
    for (const Case& c : cases) EXPECT_EQ(routedIds(c.input, c.cap), c.ids) << c.input << " (cap " << c.cap << ")";
}

// Worker rows run on the engine's workers, off the reading thread, and are
// joined by their stop; once stopped, a worker row is answered with a
// failure instead.
TEST(CommandReaderTest, WorkerRowsRunOnTheWorkersAndAreRefusedOnceTheyStopped) {
    // Both are atomic because the two jobs may run at the same time on different threads.
    std::atomic<int> ran{0};
    std::atomic<bool> offReader{true};
    const std::thread::id reader = std::this_thread::get_id();
    CommandTable table({{"encoders.probe", RunsOn::Worker, [&](const Json&) {
                             if (std::this_thread::get_id() == reader) offReader = false;
                             ++ran;
                         }}});
    CommandQueue queue;
    CommandWorkers workers;
    CollectingEvents events;
    CommandReader commands(table, queue, workers, events);
    commands.dispatchLine(R"({"cmd":"encoders.probe","id":1})");
    commands.dispatchLine(R"({"cmd":"encoders.probe","id":2})");
    // dispatchLine() does not wait for a worker row, so the count may be compared with 2 only
    // after stop() has joined both jobs.
    EXPECT_TRUE(workers.stop(std::chrono::seconds(10)));
    EXPECT_EQ(ran, 2);
    EXPECT_TRUE(offReader);
    EXPECT_TRUE(events.all().empty());

    commands.dispatchLine(R"({"cmd":"encoders.probe","id":3})");
    EXPECT_EQ(ran, 2);
    const std::vector<Json> replies = events.named("reply");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].dump(), Json::object()
                                     .set("ok", false)
                                     .set("error", "تعذر تنفيذ الأمر")
                                     .set("ev", "reply")
                                     .set("id", 3)
                                     .set("cmd", "encoders.probe")
                                     .dump());
}

}  // namespace

TEST(CommandTableTest, PrefixRowsTakeWhatNoExactRowTakes) {
    const auto none = [](const Json&) {};
    // The fourth field makes "vst." a prefix row. "vst.scan" fits both rows and gets the exact
    // one; "vst" lacks the dot, so it gets none.
    CommandTable table({{"vst.scan", RunsOn::Reader, none},
                        {"vst.", RunsOn::Worker, none, true},
                        {"hello", RunsOn::Reader, none}});
    struct Case {
        const char* name;
        const char* row;  // nullptr: no row
    };
    const Case cases[] = {
        {"vst.scan", "vst.scan"}, {"vst.params", "vst."}, {"vst.", "vst."}, {"vst.anything.else", "vst."},
        {"vst", nullptr},         {"vstx.params", nullptr}, {"hello", "hello"}, {"hello.x", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandDef* def = table.find(c.name);
        if (!c.row) {
            EXPECT_EQ(def, nullptr);
        } else {
            ASSERT_NE(def, nullptr);
            EXPECT_EQ(def->name, c.row);
        }
    }
}
