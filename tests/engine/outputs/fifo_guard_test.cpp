// The guard of a recording's FIFOs, with stand-ins for ffmpeg: `cat` reading
// the video FIFO (waits in its open like ffmpeg) and `sleep` (never opens).
#include "libs/common/process.h"
#include "outputs/encoder_fifo.h"
#include "outputs/fifo_guard.h"

#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Owns both FIFOs for one test. The destructor's unlink simply fails for those the guard has
// already removed. present() and gone() are not opposites: with one FIFO left, both are false.
struct Fifos {
    Fifos() : video(fifoPath("record", "v")), audio(fifoPath("record", "a")) {
        EXPECT_TRUE(createFifo(video));
        EXPECT_TRUE(createFifo(audio));
    }
    ~Fifos() {
        unlink(video.c_str());
        unlink(audio.c_str());
    }
    bool present() const { return access(video.c_str(), F_OK) == 0 && access(audio.c_str(), F_OK) == 0; }
    bool gone() const { return access(video.c_str(), F_OK) != 0 && access(audio.c_str(), F_OK) != 0; }
    std::string video, audio;
};

// Polls every 20 ms, so 5000 gives up to 250 rounds; the last call of done() also covers a limit
// below 20 ms.
bool waitFor(const std::function<bool()>& done, int ms) {
    for (int i = 0; i < ms / 20 && !done(); ++i) usleep(20000);
    return done();
}

}  // namespace

TEST(FifoGuardTest, WhenTheEngineDiesTheReaderSeesItsInputEndAndTheFifosGo) {
    Fifos f;
    // The guard starts before its reader exists; armFifoGuard later tells it, over this
    // descriptor, which process to watch.
    int line = startFifoGuard(f.video, f.audio, 20000);
    ASSERT_GE(line, 0);
    auto reader = ChildProcess::spawn({"cat", f.video}, SpawnOptions{});
    ASSERT_TRUE(reader);
    armFifoGuard(line, reader->pid());
    // Gives cat time to reach its blocking open, so that the guard has to free a reader that is
    // really waiting.
    usleep(100000);
    EXPECT_FALSE(reader->wait(0)) << "the reader waits for a writer";
    close(line);  // what the engine's death does to the line
    int code = -1;
    ASSERT_TRUE(reader->wait(5000, &code)) << "the reader still waits in its open";
    EXPECT_EQ(code, 0) << "it ended by itself, at the end of its input";
    // The guard works on its own, so the FIFOs may vanish a little after the reader has ended;
    // hence the polling.
    EXPECT_TRUE(waitFor([&] { return f.gone(); }, 5000));
}

TEST(FifoGuardTest, AReaderThatNeverComesIsKilledAfterTheConnectTime) {
    Fifos f;
    int line = startFifoGuard(f.video, f.audio, 300);
    ASSERT_GE(line, 0);
    // Sleeps far longer than the five-second wait below, so an end within that time cannot be its
    // own.
    auto sleeper = ChildProcess::spawn({"sleep", "30"}, SpawnOptions{});
    ASSERT_TRUE(sleeper);
    armFifoGuard(line, sleeper->pid());
    close(line);
    ASSERT_TRUE(sleeper->wait(5000)) << "never ended";
    EXPECT_EQ(sleeper->termSignal(), SIGKILL);
    EXPECT_TRUE(waitFor([&] { return f.gone(); }, 5000));
}

TEST(FifoGuardTest, ReleasedItLeavesTheFifosAlone) {
    Fifos f;
    int line = startFifoGuard(f.video, f.audio, 300);
    ASSERT_GE(line, 0);
    auto sleeper = ChildProcess::spawn({"sleep", "30"}, SpawnOptions{});
    ASSERT_TRUE(sleeper);
    armFifoGuard(line, sleeper->pid());
    // Unlike the plain close in the tests above, this tells the guard that the recording needs it
    // no more, so neither the process nor the FIFOs are touched.
    releaseFifoGuard(line);
    usleep(800000);  // well past its connect time
    EXPECT_FALSE(sleeper->wait(0)) << "a released guard killed the encoder";
    EXPECT_TRUE(f.present());
}
