// The media player as a face over its DecoderSession, with a fake session
// the test drives by hand (no decoder, no child, no file): pictures through
// the session's pick, failures and their log lines, the hand-over from one
// session to the next, the order of the end, and dropping a player without
// waiting for it.
#include "libs/media/media_player.h"

#include "support/captured_log.h"
#include "support/fake_services.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the sessions of one test did, in order.
class Journal {
public:
    void add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// A gate a session's stop waits at (10 s at most, so a fault fails the test
// instead of hanging it).
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

class FakeSession final : public DecoderSession {
public:
    FakeSession(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
    ~FakeSession() override { journal_.add(name_ + " gone"); }

    void start(SessionHost& host) override {
        host_ = &host;
        journal_.add(name_ + " start");
    }
    void stop() override {
        journal_.add(name_ + " stop");
        if (stopGate) stopGate->pass();
        if (onStop) onStop();
    }
    // The queue's oldest picture; the input ends with the last one.
    bool pickFrame(VideoFrame& frame, int64_t) override {
        ++picks;
        MediaFrameQueue& queue = host_->queue;
        if (queue.frameQueue.empty()) {
            if (endsWhenEmpty) host_->flags.ended.store(true);
            return false;
        }
        frame.pixels = std::move(queue.frameQueue.front().pixels);
        frame.width = static_cast<int>(queue.frameWidth);
        frame.height = static_cast<int>(queue.frameHeight);
        queue.frameQueue.pop_front();
        return true;
    }

    // As the session's decoding thread: a 1 x 1 picture of `value`.
    void deliver(uint8_t value) {
        std::lock_guard<std::mutex> lock(host_->mutex);
        host_->queue.frameWidth = host_->queue.frameHeight = 1;
        PendingFrame f;
        f.pixels = {value, value, value, 255};
        host_->queue.frameQueue.push_back(std::move(f));
    }
    size_t spareBuffers() {
        std::lock_guard<std::mutex> lock(host_->mutex);
        return host_->queue.spareBuffers.size();
    }

    SessionHost* host_ = nullptr;
    int picks = 0;  // playerMutex
    bool endsWhenEmpty = false;
    Gate* stopGate = nullptr;
    std::function<void()> onStop;

private:
    Journal& journal_;
    std::string name_;
};

TEST(MediaPlayerFace, PicturesComeThroughTheSessionsPickAndTheirBuffersGoBack) {
    Journal journal;
    MediaPlayer player(nullptr);
    VideoFrame frame;
    EXPECT_FALSE(player.takeFrame(frame, 0));  // no session yet: nothing, no crash
    auto owned = std::make_unique<FakeSession>(journal, "a");
    FakeSession& session = *owned;
    session.endsWhenEmpty = true;
    player.startSession(std::move(owned), "m", "clip");
    EXPECT_EQ(journal.events(), std::vector<std::string>{"a start"});

    session.deliver(10);
    session.deliver(20);
    ASSERT_TRUE(player.takeFrame(frame, 0));
    EXPECT_EQ(frame.pixels[0], 10);
    player.recycleFrame(frame);
    EXPECT_TRUE(frame.pixels.empty());
    EXPECT_EQ(session.spareBuffers(), 1u);
    ASSERT_TRUE(player.takeFrame(frame, 0));
    EXPECT_EQ(frame.pixels[0], 20);
    EXPECT_FALSE(player.ended.load());
    EXPECT_FALSE(player.takeFrame(frame, 0));
    EXPECT_TRUE(player.ended.load());
}

TEST(MediaPlayerFace, AFailureSetsTheTextBeforeTheFlagAndLogsIt) {
    struct Case {
        bool beforeDecoder;
        const char* logged;
    } cases[] = {{true, "media: تعذر\n"}, {false, "media[clip.mp4]: تعذر\n"}};
    for (const Case& c : cases) {
        Journal journal;
        MediaPlayer player(nullptr);
        auto owned = std::make_unique<FakeSession>(journal, "a");
        FakeSession& session = *owned;
        player.startSession(std::move(owned), "m", "clip.mp4");
        EXPECT_EQ(player.lastError(), "");
        std::string log;
        {
            CapturedLog capture;
            session.host_->fail("تعذر", c.beforeDecoder);
            log = capture.text();
        }
        EXPECT_TRUE(player.hasFailed.load());
        EXPECT_EQ(player.lastError(), "تعذر");
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
}

TEST(MediaPlayerFace, ASessionHandsOverAndTheEndStopsEverySessionBeforeAnyGoes) {
    Journal journal;
    {
        MediaPlayer player(nullptr);
        auto owned = std::make_unique<FakeSession>(journal, "a");
        FakeSession& first = *owned;
        player.startSession(std::move(owned), "m", "clip");
        auto next = std::make_unique<FakeSession>(journal, "b");
        FakeSession& second = *next;
        // As the first session's thread does when it cannot play the input.
        std::thread([&] { first.host_->handOver(std::move(next)); }).join();
        EXPECT_EQ(second.host_, first.host_);
        second.deliver(7);
        VideoFrame frame;
        ASSERT_TRUE(player.takeFrame(frame, 0));
        EXPECT_EQ(second.picks, 1);
        EXPECT_EQ(first.picks, 0);
    }
    EXPECT_EQ(journal.events(),
              (std::vector<std::string>{"a start", "b start", "b stop", "a stop", "b gone", "a gone"}));
}

TEST(MediaPlayerFace, NoSessionTakesOverOnceThePlayerIsStopping) {
    Journal journal;
    {
        MediaPlayer player(nullptr);
        auto owned = std::make_unique<FakeSession>(journal, "a");
        FakeSession& first = *owned;
        // A session thread that reaches its hand-over while the player goes.
        first.onStop = [&] { first.host_->handOver(std::make_unique<FakeSession>(journal, "b")); };
        player.startSession(std::move(owned), "m", "clip");
    }
    EXPECT_EQ(journal.events(), (std::vector<std::string>{"a start", "a stop", "b gone", "a gone"}));
}

TEST(MediaPlayerDrop, DroppingNeverWaitsAndTheShutDownWaitsForTheDrop) {
    Journal journal;
    Gate gate;
    auto player = std::make_unique<MediaPlayer>(nullptr);
    auto owned = std::make_unique<FakeSession>(journal, "a");
    owned->stopGate = &gate;
    player->startSession(std::move(owned), "m", "clip");
    destroyMediaPlayerAsync(std::move(player));  // returns while the session's stop is held
    EXPECT_FALSE(waitForDroppedMediaPlayers(50));
    gate.open();
    EXPECT_TRUE(waitForDroppedMediaPlayers(10000));
    EXPECT_EQ(journal.events(), (std::vector<std::string>{"a start", "a stop", "a gone"}));
    destroyMediaPlayerAsync(nullptr);
    EXPECT_TRUE(waitForDroppedMediaPlayers(0));
}

TEST(SessionHost, SoundGoesToTheChannelWithTheGenerationAtThePush) {
    ScriptedPushTarget audio;
    PlayerFlags flags;
    SessionHost host(&audio, flags, nullptr);
    host.channelId = "m";
    const float frames[4] = {};
    host.pushSound(frames, 2, false);
    flags.pushGeneration = 7;  // the owner's reset comes before the start, the read at each push
    host.pushSound(frames, 2, true, 80);
    host.pushSound(frames, 0, false);  // nothing to push
    const std::vector<ScriptedPushTarget::Push> pushes = audio.pushes();
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(pushes[0].id, "m");
    EXPECT_EQ(pushes[0].frames, 2u);
    EXPECT_EQ(pushes[0].generation, 0);
    EXPECT_FALSE(pushes[0].live);
    EXPECT_EQ(pushes[1].generation, 7);
    EXPECT_TRUE(pushes[1].live);
    EXPECT_EQ(pushes[1].liveMs, 80);
    SessionHost silent(nullptr, flags, nullptr);
    silent.pushSound(frames, 2, false);  // no channel: dropped
}

TEST(SessionHost, OnlyAnAbsolutePathThatExistsIsPlayed) {
    const std::string here = "/tmp/mivora-host-test-" + std::to_string(getpid());
    FILE* f = std::fopen(here.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    struct Case {
        std::string path;
        bool found;
    } cases[] = {{here, true}, {"", false}, {"relative.mp4", false}, {here + "-missing", false}};
    for (const Case& c : cases) {
        PlayerFlags flags;
        SessionHost host(nullptr, flags, nullptr);
        EXPECT_EQ(host.checkFileExists(c.path), c.found) << c.path;
        EXPECT_EQ(flags.hasFailed.load(), !c.found) << c.path;
        EXPECT_EQ(host.lastError(), c.found ? "" : "الملف غير موجود: " + c.path) << c.path;
    }
    std::remove(here.c_str());
}

}  // namespace
