/*
 * Drives the encoder FIFO helpers on real FIFOs. A path from fifoPath goes to createFifo, then
 * connectFifo waits for a reader and returns the writing descriptor, which writeFifo fills. One
 * atomic abort flag is shared by the connecting and writing calls and cuts either wait short. The
 * last test sweeps a folder of leftovers with removeStaleFifos, which judges them by name, owning
 * process and file type.
 */
#include "outputs/encoder_fifo.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

TEST(EncoderFifoTest, NamesArePrivateAndNumberedInTurn) {
    std::string v = fifoPath("record", "v");
    std::string a = fifoPath("record", "a");
    ASSERT_FALSE(v.empty());
    const std::string stem = "/mivora-" + std::to_string(getpid()) + "-record-";
    ASSERT_NE(v.find(stem), std::string::npos) << v;
    // stoi stops at the first character that is no digit, so a tail of "7-v" gives 7; the audio
    // path, asked for next, must then give 8.
    int nv = std::stoi(v.substr(v.find(stem) + stem.size()));
    int na = std::stoi(a.substr(a.find(stem) + stem.size()));
    EXPECT_EQ(na, nv + 1);
    EXPECT_EQ(v.substr(v.size() - 2), "-v");

    ASSERT_TRUE(createFifo(v));
    ASSERT_TRUE(createFifo(v));  // a stale one of the same name is replaced
    struct stat st, dir;
    ASSERT_EQ(stat(v.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // The mask drops the file type bits and leaves the permissions: only the owner may open the
    // FIFO or enter its folder.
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
    // A time-out gives -1 too, so the long limit makes an ignored flag show as a 20-second delay.
    EXPECT_EQ(connectFifo(path, abort, 20000), -1);  // aborted: at once

    abort = false;
    // Opening a FIFO for reading blocks until a writer opens it, so the reader needs its own
    // thread while connectFifo supplies the writer here.
    std::thread reader([&] {
        int fd = open(path.c_str(), O_RDONLY);
        char buf[16];
        EXPECT_EQ(read(fd, buf, sizeof buf), 4);
        close(fd);  // the reader goes away
    });
    int fd = connectFifo(path, abort);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETPIPE_SZ), kFifoBufferBytes);
    EXPECT_EQ(writeFifo(fd, "abcd", 4, abort), FifoWrite::Done);
    // Only after the join is the reader's descriptor surely closed; before it, the big write could
    // still find a reader.
    reader.join();
    // Writing to a FIFO nobody reads fails (EPIPE), it does not kill us.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    // SIGPIPE is sent to the thread that writes, so blocking it in this thread is enough for the
    // error to come back as a result.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::vector<char> big(1 << 20);
    EXPECT_EQ(writeFifo(fd, big.data(), big.size(), abort), FifoWrite::ReaderGone);
    close(fd);
    unlink(path.c_str());
}

TEST(EncoderFifoTest, AReaderThatTakesNothingIsAStallUnlessAborted) {
    std::string path = fifoPath("record", "v");
    ASSERT_TRUE(createFifo(path));
    // O_NONBLOCK lets this open return before there is a writer; a blocking one would hang, as the
    // writer connects later on this same thread.
    int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);  // open, never read
    ASSERT_GE(reader, 0);
    std::atomic<bool> abort{false};
    int fd = connectFifo(path, abort);
    ASSERT_GE(fd, 0);
    std::vector<char> big(3 << 20);  // more than the FIFO holds
    EXPECT_EQ(writeFifo(fd, big.data(), big.size(), abort, 300), FifoWrite::Stalled);
    abort = true;
    // The stalled write left the FIFO full and nobody has read since, so only the flag can end
    // this call before its 60 seconds.
    EXPECT_EQ(writeFifo(fd, big.data(), big.size(), abort, 60000), FifoWrite::Aborted);
    close(fd);
    close(reader);
    unlink(path.c_str());
}

TEST(EncoderFifoTest, StaleFifosOfDeadEnginesAreRemoved) {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/mivora-fifo-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // A process that has ended, whose number is free again.
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    // Until it is waited for, an ended child keeps its process number and would still look alive.
    waitpid(dead, nullptr, 0);
    struct Case {
        std::string name;
        bool fifo;
        bool removed;
    };
    // The parent of this test process serves as the live engine: its number is in use and differs
    // from our own.
    const std::string d = std::to_string(dead), live = std::to_string(getppid());
    const Case cases[] = {
        {"mivora-" + d + "-record-1-v", true, true},
        {"mivora-" + d + "-stream-4-a", true, true},
        {"mivora-" + live + "-record-2-v", true, false},  // its engine may still run
        {"mivora-" + d + "-record-3-v", false, false},    // not a FIFO: not ours to remove
        {"mivora-x-record-5-v", true, false},
        {"other-" + d + "-record-6-v", true, false},
    };
    for (const Case& c : cases) {
        const std::string p = dir + "/" + c.name;
        if (c.fifo)
            ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
        else
            close(open(p.c_str(), O_CREAT | O_WRONLY, 0600));
    }
    EXPECT_EQ(removeStaleFifos(dir), 2);
    for (const Case& c : cases) {
        const std::string p = dir + "/" + c.name;
        // A failing access means the entry is gone. The unlink clears the survivors, since rmdir
        // takes only an empty folder.
        EXPECT_EQ(access(p.c_str(), F_OK) != 0, c.removed) << c.name;
        unlink(p.c_str());
    }
    rmdir(dir.c_str());
}
