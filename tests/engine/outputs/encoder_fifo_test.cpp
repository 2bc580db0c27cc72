#include "outputs/encoder_fifo.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

TEST(EncoderFifoTest, NamesArePrivateAndNumberedInTurn) {
    std::string v = fifoPath("record", "v");
    std::string a = fifoPath("record", "a");
    ASSERT_FALSE(v.empty());
    const std::string stem = "/mivora-" + std::to_string(getpid()) + "-record-";
    ASSERT_NE(v.find(stem), std::string::npos) << v;
    int nv = std::stoi(v.substr(v.find(stem) + stem.size()));
    int na = std::stoi(a.substr(a.find(stem) + stem.size()));
    EXPECT_EQ(na, nv + 1);
    EXPECT_EQ(v.substr(v.size() - 2), "-v");

    ASSERT_TRUE(createFifo(v));
    ASSERT_TRUE(createFifo(v));  // a stale one of the same name is replaced
    struct stat st, dir;
    ASSERT_EQ(stat(v.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(v.substr(0, v.rfind('/')).c_str(), &dir), 0);
    EXPECT_EQ(dir.st_mode & 0777, 0700u);
    unlink(v.c_str());
}

TEST(EncoderFifoTest, ConnectWaitsForTheReaderAndGivesUpWhenAborted) {
    std::string path = fifoPath("stream", "v");
    ASSERT_TRUE(createFifo(path));
    std::atomic<bool> abort{false};
    EXPECT_EQ(connectFifo(path, abort, 200), -1);  // nobody reads: time-out
    abort = true;
    EXPECT_EQ(connectFifo(path, abort, 20000), -1);  // aborted: at once

    abort = false;
    std::thread reader([&] {
        int fd = open(path.c_str(), O_RDONLY);
        char buf[16];
        EXPECT_EQ(read(fd, buf, sizeof buf), 4);
        close(fd);  // the reader goes away
    });
    int fd = connectFifo(path, abort);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETPIPE_SZ), kFifoBufferBytes);
    EXPECT_TRUE(writeFifo(fd, "abcd", 4, abort));
    reader.join();
    // Writing to a FIFO nobody reads fails (EPIPE), it does not kill us.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::vector<char> big(1 << 20);
    EXPECT_FALSE(writeFifo(fd, big.data(), big.size(), abort));
    close(fd);
    unlink(path.c_str());
}
