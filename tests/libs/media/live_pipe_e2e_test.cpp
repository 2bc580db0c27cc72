// The live pipe of the media player with its two real decoders (libavcodec
// on the live decoding thread, and the ffmpeg child), fed H.264 access units
// that libx264 makes at test time and PCM through lpSound. No phone exists
// here: the test stands in for the session, and a scripted channel stands
// in for the mixer (its clock is what the test says it is).
#include "libs/media/gpu_h264.h"
#include "libs/media/live_pipe.h"
#include "libs/media/media_player.h"

#include "libs/common/clock.h"
#include "libs/common/paths.h"
#include "libs/common/process.h"
#include "support/captured_log.h"
#include "support/h264_access_units.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

// The mixer as the test scripts it: its clock state and played frames, and
// every push it was given.
class ScriptedChannel final : public AudioPushTarget {
public:
    std::mutex mutex;
    int state = 0;
    double played = 0;
    std::vector<uint64_t> pushes;      // frame counts, in order
    std::vector<float> firstSamples;   // the first sample of every push
    std::vector<int> restored;         // gaps handed to restoreLiveBuffer
    int liveMs = 0;

    int64_t samplesAt(int64_t ticks) const override { return ticks * 48000 / ticksPerSecond(); }
    int64_t mixerLag() override { return 0; }
    void pushAudio(const std::string&, const float* frames, uint64_t count, int64_t, bool live, int ms) override {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(live);
        EXPECT_LE(count, 960u);
        liveMs = ms;
        pushes.push_back(count);
        firstSamples.push_back(frames[0]);
    }
    int64_t pushBacklog(const std::string&) override { return 0; }
    int64_t resetPush(const std::string&) override { return 1; }
    void raiseLiveBuffer(const std::string&, int) override {}
    void restoreLiveBuffer(const std::string&, int gapMs) override {
        std::lock_guard<std::mutex> lock(mutex);
        restored.push_back(gapMs);
    }
    PushClockState channelClock(const std::string&, int64_t, double* out) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (state < 0) return PushClockState::NoChannel;
        *out = played;
        return static_cast<PushClockState>(state);
    }
    void set(int s, double p) {
        std::lock_guard<std::mutex> lock(mutex);
        state = s;
        played = p;
    }
    uint64_t total() {
        std::lock_guard<std::mutex> lock(mutex);
        uint64_t n = 0;
        for (uint64_t c : pushes) n += c;
        return n;
    }
};

class ManualClock final : public Clock {
public:
    std::atomic<int64_t> t{1000 * 10000000LL};
    int64_t now() override { return t.load(); }
    void sleepUntil(int64_t) override {}
    void advanceMs(int64_t ms) { t += ms * 10000; }
};

struct Rgb {
    int r, g, b;
};

// A stream of solid colours, `frames` pictures each, w x h at 30 fps,
// split into access units (each opens with its delimiter).
std::vector<std::string> encodeColours(const std::vector<const char*>& colours, int frames, int w, int h) {
    const std::string dir = "/tmp/mivora-live-test-" + std::to_string(getpid());
    makeDirs(dir, 0700);
    std::string all;
    for (const char* c : colours) {
        const std::string out = dir + "/" + c + "-" + std::to_string(w) + "x" + std::to_string(h) + ".h264";
        const RunResult r = runProcess(
            {findFfmpeg(), "-v", "error", "-y", "-f", "lavfi", "-i",
             std::string("color=c=") + c + ":s=" + std::to_string(w) + "x" + std::to_string(h) + ":r=30", "-frames:v",
             std::to_string(frames), "-vf", "scale=out_color_matrix=bt709:out_range=tv", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
             "-x264-params", "aud=1", "-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries", "bt709",
             "-color_trc", "bt709", "-f", "h264", out},
            30000, true);
        EXPECT_TRUE(r.started && r.exitCode == 0) << r.output;
        std::ifstream f(out, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        all += ss.str();
    }
    std::filesystem::remove_all(dir);
    // Phones send no delimiters: each unit loses the one it opens with.
    std::vector<std::string> units;
    for (const H264AccessUnit& u : splitAccessUnits(all)) {
        std::string unit = all.substr(u.offset, u.size);
        const size_t next = unit.find(std::string("\x00\x00\x01", 3), 3);
        units.push_back(next == std::string::npos ? unit : unit.substr(next));
    }
    return units;
}

Rgb pixelAt(const VideoFrame& f, int x, int y) {
    const std::vector<uint8_t>& p = f.picture();
    const size_t i = (static_cast<size_t>(y) * f.width + x) * 4;
    return {p[i + 2], p[i + 1], p[i]};
}
int alphaAt(const VideoFrame& f, int x, int y) { return f.picture()[(static_cast<size_t>(y) * f.width + x) * 4 + 3]; }

bool near(Rgb a, Rgb b) { return std::abs(a.r - b.r) <= 24 && std::abs(a.g - b.g) <= 24 && std::abs(a.b - b.b) <= 24; }

const Rgb kRed{255, 0, 0}, kLime{0, 255, 0}, kBlue{0, 0, 255};

class LivePipe : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
        if (GetParam())
            setenv("MIVORA_LIVE_DECODER", "FFMPEG", 1);
        else
            unsetenv("MIVORA_LIVE_DECODER");
    }
    void TearDown() override { unsetenv("MIVORA_LIVE_DECODER"); }

    std::unique_ptr<MediaPlayer> makePlayer(int w, int h, bool lowDelay = false) {
        auto p = std::make_unique<MediaPlayer>(&channel);
        PhoneSettings s;
        s.width = w;
        s.height = h;
        s.fps = 30;
        s.bufferMs = 80;
        s.lowDelay = lowDelay;
        p->setUpLive(s, "phone1", "screen");
        return p;
    }

    // Takes pictures until one satisfying `done` comes, or 20 s pass (a
    // loaded machine may start ffmpeg slowly);
    // every picture taken is handed to `seen` and given back.
    template <typename Seen>
    bool takeUntil(MediaPlayer& p, Seen seen) {
        VideoFrame frame;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            if (p.takeFrame(frame, monotonicTicks())) {
                const bool stop = seen(frame);
                p.recycleFrame(frame);
                if (stop) return true;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        return false;
    }

    ScriptedChannel channel;
};

TEST_P(LivePipe, PicturesOfEachColourComeOutInOrderFittedIntoTheBox) {
    const std::vector<std::string> units = encodeColours({"red", "lime", "blue"}, 6, 240, 320);
    ASSERT_EQ(units.size(), 18u);
    auto player = makePlayer(320, 240);
    player->lpPrepareClock(false);
    EXPECT_FALSE(player->lpHasOutput());
    ASSERT_TRUE(player->lpOpen());
    for (size_t i = 0; i < units.size(); ++i)
        ASSERT_TRUE(player->lpWrite(reinterpret_cast<const uint8_t*>(units[i].data()), units[i].size(), false,
                                    static_cast<int64_t>(i) * 33333));
    // A portrait 240 x 320 picture in a 320 x 240 box: 180 x 240 at x 70,
    // transparent bars beside it.
    int phase = 0;  // 0 red, 1 lime, 2 blue
    const Rgb order[] = {kRed, kLime, kBlue};
    std::string seen;  // the colours taken, for a failure's message
    const bool sawBlue = takeUntil(*player, [&](const VideoFrame& f) {
        EXPECT_EQ(f.width, 320);
        EXPECT_EQ(f.height, 240);
        const Rgb c = pixelAt(f, 160, 120);
        seen += std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + " ";
        while (phase < 3 && !near(c, order[phase])) ++phase;
        EXPECT_LT(phase, 3) << "colour " << c.r << "," << c.g << "," << c.b << " out of order";
        EXPECT_TRUE(near(pixelAt(f, 72, 10), order[std::min(phase, 2)]));
        EXPECT_TRUE(near(pixelAt(f, 247, 230), order[std::min(phase, 2)]));
        EXPECT_EQ(alphaAt(f, 160, 120), 255);
        for (int x : {0, 67, 252, 319}) {
            EXPECT_EQ(alphaAt(f, x, 120), 0) << x;
            EXPECT_EQ(pixelAt(f, x, 120).r + pixelAt(f, x, 120).g + pixelAt(f, x, 120).b, 0) << x;
        }
        return phase == 2;
    });
    EXPECT_TRUE(sawBlue) << "pictures seen: " << seen;
    EXPECT_TRUE(player->lpHasOutput());
    EXPECT_TRUE(player->mediaArrived.load());
    player->lpClose();
    EXPECT_FALSE(player->lpHasOutput());
    // A second stream on the same player opens a new pipe.
    ASSERT_TRUE(player->lpOpen());
    player->lpClose();
}

TEST_P(LivePipe, PicturesWaitForTheSoundClockAtTheirIndex) {
    // Ten pictures: index k is red below 5 and blue from 5 on.
    std::vector<std::string> units = encodeColours({"red", "blue"}, 5, 64, 64);
    ASSERT_EQ(units.size(), 10u);
    auto player = makePlayer(64, 64);
    player->lpPrepareClock(true);
    ASSERT_TRUE(player->lpOpen());
    // The configuration travels on its own: the SPS and PPS of the first unit.
    const std::string& first = units[0];
    const size_t idr = first.find(std::string("\x00\x00\x01\x65", 4));
    ASSERT_NE(idr, std::string::npos);
    const std::string config = first.substr(0, idr);
    units[0] = first.substr(idr);
    // Its time means nothing: were it counted, every picture would take the
    // time of the unit before it (and picture 0 this one, 10 s on).
    ASSERT_TRUE(player->lpWrite(reinterpret_cast<const uint8_t*>(config.data()), config.size(), true, 10000000));
    // The first sound sets the clock's origin at sender time 0.
    std::vector<int16_t> pcm(960 * 2, 1000);
    player->lpSound(pcm.data(), 960, 0);
    for (size_t i = 0; i < units.size(); ++i)
        ASSERT_TRUE(player->lpWrite(reinterpret_cast<const uint8_t*>(units[i].data()), units[i].size(), false,
                                    static_cast<int64_t>(i) * 1000000 / 30));
    // The channel plays from frame 0: red; at 7 frames of 30 fps (7 * 1600
    // samples) the newest due picture is blue.
    channel.set(1, 0);
    EXPECT_TRUE(takeUntil(*player, [&](const VideoFrame& f) {
        EXPECT_TRUE(near(pixelAt(f, 32, 32), kRed));
        return true;
    }));
    channel.set(1, 7 * 1600);
    EXPECT_TRUE(takeUntil(*player, [&](const VideoFrame& f) { return near(pixelAt(f, 32, 32), kBlue); }));
    player->lpClose();
    EXPECT_GE(channel.total(), 960u);
    EXPECT_EQ(channel.liveMs, 80);
}

INSTANTIATE_TEST_SUITE_P(Decoders, LivePipe, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Ffmpeg" : "Libavcodec"; });

// The live decoding thread's own rules (no ffmpeg child here).
class LiveDecodingThread : public ::testing::Test {
protected:
    void SetUp() override { unsetenv("MIVORA_LIVE_DECODER"); }
    std::unique_ptr<MediaPlayer> open(int w, int h) {
        auto p = std::make_unique<MediaPlayer>(&channel);
        PhoneSettings s;
        s.width = w;
        s.height = h;
        s.fps = 30;
        p->setUpLive(s, "phone1", "screen");
        p->lpPrepareClock(false);
        EXPECT_TRUE(p->lpOpen());
        return p;
    }
    static bool write(MediaPlayer& p, const std::string& unit, int64_t pts) {
        return p.lpWrite(reinterpret_cast<const uint8_t*>(unit.data()), unit.size(), false, pts);
    }
    // The next picture within 5 s into `frame`.
    static bool takeOne(MediaPlayer& p, VideoFrame& frame) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            if (p.takeFrame(frame, monotonicTicks())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    ScriptedChannel channel;
};

TEST_F(LiveDecodingThread, PicturesWaitForFreeSlotsWhileTheCompositorHoldsThemAll) {
    const std::vector<std::string> units = encodeColours({"red", "blue"}, 8, 64, 64);
    ASSERT_EQ(units.size(), 16u);
    auto player = open(64, 64);
    // The compositor keeps every picture it takes: eight slots in its hands.
    std::vector<VideoFrame> held(8);
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(write(*player, units[static_cast<size_t>(i)], i * 33333));
        ASSERT_TRUE(takeOne(*player, held[static_cast<size_t>(i)])) << i;
        ASSERT_TRUE(held[static_cast<size_t>(i)].slot);
        EXPECT_TRUE(near(pixelAt(held[static_cast<size_t>(i)], 32, 32), kRed));
    }
    // The ninth picture has no slot to go to until one comes back.
    ASSERT_TRUE(write(*player, units[8], 8 * 33333));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    VideoFrame next;
    EXPECT_FALSE(player->takeFrame(next, monotonicTicks()));
    const FrameSlot* returned = held[0].slot.get();
    player->recycleFrame(held[0]);
    EXPECT_FALSE(held[0].slot);
    ASSERT_TRUE(takeOne(*player, next));
    EXPECT_TRUE(near(pixelAt(next, 32, 32), kBlue));
    EXPECT_EQ(next.slot.get(), returned) << "the one free slot is the one given back";
    // A tenth waits again; closing wakes it and returns.
    ASSERT_TRUE(write(*player, units[9], 9 * 33333));
    const auto start = std::chrono::steady_clock::now();
    player->lpClose();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // Frames that outlive their pipe give their slots back to nobody.
    player->recycleFrame(next);
    for (VideoFrame& f : held) player->recycleFrame(f);
}

TEST_F(LiveDecodingThread, ASlotLeftInTheFrameReturnsAtTheNextPick) {
    // A caller that takes picture after picture into one frame without
    // giving it back still never runs the pipe out of slots.
    const std::vector<std::string> units = encodeColours({"red"}, 12, 32, 32);
    auto player = open(32, 32);
    VideoFrame frame;
    for (size_t i = 0; i < units.size(); ++i) {
        ASSERT_TRUE(write(*player, units[i], static_cast<int64_t>(i) * 33333));
        ASSERT_TRUE(takeOne(*player, frame)) << "picture " << i;
    }
    player->recycleFrame(frame);
    player->lpClose();
}

TEST_F(LiveDecodingThread, OnlyTheLastConfigurationGoesInFrontOfTheNextUnit) {
    // Two streams' parameter sets written as configuration in a row, then
    // the second stream's key frame: the decoder sees one set only, and a
    // configuration alone is decoded as nothing.
    auto split = [](const std::string& unit) {
        const size_t idr = unit.find(std::string("\x00\x00\x01\x65", 4));
        return std::make_pair(unit.substr(0, idr), unit.substr(idr));
    };
    const auto [configA, idrA] = split(encodeColours({"red"}, 1, 64, 48)[0]);
    const auto [configB, idrB] = split(encodeColours({"blue"}, 1, 96, 64)[0]);
    std::string log;
    VideoFrame frame;
    {
        CapturedLog capture;
        auto player = open(96, 64);
        auto config = [&](const std::string& c) {
            return player->lpWrite(reinterpret_cast<const uint8_t*>(c.data()), c.size(), true, 0);
        };
        ASSERT_TRUE(config(configA));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(config(configB));
        ASSERT_TRUE(write(*player, idrB, 0));
        ASSERT_TRUE(takeOne(*player, frame));
        EXPECT_TRUE(near(pixelAt(frame, 48, 32), kBlue));
        player->recycleFrame(frame);
        player->lpClose();
        log = capture.text();
    }
    EXPECT_EQ(CapturedLog::count(log, "live decoder: SPS kept as it is"), 1) << log;
    EXPECT_EQ(CapturedLog::count(log, "live decoder: 96x64 (picture 96x64)"), 1) << log;
    EXPECT_EQ(CapturedLog::count(log, "GPU decoding:"), 0) << log;
}

TEST_F(LiveDecodingThread, QueuedPicturesMakeRoomForNewOnes) {
    // Nobody takes pictures: the ninth and later ones replace the oldest
    // queued ones, so the newest picture is the last one written.
    const std::vector<std::string> units = encodeColours({"red", "blue"}, 6, 64, 64);
    auto player = open(64, 64);
    for (size_t i = 0; i < units.size(); ++i) ASSERT_TRUE(write(*player, units[i], static_cast<int64_t>(i) * 33333));
    VideoFrame frame;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool blue = false;
    while (!blue && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (player->takeFrame(frame, monotonicTicks())) {
            blue = near(pixelAt(frame, 32, 32), kBlue);
            player->recycleFrame(frame);
        }
    }
    EXPECT_TRUE(blue);
    player->lpClose();
}

TEST_F(LiveDecodingThread, ThirtyFailuresInARowEndTheDecoder) {
    const std::string bad("\x00\x00\x00\x01\x65\x88\x84\x00\x33\xff", 10);
    const std::vector<std::string> good = encodeColours({"red"}, 1, 64, 64);
    auto player = open(64, 64);
    // 29 failures, a success, 29 failures: still decoding.
    for (int i = 0; i < 29; ++i) ASSERT_TRUE(write(*player, bad, i));
    ASSERT_TRUE(write(*player, good[0], 29));
    for (int i = 0; i < 29; ++i) ASSERT_TRUE(write(*player, bad, 30 + i));
    VideoFrame frame;
    ASSERT_TRUE(takeOne(*player, frame));
    player->recycleFrame(frame);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string message;
    EXPECT_EQ(player->status(message), "");
    // The thirtieth in a row: the status says so and writes are refused.
    ASSERT_TRUE(write(*player, bad, 59));
    bool refused = false;
    for (int i = 0; i < 500 && !refused; ++i) {
        refused = !write(*player, bad, 60 + i);
        if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(player->status(message), "error");
    EXPECT_EQ(message, "تعذر فك ترميز صورة الجهاز. أعد توصيل الكابل.");
    player->lpClose();
}

TEST_F(LiveDecodingThread, AccessUnitsWaitUntilTheSoundClockIsWithinThreeFrames) {
    // Index k is red below 4 and blue from 4 on. The channel has not
    // started: only pictures up to index 3 may be decoded.
    std::vector<std::string> units = encodeColours({"red", "blue"}, 4, 64, 64);
    ManualClock clock;
    auto player = std::make_unique<MediaPlayer>(&channel);
    player->setClock(clock);
    PhoneSettings s;
    s.width = s.height = 64;
    s.fps = 30;
    player->setUpLive(s, "phone1", "screen");
    player->lpPrepareClock(true);
    ASSERT_TRUE(player->lpOpen());
    channel.set(0, 0);
    std::vector<int16_t> pcm(960 * 2, 0);
    player->lpSound(pcm.data(), 960, 0);
    for (size_t i = 0; i < units.size(); ++i)
        ASSERT_TRUE(write(*player, units[i], static_cast<int64_t>(i) * 1000000 / 30));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // No channel from now on: the pick shows what was decoded on its own
    // clock, and that is a red picture, not a blue one.
    channel.set(-1, 0);
    VideoFrame frame;
    ASSERT_TRUE(takeOne(*player, frame));
    EXPECT_TRUE(near(pixelAt(frame, 32, 32), kRed));
    player->recycleFrame(frame);
    // Without the sound clock nothing waits any more.
    bool blue = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!blue && std::chrono::steady_clock::now() < end) {
        if (player->takeFrame(frame, monotonicTicks())) {
            blue = near(pixelAt(frame, 32, 32), kBlue);
            player->recycleFrame(frame);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(blue);
    player->lpClose();

    // A stalled clock holds units for 3 s at most: on the injected clock,
    // units written now are decoded once it has moved 3 s on.
    channel.set(0, 0);
    player->lpPrepareClock(true);
    ASSERT_TRUE(player->lpOpen());
    player->lpSound(pcm.data(), 960, 0);
    for (size_t i = 0; i < units.size(); ++i)
        ASSERT_TRUE(write(*player, units[i], static_cast<int64_t>(i) * 1000000 / 30));
    clock.advanceMs(3001);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    channel.set(-1, 0);
    ASSERT_TRUE(takeOne(*player, frame));
    EXPECT_TRUE(near(pixelAt(frame, 32, 32), kBlue));
    player->recycleFrame(frame);
    player->lpClose();
}

// FIFOs of this process's live decoders still in the runtime folder.
int leftoverFifos() {
    const std::string prefix = "mivora-screen-" + std::to_string(getpid()) + "-";
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(runtimeDir()))
        if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
    return n;
}

TEST(LivePipeFfmpeg, ChildArgumentsAndPipeNames) {
    const std::vector<std::string> args = liveFfmpegArgs(1280, 720, "/run/x/mivora-screen-7-1");
    ASSERT_EQ(args.size(), 32u);
    EXPECT_EQ(args[0], "-hide_banner");
    EXPECT_EQ(args[17], "-framerate");
    EXPECT_EQ(args[20], "pipe:0");
    EXPECT_EQ(args[26],
              "setpts=N,scale=1280:720:force_original_aspect_ratio=decrease:flags=bicubic,format=bgra,pad=1280:720:(ow-"
              "iw)/2:(oh-ih)/2:color=0x00000000");
    EXPECT_EQ(args[31], "/run/x/mivora-screen-7-1");
    EXPECT_EQ(liveFifoName("/run/x", 1), "/run/x/mivora-screen-" + std::to_string(getpid()) + "-1");
}

TEST(LivePipeFfmpeg, CloseBeforeTheChildWroteAnythingReturnsSoon) {
    std::signal(SIGPIPE, SIG_IGN);
    setenv("MIVORA_LIVE_DECODER", "ffmpeg", 1);
    ScriptedChannel channel;
    MediaPlayer player(&channel);
    player.setUpLive(PhoneSettings{}, "phone1", "screen");
    EXPECT_FALSE(player.lpHasOutput());
    player.lpClose();  // no pipe: nothing
    ASSERT_TRUE(player.lpOpen());
    EXPECT_EQ(leftoverFifos(), 1);
    const auto start = std::chrono::steady_clock::now();
    player.lpClose();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(leftoverFifos(), 0);
    unsetenv("MIVORA_LIVE_DECODER");
}

TEST(LivePipeFfmpeg, WithoutFfmpegTheStatusSaysSoAndNoPipeIsLeft) {
    setenv("MIVORA_LIVE_DECODER", "ffmpeg", 1);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", "/nonexistent-mivora", 1);
    ScriptedChannel channel;
    MediaPlayer player(&channel);
    player.setUpLive(PhoneSettings{}, "phone1", "screen");
    const bool opened = player.lpOpen();
    setenv("PATH", path.c_str(), 1);
    unsetenv("MIVORA_LIVE_DECODER");
    EXPECT_FALSE(opened);
    std::string message;
    EXPECT_EQ(player.status(message), "error");
    EXPECT_EQ(message, "تعذر تشغيل فك ترميز الشاشة (ffmpeg).");
    EXPECT_FALSE(player.lpHasOutput());
    EXPECT_EQ(leftoverFifos(), 0);
}

// The sound clock on an injected clock: holes, overlaps, long gaps and
// sender clock jumps, as pushes into the channel.
class LiveSound : public ::testing::Test {
protected:
    void SetUp() override {
        player = std::make_unique<MediaPlayer>(&channel);
        player->setClock(clock);
        PhoneSettings s;
        s.fps = 30;
        player->setUpLive(s, "phone1", "screen");
        player->lpPrepareClock(true);
        ASSERT_TRUE(player->lpOpen());
    }
    void TearDown() override { player->lpClose(); }

    // A packet of `frames` frames whose first sample is `marker`.
    void sound(int64_t ptsUs, size_t frames, int16_t marker = 100) {
        std::vector<int16_t> pcm(frames * 2, marker);
        player->lpSound(pcm.data(), frames, ptsUs);
    }
    // 48000 frames pushed, the next packet expected at 1 s.
    void fillOneSecond() {
        for (int i = 0; i < 50; ++i) {
            sound(i * 20000, 960);
            clock.advanceMs(20);
        }
        ASSERT_EQ(channel.total(), 48000u);
        channel.pushes.clear();
        channel.firstSamples.clear();
    }

    ScriptedChannel channel;
    ManualClock clock;
    std::unique_ptr<MediaPlayer> player;
};

TEST_F(LiveSound, HolesAreFilledOverlapsCutAndSmallOffsetsPlayedAsTheyCome) {
    struct Case {
        double targetFrames;             // where the packet's first frame belongs
        std::vector<uint64_t> pushes;    // what reaches the channel
        bool silenceFirst;
    };
    const Case cases[] = {
        {47000, {}, false},                 // 1000 frames overlap: skipped whole
        {47500, {960}, false},              // 500 frames overlap: played
        {48900, {960}, false},              // a hole of 900 frames: not filled
        {49100, {960, 140, 960}, true},     // a hole of 1100 frames: silence first
        {96000, {960}, false},              // exactly a second: see below
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.targetFrames);
        channel.pushes.clear();
        channel.firstSamples.clear();
        channel.restored.clear();
        TearDown();
        SetUp();
        fillOneSecond();
        if (c.targetFrames == 96000) {
            // A hole of exactly 48000 frames (a second of sender and of
            // local time): 50 pieces of silence.
            clock.advanceMs(1000);
            sound(2000000, 960, 7);
            ASSERT_EQ(channel.pushes.size(), 51u);
            EXPECT_EQ(channel.total(), 48960u);
            EXPECT_EQ(channel.restored, std::vector<int>{1000});
            continue;
        }
        sound(static_cast<int64_t>(c.targetFrames / 0.048 + 0.5), 960, 7);
        EXPECT_EQ(channel.pushes, c.pushes);
        if (c.silenceFirst) {
            EXPECT_EQ(channel.firstSamples[0], 0.0f);
            EXPECT_EQ(channel.restored, std::vector<int>{1100 / 48});
        }
        if (!c.pushes.empty()) {
            EXPECT_FLOAT_EQ(channel.firstSamples.back(), 7 * 3.0517578125e-05f);
        }
    }
}

TEST_F(LiveSound, LongGapsMovePicturesAndSoundAndJumpsMoveSoundAlone) {
    fillOneSecond();
    // A hole of 48001 frames is jumped over, nothing pushed for it, and the
    // pictures move with it: sender time 2 s is picture 30 less the skip.
    clock.advanceMs(1000);   // a second of local time went by too: no clock jump
    sound(2000021, 960, 7);  // nearest(2000021 * 0.048) = 96001
    EXPECT_EQ(channel.pushes, std::vector<uint64_t>{960});
    EXPECT_EQ(livePictureIndex(2000021, 0, 48001, 30, true), 30);
    // Same skip seen through the picture path: after the jump the next
    // packet continues without any silence.
    clock.advanceMs(20);
    sound(2000021 + 20000, 960);
    EXPECT_EQ(channel.pushes, (std::vector<uint64_t>{960, 960}));

    // Sender clock jumps 10 s ahead 20 ms later: re-based, played on.
    clock.advanceMs(20);
    channel.pushes.clear();
    sound(12040021, 960);
    EXPECT_EQ(channel.pushes, std::vector<uint64_t>{960});
    clock.advanceMs(20);
    sound(12060021, 960);
    EXPECT_EQ(channel.pushes, (std::vector<uint64_t>{960, 960}));
    // Exactly half a second back is no jump: the packet overlaps what was
    // played and is skipped.
    clock.advanceMs(20);
    sound(12080021 - 500000, 960);
    EXPECT_EQ(channel.pushes.size(), 2u);
}

TEST(LiveQueueLimit, ThePictureQueueOfTheFfmpegPath) {
    EXPECT_EQ(liveQueueLimit(1920, 1080, 60), 50);
    EXPECT_EQ(liveQueueLimit(640, 360, 30), 29);
    EXPECT_EQ(liveQueueLimit(3840, 2160, 120), 12);
    EXPECT_EQ(liveQueueLimit(1280, 720, 10), 12);
    EXPECT_EQ(liveQueueLimit(0, 0, 60), 56);
}

TEST(LivePictureIndex, FramesOfTheSoundClock) {
    struct Case {
        int64_t pts, base, skipped;
        double fps;
        bool clamp;
        int64_t index;
    };
    const Case cases[] = {
        {1000000, 0, 0, 30, true, 30},
        {1016666, 0, 0, 30, true, 30},    // 30.49..: rounds down
        {1016667, 0, 0, 60, true, 61},
        {-50000, 0, 0, 30, true, 0},      // older than the first sound
        {-50000, 0, 0, 30, false, -1},    // -1.5 frames: the pacing compares the raw value
        {-70000, 0, 0, 30, false, -2},
        {5000000, 1000000, 48000, 30, true, 90},
        {0, kLiveUnset, 0, 30, true, kUnknownIndex},
    };
    for (const Case& c : cases)
        EXPECT_EQ(livePictureIndex(c.pts, c.base, c.skipped, c.fps, c.clamp), c.index) << c.pts << " " << c.base;
    // Sender garbage: no overflow, a finite index in range.
    EXPECT_GT(livePictureIndex(INT64_MAX, INT64_MIN + 1, 0, 240, true), 0);
    EXPECT_EQ(livePictureIndex(INT64_MIN, INT64_MAX, INT64_MAX, 240, true), 0);
}

TEST(LiveLog, LinesOfTheSoundClockTheDecoderChoiceAndTheChild) {
    std::signal(SIGPIPE, SIG_IGN);
    ScriptedChannel channel;
    ManualClock clock;
    std::string log;
    {
        CapturedLog capture;
        // A value of 16 characters does not count: decoded in process.
        setenv("MIVORA_LIVE_DECODER", "ffmpeg0123456789", 1);
        MediaPlayer player(&channel);
        player.setClock(clock);
        PhoneSettings s;
        s.width = 64;
        s.height = 48;
        player.setUpLive(s, "phone1", "screen:R58M");
        player.lpPrepareClock(true);
        ASSERT_TRUE(player.lpOpen());
        std::vector<int16_t> pcm(960 * 2, 0);
        player.lpSound(pcm.data(), 960, 0);
        clock.advanceMs(20);
        player.lpSound(pcm.data(), 960, 20000 + 3000000);  // 3 s ahead with 20 ms passed: a jump
        clock.advanceMs(1520);
        player.lpSound(pcm.data(), 960, 3040000 + 1500000);  // 1.5 s later on both clocks: a long gap
        player.lpClose();

        // The ffmpeg child's complaints about bytes that are no H.264.
        setenv("MIVORA_LIVE_DECODER", "ffmpeg", 1);
        ASSERT_TRUE(player.lpOpen());
        const std::string junk(4000, '\x17');
        for (int i = 0; i < 3; ++i)
            player.lpWrite(reinterpret_cast<const uint8_t*>(junk.data()), junk.size(), false, i);
        player.lpClose();
        unsetenv("MIVORA_LIVE_DECODER");
        log = capture.text();
    }
    EXPECT_NE(log.find("screen:R58M: decoding on the GPU (64x48 box)"), std::string::npos) << log;
    EXPECT_NE(log.find("screen:R58M: sound starts"), std::string::npos) << log;
    EXPECT_NE(log.find("screen:R58M: sound clock jumped +3000 ms (0 ms passed): sound re-based, picture unchanged"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("screen:R58M: sound resumed after 1500 ms"), std::string::npos) << log;
    EXPECT_NE(log.find("screen:R58M decoder: "), std::string::npos) << log;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.find(" decoder: ") != std::string::npos) EXPECT_LE(line.size(), 13 + 20 + 300) << line;
}

TEST(StatusPair, KeepsTheLastStateAndMessage) {
    MediaPlayer player(nullptr);
    std::string message = "x";
    EXPECT_EQ(player.status(message), "");
    EXPECT_EQ(message, "");
    player.setStatus("waiting", "بانتظار الجهاز");
    player.setStatus("error", "تعذر فك ترميز صورة الجهاز. أعد توصيل الكابل.");
    EXPECT_EQ(player.status(message), "error");
    EXPECT_EQ(message, "تعذر فك ترميز صورة الجهاز. أعد توصيل الكابل.");
}

}  // namespace
