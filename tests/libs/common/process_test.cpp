#include "libs/common/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <signal.h>
#include <thread>
#include <unistd.h>

TEST(ProcessTest, RunsAnArgvWithoutAShell) {
    // Shell metacharacters in an argument are plain bytes.
    RunResult r = runProcess({"echo", "a;b", "$(x)", "*"}, 5000, true);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "a;b $(x) *\n");
}

TEST(ProcessTest, ReportsExitCodesMissingProgramsAndTimeouts) {
    EXPECT_EQ(runProcess({"sh", "-c", "exit 3"}, 5000, false).exitCode, 3);
    RunResult missing = runProcess({"/nonexistent/program"}, 5000, false);
    EXPECT_FALSE(missing.started);
    RunResult slow = runProcess({"sleep", "30"}, 200, false);
    EXPECT_TRUE(slow.started);
    EXPECT_TRUE(slow.timedOut);
    EXPECT_LT(slow.ms, 5000);
}

namespace {

// Whether a process still runs (a zombie waiting for its new parent counts
// as ended).
bool processRuns(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace

TEST(ProcessTest, TimeOutEndsGrandchildrenThatHoldTheOutputPipe) {
    // The child exits at once; the grandchild it leaves behind keeps the
    // output pipe open. The caller must come back at the time-out with
    // what was printed, and the grandchild must be gone.
    RunResult r = runProcess({"sh", "-c", "sleep 30 & echo $!"}, 500, true);
    ASSERT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_LT(r.ms, 5000);
    const pid_t grandchild = static_cast<pid_t>(std::atoi(r.output.c_str()));
    ASSERT_GT(grandchild, 0) << r.output;
    for (int i = 0; i < 100 && processRuns(grandchild); ++i) usleep(10 * 1000);
    EXPECT_FALSE(processRuns(grandchild));
}

TEST(ProcessTest, ChildOutlivesTheThreadThatStartedIt) {
    std::unique_ptr<ChildProcess> child;
    std::thread([&] { child = ChildProcess::spawn({"sleep", "30"}, {}); }).join();
    ASSERT_TRUE(child);
    usleep(100 * 1000);
    EXPECT_FALSE(child->wait(0)) << "the child died with its short-lived starter thread";
    child->kill();
    EXPECT_TRUE(child->exited());
}

TEST(ProcessTest, DescriptorsDoNotLeakIntoChildren) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);  // deliberately without close-on-exec
    RunResult r = runProcess({"sh", "-c", "ls /proc/self/fd"}, 5000, true);
    close(fds[0]);
    close(fds[1]);
    // 0, 1, 2 and the descriptor ls opens for the listing, nothing else.
    int count = 0;
    for (char c : r.output) count += c == '\n';
    EXPECT_LE(count, 4) << r.output;
}

TEST(ProcessTest, StoppedChildCanStillBeKilled) {
    auto child = ChildProcess::spawn({"sleep", "30"}, {});
    ASSERT_TRUE(child);
    child->sendSignal(SIGSTOP);
    child->kill();
    EXPECT_TRUE(child->exited());
}
