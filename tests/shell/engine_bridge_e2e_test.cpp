// The engine bridge with the real engine: commands in, lines out, the log
// file, the end of output, and a stuck engine killed after the wait.
#include "shell/engine_bridge.h"
#include "support/engine_process.h"

#include "libs/common/json.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <signal.h>

namespace {

// Runs the bridge against the real engine process and tests its line splitter alone on fixed text.
// The probe gathers lines and ends from the bridge's callbacks under one mutex and wakes the test,
// which waits on a condition instead of sleeping. A test starts the bridge, waits for "ready",
// sends, stops and then waits for the end. The callbacks hold a pointer to the probe, so it must
// outlive the bridge.
class BridgeProbe {
public:
    EngineBridge::Options options(const std::string& logsDir) {
        EngineBridge::Options o;
        o.program = MIVORA_ENGINE_PATH;
        o.workDir = logsDir;
        o.logsDir = logsDir;
        o.onLine = [this](std::string&& line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(std::move(line));
            cv.notify_all();
        };
        o.onEnd = [this] {
            std::lock_guard<std::mutex> lock(mutex);
            ++ends;
            cv.notify_all();
        };
        return o;
    }
    // The condition is checked before the first wait, so a line that came earlier is not missed.
    // It runs with the mutex held and must not lock it again.
    bool waitFor(const std::function<bool()>& done, int ms = 20000) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), done);
    }
    // Takes no lock itself, because waitFor calls it with the mutex already held.
    bool hasLine(const std::string& part) {
        for (auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> lines;
    int ends = 0;
};

TEST(EngineBridgeE2e, CommandsGoInLinesComeOutAndTheLogKeepsStandardError) {
    TempDir dir;
    BridgeProbe probe;
    EngineBridge bridge(probe.options(dir.path()));
    bridge.stop(1000);  // nothing runs: nothing happens
    ASSERT_TRUE(bridge.start());
    ASSERT_TRUE(probe.waitFor([&] { return probe.hasLine("\"ev\":\"ready\""); })) << "no ready";
    bridge.send(Json::object().set("cmd", "hello").set("id", 41));
    ASSERT_TRUE(probe.waitFor([&] { return probe.hasLine("\"id\":41"); }));
    for (const std::string& l : probe.lines) {
        EXPECT_FALSE(l.empty());
        EXPECT_EQ(l.find('\n'), std::string::npos);
        bool ok = false;
        Json::parse(l, &ok);
        EXPECT_TRUE(ok) << l;
    }
    // Taken while the engine runs; the file's size is checked only after the stop.
    const std::string log = bridge.logPath();
    EXPECT_EQ(std::filesystem::path(log).parent_path().string(), dir.path());
    bridge.stop(10000);
    EXPECT_FALSE(bridge.running());
    ASSERT_TRUE(probe.waitFor([&] { return probe.ends == 1; }));
    EXPECT_TRUE(probe.hasLine("\"ev\":\"exit\"")) << "the engine ended through quit";
    EXPECT_GT(std::filesystem::file_size(log), 0u) << "the engine's standard error is in its log";
}

TEST(EngineBridgeE2e, AStuckEngineIsKilledAfterTheWaitAndSendingNeverBlocks) {
    TempDir dir;
    BridgeProbe probe;
    auto o = probe.options(dir.path());
    // Kept small so that about 2 MB of commands must overflow it.
    o.maxQueuedBytes = 4096;
    EngineBridge bridge(o);
    ASSERT_TRUE(bridge.start());
    ASSERT_TRUE(probe.waitFor([&] { return probe.hasLine("\"ev\":\"ready\""); }));
    const pid_t pid = bridge.pid();
    // A stopped process still exists but reads nothing, and it cannot catch or ignore this signal.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    // Far more than the pipe and the queue hold: the caller returns at once.
    const auto t0 = std::chrono::steady_clock::now();
    Json big = Json::object().set("cmd", "no.such").set("pad", std::string(1000, 'x'));
    for (int i = 0; i < 2000; ++i) bridge.send(big);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_GT(bridge.droppedCommands(), 0u);
    bridge.stop(300);
    EXPECT_FALSE(bridge.running());
    // Signal 0 only asks whether the process exists. A killed child that was not yet reaped would
    // still count, so the failure proves both.
    EXPECT_NE(::kill(pid, 0), 0) << "the stuck engine was killed and reaped";
    ASSERT_TRUE(probe.waitFor([&] { return probe.ends == 1; }));
}

TEST(EngineOutputLines, CutsAtLineFeedsOnly) {
    std::vector<std::string> out;
    auto collect = [&](std::string&& l) { out.push_back(std::move(l)); };
    LineSplitter s(engineOutputLines());
    // Longer than two reads: after the 6 bytes before it, the line spans three, so the splitter
    // must join the pieces.
    const std::string longLine(20000, 'a');
    std::string stream = "one\r\n\n" + longLine + "\ntwo\nunfinished";
    // Fed in 8192-byte reads, as the reader does.
    for (size_t i = 0; i < stream.size(); i += 8192) s.feed(stream.data() + i, std::min<size_t>(8192, stream.size() - i), collect);
    // The empty line is skipped and "unfinished" is held back, as no line feed ended it. The
    // carriage return stays part of the first line.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], "one\r");
    EXPECT_EQ(out[1], longLine);
    EXPECT_EQ(out[2], "two");

    LineSplitter small(engineOutputLines(10));
    out.clear();
    const std::string over = "0123456789ABC\nok\n";
    small.feed(over.data(), over.size(), collect);
    // The 13 characters exceed the limit of 10, so the line is dropped whole, not shortened, and
    // the next one still arrives.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], "ok");
    EXPECT_EQ(small.droppedLines(), 1u);
}

}  // namespace
