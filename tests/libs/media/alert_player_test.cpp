// The alert player on real files made by ffmpeg: its queue limits (1 picture
// while primed, 4 ahead while playing), the pictures due at a time, its
// sound, its failures with the library's code, and that dropping it never
// waits for its decoder.
#include "libs/media/alert_player.h"
#include "support/engine_process.h"
#include "support/media_fixtures.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono;

// Polls a condition of the decoder thread for up to 10 s.
bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 1000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return cond();
}

// Threads of this process named like the alert decoders.
int decoderThreads() {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        n += name == "alertdec";
    }
    closedir(d);
    return n;
}

// A server on 127.0.0.1 that takes connections and never answers: an
// address whose reads stall.
class SilentServer {
public:
    SilentServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    ~SilentServer() {
        for (int c : clients_) close(c);
        close(fd_);
    }
    int port() const { return port_; }
    // Waits up to 10 s for a connection and keeps it open.
    bool accepted() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return false;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return false;
        clients_.push_back(c);
        return true;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> clients_;
};

class AlertPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // 30 pictures a second, 1 s: stamps 0, 333333, 666666, ...
        ASSERT_TRUE(makeMedia({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=30:d=1", "-pix_fmt", "yuv420p", "-c:v",
                               "libx264", "-preset", "ultrafast"},
                              video));
        ASSERT_TRUE(makeMedia({"-f", "lavfi", "-i", "sine=f=440:r=48000:d=0.5", "-ac", "2", "-c:a", "pcm_s16le"},
                              sound));
    }
    TempDir dir;
    const std::string video = dir.file("a.mp4");
    const std::string sound = dir.file("a.wav");
};

TEST_F(AlertPlayerTest, APrimedPlayerHoldsOnePictureThenRunsFourAhead) {
    auto p = makeAlertPlayer();
    p->start(video, sound, true);
    ASSERT_TRUE(eventually([&] { return p->ready(); }));
    std::this_thread::sleep_for(milliseconds(200));  // room to decode more, were it allowed
    // One queued, at most one more decoded and waiting for room.
    EXPECT_LE(p->decodedFrames(), 2);
    EXPECT_GT(p->firstFrameMs(), 0);
    EXPECT_NEAR(p->durationMs(), 1000, 40);
    ASSERT_TRUE(p->sound());
    EXPECT_EQ(p->sound()->frames(), 24000);

    VideoFrame f;
    EXPECT_FALSE(p->popDueFrames(-1, f));  // before the first stamp: nothing
    ASSERT_TRUE(p->popDueFrames(INT64_MAX, f));
    EXPECT_EQ(f.stamp, 0);  // the one picture it held
    EXPECT_EQ(f.width, 64);
    EXPECT_EQ(f.height, 48);
    EXPECT_EQ(f.pixels.size(), 64u * 48u * 4u);
    p->releaseHold();
    // Four queued ahead (and one decoded, waiting for room), then it waits.
    ASSERT_TRUE(eventually([&] { return p->decodedFrames() >= 6; }));
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(p->decodedFrames(), 6);
    // A due time past several pictures gives the newest of them.
    ASSERT_TRUE(p->popDueFrames(INT64_MAX, f));
    EXPECT_EQ(f.stamp, 1333333);
    EXPECT_FALSE(p->popDueFrames(1333333, f));
    EXPECT_FALSE(p->finished());
    // Draining plays every picture up to the end.
    int64_t last = 0;
    ASSERT_TRUE(eventually([&] {
        if (p->popDueFrames(INT64_MAX, f)) last = f.stamp;
        return p->finished();
    }));
    EXPECT_EQ(p->decodedFrames(), 30);
    EXPECT_EQ(last, 9666667);
    EXPECT_FALSE(p->failed());
    EXPECT_EQ(p->error(), "");
}

TEST_F(AlertPlayerTest, WithoutASoundItStillPlays) {
    auto p = makeAlertPlayer();
    p->start(video, "", false);
    ASSERT_TRUE(eventually([&] { return p->ready(); }));
    EXPECT_FALSE(p->sound());
    VideoFrame f;
    EXPECT_TRUE(p->popDueFrames(0, f));
    // A sound file that does not load leaves it silent, not failed.
    auto q = makeAlertPlayer();
    q->start(video, dir.file("missing.wav"), false);
    ASSERT_TRUE(eventually([&] { return q->ready(); }));
    EXPECT_FALSE(q->sound());
    EXPECT_FALSE(q->failed());
}

TEST_F(AlertPlayerTest, FailuresCarryTheLibrarysCode) {
    const std::string noVideo = dir.file("sound-only.mp4");
    ASSERT_TRUE(makeMedia({"-f", "lavfi", "-i", "sine=d=0.2", "-c:a", "aac"}, noVideo));
    struct Case {
        std::string video;
        const char* text;
    } cases[] = {
        {dir.file("missing.mp4"), "تعذر فتح ملف الأليرت 0xFFFFFFFE"},  // ENOENT
        {"relative/a.mp4", "تعذر فتح ملف الأليرت 0xFFFFFFEA"},        // refused: EINVAL
        {"ftp://127.0.0.1/a.mp4", "تعذر فتح ملف الأليرت 0xFFFFFFEA"},
        {noVideo, "صيغة الأليرت غير مدعومة 0xADABAC08"},  // AVERROR_STREAM_NOT_FOUND
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.video);
        auto p = makeAlertPlayer();
        p->start(c.video, "", false);
        ASSERT_TRUE(eventually([&] { return p->failed(); }));
        EXPECT_EQ(p->error(), c.text);
        EXPECT_FALSE(p->ready());
        EXPECT_TRUE(p->finished());
    }
}

TEST_F(AlertPlayerTest, DroppingAPlayerNeverWaitsForItsDecoder) {
    // One decoder waits on its full queue; another is stuck opening a FIFO
    // nobody writes (as a stalled network read would be).
    auto full = makeAlertPlayer();
    full->start(video, "", false);
    ASSERT_TRUE(eventually([&] { return full->decodedFrames() >= 4; }));
    const std::string fifo = dir.file("stall.mp4");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto stuck = makeAlertPlayer();
    stuck->start(fifo, "", false);
    std::this_thread::sleep_for(milliseconds(100));
    const auto t0 = steady_clock::now();
    full.reset();
    stuck.reset();
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - t0).count(), 100);
}

TEST_F(AlertPlayerTest, ADroppedPlayerStalledOnAnAddressGivesUpItsRead) {
    SilentServer server;
    ASSERT_GT(server.port(), 0);
    const int before = decoderThreads();
    auto p = makeAlertPlayer();
    p->start("http://127.0.0.1:" + std::to_string(server.port()) + "/a.mp4", "", false);
    ASSERT_TRUE(server.accepted());
    ASSERT_TRUE(eventually([&] { return decoderThreads() == before + 1; }));
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_FALSE(p->ready());
    p.reset();
    // The read stalls on a live connection: only the stop ends it.
    EXPECT_TRUE(eventually([&] { return decoderThreads() == before; }));
}

}  // namespace
