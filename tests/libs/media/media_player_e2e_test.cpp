// The media player with real decoders (the ffmpeg child and the in-process
// libav path) and files or a live UDP stream that ffmpeg makes or sends at
// test time. The audio engine is a stand-in that plays what is pushed in
// real time, so picture and sound can be compared sample-exactly.
#include "libs/media/media_player.h"

#include "libs/common/clock.h"
#include "libs/common/process.h"
#include "support/engine_process.h"
#include "support/media_fixtures.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

// Plays pushed sound from the moment 7200 frames (the mixer's priming) have
// arrived, one frame per sample position, and waits (state 2) when it runs
// dry; remembers every sample pushed.
// Stands in for the mixer, whose clock cannot be read from outside.
class PlayingChannel : public AudioPushTarget {
public:
    int64_t samplesAt(int64_t ticks) const override { return ticks * 48000 / ticksPerSecond(); }
    int64_t mixerLag() override { return 0; }
    void pushAudio(const std::string&, const float* frames, uint64_t count, int64_t, bool, int) override {
        std::lock_guard<std::mutex> lock(mutex_);
        samples_.insert(samples_.end(), frames, frames + count * 2);
        if (anchor_ < 0 && samples_.size() >= 7200 * 2) anchor_ = samplesAt(monotonicTicks());
    }
    int64_t pushBacklog(const std::string&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int64_t>(samples_.size() / 2) - playedLocked(samplesAt(monotonicTicks()));
    }
    int64_t resetPush(const std::string&) override { return 0; }
    void raiseLiveBuffer(const std::string&, int) override {}
    void restoreLiveBuffer(const std::string&, int) override {}
    PushClockState channelClock(const std::string&, int64_t now, double* out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (anchor_ < 0) {
            *out = 0;
            return PushClockState::Idle;
        }
        *out = static_cast<double>(playedLocked(now));
        // Ran dry: the mixer's clock waits at the end of what was pushed.
        return now - anchor_ >= static_cast<int64_t>(samples_.size() / 2) ? PushClockState::Waiting
                                                                           : PushClockState::Playing;
    }
    // The stream position of the first sample louder than `level`; -1 none.
    int64_t firstLoud(float level) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < samples_.size(); ++i)
            if (std::fabs(samples_[i]) > level) return static_cast<int64_t>(i / 2);
        return -1;
    }
    size_t frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return samples_.size() / 2;
    }

private:
    int64_t playedLocked(int64_t now) const {
        if (anchor_ < 0) return 0;
        return std::min<int64_t>(now - anchor_, static_cast<int64_t>(samples_.size() / 2));
    }
    std::mutex mutex_;
    std::vector<float> samples_;
    int64_t anchor_ = -1;
};

double meanOf(const VideoFrame& f) {
    if (f.pixels.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < f.pixels.size(); i += 4) sum += f.pixels[i + 1];
    return sum / (f.pixels.size() / 4);
}

class MediaPlayerPaths : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { setenv("MIVORA_MEDIA_DECODER", GetParam(), 1); }
    void TearDown() override { unsetenv("MIVORA_MEDIA_DECODER"); }
    TempDir dir;
};

TEST_P(MediaPlayerPaths, AFlashAndABeepMeetWithinOneFrame) {
    // Black with a white flash from 1.0 s to 1.2 s, silence with a beep
    // from 1.0 s to 1.2 s; H.264 with B-frames and AAC in MP4 (edit lists
    // on both tracks).
    const std::string clip = dir.file("sync.mp4");
    ASSERT_TRUE(makeMedia({"-f", "lavfi", "-i",
                           "color=c=black:s=160x90:r=30:d=2,drawbox=color=white:t=fill:enable='between(t,1,1.2)'",
                           "-f", "lavfi", "-i",
                           "aevalsrc='if(between(t,1,1.2),0.5*sin(2*PI*1000*t),0)':s=48000:d=2", "-pix_fmt",
                           "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "2", "-c:a", "aac",
                           "-shortest"},
                          clip));
    PlayingChannel channel;
    MediaPlayer player(&channel);
    player.start(clip, false, 1280, 720, 30, "m");
    VideoFrame f;
    double flashAt = -1;  // channel position when the flash was handed out
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (std::chrono::steady_clock::now() < end && !player.ended.load() && !player.hasFailed.load()) {
        const int64_t now = monotonicTicks();
        if (player.takeFrame(f, now)) {
            if (flashAt < 0 && meanOf(f) > 128) {
                channel.channelClock("m", channel.samplesAt(now), &flashAt);
                break;
            }
            player.recycleFrame(f);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(player.hasFailed.load()) << player.lastError();
    ASSERT_GE(flashAt, 0) << "no flash seen";
    const int64_t beep = channel.firstLoud(0.05f);
    ASSERT_GT(beep, 0);
    const double errorMs = (flashAt - static_cast<double>(beep)) * 1000 / 48000;
    RecordProperty("sync_error_ms", std::to_string(errorMs));
    EXPECT_LE(std::fabs(errorMs), 1000.0 / 30 + 3) << player.decoderName();
}

TEST_P(MediaPlayerPaths, AShortFileEndsAndReportsItsDecoder) {
    const std::string clip = dir.file("-odd: name ü.mp4");
    ASSERT_TRUE(makeMedia({"-f", "lavfi", "-i", "color=c=gray:s=64x48:r=25:d=0.4", "-f", "lavfi", "-i",
                           "sine=r=48000:d=0.4", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast",
                           "-c:a", "aac", "-shortest"},
                          clip));
    PlayingChannel channel;
    MediaPlayer player(&channel);
    player.start(clip, false, 1280, 720, 60, "m");
    VideoFrame f;
    int shown = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (std::chrono::steady_clock::now() < end && !player.ended.load() && !player.hasFailed.load()) {
        if (player.takeFrame(f, monotonicTicks())) {
            ++shown;
            EXPECT_EQ(f.width, 64);
            EXPECT_EQ(f.height, 48);
            player.recycleFrame(f);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(player.ended.load()) << player.lastError();
    // Every picture of the file, the last ones too (one may be skipped when
    // this loop is not scheduled for a whole frame).
    EXPECT_GE(shown, 9);
    EXPECT_GT(channel.frames(), 15000u);
    EXPECT_EQ(player.decoderName(), std::string(GetParam()) == "mf" ? "mf-cpu" : "ffmpeg");
    EXPECT_NEAR(player.durationMs.load(), 400, 60);

    // Without a channel of that id the pictures run on their own clock and
    // the file still ends.
    struct NoChannel final : PlayingChannel {
        int64_t pushBacklog(const std::string&) override { return -1; }
        PushClockState channelClock(const std::string&, int64_t, double*) override { return PushClockState::NoChannel; }
    } none;
    MediaPlayer alone(&none);
    alone.start(clip, false, 1280, 720, 60, "m");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (std::chrono::steady_clock::now() < until && !alone.ended.load() && !alone.hasFailed.load()) {
        if (alone.takeFrame(f, monotonicTicks())) alone.recycleFrame(f);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(alone.ended.load()) << alone.lastError();
}

TEST_P(MediaPlayerPaths, PicturesGoOnWhenTheSoundEndsFirst) {
    // 1.6 s of pictures (25 fps, 40 of them), 0.4 s of sound.
    const std::string clip = dir.file("short sound.mp4");
    ASSERT_TRUE(makeMedia({"-f", "lavfi", "-i", "color=c=gray:s=64x48:r=25:d=1.6", "-f", "lavfi", "-i",
                           "sine=r=48000:d=0.4", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast",
                           "-c:a", "aac"},
                          clip));
    PlayingChannel channel;
    MediaPlayer player(&channel);
    player.start(clip, false, 1280, 720, 30, "m");
    VideoFrame f;
    int shown = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end && !player.ended.load() && !player.hasFailed.load()) {
        if (player.takeFrame(f, monotonicTicks())) {
            ++shown;
            player.recycleFrame(f);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(player.ended.load()) << player.lastError();
    // Frozen on the sound's last position they would stop near frame 10;
    // the ffmpeg path skips the half second it waits to be sure.
    EXPECT_GE(shown, 25) << player.decoderName();
}

// Decoder children of this process whose program is ffmpeg.
int ffmpegChildren() {
    int n = 0;
    const std::string self = std::to_string(getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat;
        if (!readFileBytes(entry.path().string() + "/stat", &stat)) continue;
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(ffmpeg)") == std::string::npos) continue;
        // After ") S ": the parent's pid.
        std::istringstream rest(stat.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == self) ++n;
    }
    return n;
}

TEST_P(MediaPlayerPaths, DestroyingAPlayingPlayerEndsItsDecoderAndThreads) {
    const std::string clip = dir.file("loop.mp4");
    ASSERT_TRUE(makeMedia({"-f", "lavfi", "-i", "color=c=gray:s=64x48:r=25:d=1", "-f", "lavfi", "-i",
                           "sine=r=48000:d=1", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast",
                           "-c:a", "aac", "-shortest"},
                          clip));
    const int before = ffmpegChildren();
    PlayingChannel channel;
    auto player = std::make_unique<MediaPlayer>(&channel);
    player->start(clip, true, 1280, 720, 30, "m");
    VideoFrame f;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (!player->takeFrame(f, monotonicTicks()) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(f.pixels.empty());
    const bool child = std::string(GetParam()) == "ffmpeg";
    EXPECT_EQ(ffmpegChildren(), before + (child ? 1 : 0));
    const auto t0 = std::chrono::steady_clock::now();
    player.reset();  // joins every thread: a thread left running would crash on the freed player
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(ffmpegChildren(), before);
    // A player never started only frees memory.
    MediaPlayer idle(&channel);
}

INSTANTIATE_TEST_SUITE_P(Decoders, MediaPlayerPaths, ::testing::Values("ffmpeg", "mf"));

TEST(MediaPlayerRefusals, FilesTheInProcessPathLeavesToFfmpeg) {
    TempDir dir;
    // VP9 with alpha and a rotated H.264 go to ffmpeg unless "mf" forces
    // the in-process path.
    const std::string webm = dir.file("alpha.webm"), rotated = dir.file("phone.mp4");
    ASSERT_TRUE(makeMedia({"-f", "lavfi", "-i", "color=c=red@0.5:s=64x64:r=30:d=0.5,format=yuva420p", "-c:v",
                           "libvpx-vp9", "-auto-alt-ref", "0"},
                          webm));
    const std::string plain = dir.file("plain.mp4");
    ASSERT_TRUE(makeMedia({"-f", "lavfi", "-i", "color=c=blue:s=64x32:r=30:d=0.5", "-pix_fmt", "yuv420p", "-c:v",
                           "libx264", "-preset", "ultrafast"},
                          plain));
    // A phone's portrait video: landscape pictures with a quarter turn.
    ASSERT_TRUE(makeMedia({"-i", plain, "-c", "copy", "-metadata:s:v:0", "rotate=90"}, rotated));
    struct Case {
        std::string path;
        const char* mode;  // "" = variable absent
        const char* decoder;
        bool alpha;
        int w, h;
    } cases[] = {{webm, "", "ffmpeg", true, 64, 64},
                 {webm, "mf", "mf-cpu", false, 64, 64},
                 {rotated, "", "ffmpeg", false, 32, 64},
                 {rotated, "ffmpeg", "ffmpeg", false, 32, 64}};
    for (const Case& c : cases) {
        if (*c.mode)
            setenv("MIVORA_MEDIA_DECODER", c.mode, 1);
        else
            unsetenv("MIVORA_MEDIA_DECODER");
        MediaPlayer player(nullptr);
        player.start(c.path, true, 1280, 720, 30, "m");
        VideoFrame f;
        bool got = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        while (!got && std::chrono::steady_clock::now() < end && !player.hasFailed.load()) {
            got = player.takeFrame(f, monotonicTicks());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(got) << c.path << " " << c.mode << " " << player.lastError();
        EXPECT_EQ(player.decoderName(), c.decoder) << c.path << " " << c.mode;
        EXPECT_EQ(player.keepAlpha.load(), c.alpha) << c.path << " " << c.mode;
        EXPECT_EQ(f.width, c.w) << c.path << " " << c.mode;
        EXPECT_EQ(f.height, c.h) << c.path << " " << c.mode;
        if (c.alpha) EXPECT_NEAR(f.pixels[3], 128, 20);  // the alpha plane survives
    }
    unsetenv("MIVORA_MEDIA_DECODER");
}

int freeUdpPort() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

TEST(MediaPlayerLive, AUdpStreamPlaysWithSoundAndEndsWhenTheSenderGoes) {
    const int port = freeUdpPort();
    PlayingChannel channel;
    MediaPlayer player(&channel);
    // The address carries a secret that must never reach the log.
    const std::string url = "udp://127.0.0.1:" + std::to_string(port) + "?timeout=1500000&pkt_size=1316";
    player.startLive(url, 320, 180, 30, "live", "live:" + std::to_string(port), "1500000");
    SpawnOptions o;
    auto sender = ChildProcess::spawn(
        {"ffmpeg", "-v", "error", "-nostdin", "-re", "-f", "lavfi", "-i", "testsrc=s=320x240:r=30", "-f", "lavfi", "-i",
         "sine=f=440:r=48000", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "15", "-c:a",
         "aac", "-f", "mpegts", "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"},
        o);
    ASSERT_TRUE(sender);
    VideoFrame f;
    int shown = 0;
    const int64_t t0 = monotonicTicks();
    double firstMs = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (shown < 30 && std::chrono::steady_clock::now() < end && !player.hasFailed.load()) {
        if (player.takeFrame(f, monotonicTicks())) {
            if (firstMs < 0) firstMs = ticksToMs(monotonicTicks() - t0);
            ++shown;
            // Letterboxed: 320 x 240 into 320 x 180 leaves transparent sides.
            EXPECT_EQ(f.width, 320);
            EXPECT_EQ(f.height, 180);
            EXPECT_EQ(f.pixels[3], 0);  // left edge: padding
            EXPECT_EQ(f.pixels[(90 * 320 + 160) * 4 + 3], 255);
            player.recycleFrame(f);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(player.hasFailed.load()) << player.lastError();
    EXPECT_GE(shown, 30);
    EXPECT_GT(channel.frames(), 9600u);
    RecordProperty("first_picture_ms", std::to_string(firstMs));
    std::fprintf(stderr, "live: first picture after %.0f ms\n", firstMs);
    sender->kill();
    // The sender went away after output: ended, not failed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (!player.ended.load() && !player.hasFailed.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(player.ended.load()) << player.lastError();
    EXPECT_EQ(player.decoderName(), "ffmpeg-live");
}

TEST(MediaPlayerLive, NothingArrivingFailsWithTheReceiveText) {
    PlayingChannel channel;
    MediaPlayer player(&channel);
    player.startLive("udp://127.0.0.1:" + std::to_string(freeUdpPort()) + "?timeout=500000", 64, 64, 30, "live",
                     "live", "");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!player.hasFailed.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(player.hasFailed.load());
    EXPECT_EQ(player.lastError(), "تعذر استقبال الجوال على هذا المنفذ.");
}

TEST(MediaPlayerLive, AListenerPortInUseGivesThePortText) {
    // Another program holds the port the SRT listener wants.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    PlayingChannel channel;
    MediaPlayer player(&channel);
    player.startLive("srt://127.0.0.1:" + std::to_string(port) + "?mode=listener&passphrase=longsecret123", 64, 64,
                     30, "live", "phone:" + std::to_string(port), "longsecret123");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!player.hasFailed.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    close(s);
    EXPECT_TRUE(player.hasFailed.load());
    EXPECT_EQ(player.lastError(),
              "المنفذ مستخدم من برنامج آخر أو من مصدر جوال آخر. اختر منفذًا مختلفًا من خصائص المصدر.");
}

}  // namespace
