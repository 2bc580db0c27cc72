/*
 * Checks the shared-memory block that carries stereo audio from a writer to readers in other
 * processes. The lower tests work on a plain memory block: frames go into a ring by absolute
 * position, and a reader copies only those inside a window behind the write position. Later ones
 * run the writer object that owns the real block, with its heartbeat, delay and device hooks,
 * first on a clock moved by hand and finally with a forked reader. Samples mostly hold their own
 * position, so a misplaced frame shows itself.
 */
#include "libs/protocol/vaudio_shm.h"

#include "libs/protocol/virtual_audio_shm.h"
#include "protocol_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

struct Block {
    // The trailing parentheses zero the memory, so a ring sample that was never written reads as
    // 0.
    std::unique_ptr<uint8_t[]> bytes{new uint8_t[kVaudioShmSize]()};
    VaudioShmHeader* h() { return reinterpret_cast<VaudioShmHeader*>(bytes.get()); }
};

// A block of `frames` frames whose left sample is its position and whose
// right sample is minus that.
std::vector<float> positions(int64_t first, int frames) {
    std::vector<float> v;
    for (int i = 0; i < frames; ++i) {
        // A float holds whole numbers exactly up to 16,777,216, far above the positions used here,
        // so the tests can compare for equality.
        v.push_back(static_cast<float>(first + i));
        v.push_back(-static_cast<float>(first + i));
    }
    return v;
}

TEST(VaudioNames, TagAndUser) {
    struct Case {
        const char* tag;
        const char* name;
    } cases[] = {
        {nullptr, "/MivoraStudioAudio-v1.1000"},
        {"", "/MivoraStudioAudio-v1.1000"},
        {"studio2", "/MivoraStudioAudio-v1-studio2.1000"},
        {"abcdefghijklmnopqrstuvwxyz01234", "/MivoraStudioAudio-v1-abcdefghijklmnopqrstuvwxyz01234.1000"},
        {"abcdefghijklmnopqrstuvwxyz012345", "/MivoraStudioAudio-v1-.1000"},  // 32 characters: the hyphen alone
    };
    // A null tag is replaced in the message, because streaming a null char pointer is undefined.
    for (const Case& c : cases) EXPECT_EQ(vaudioShmName(c.tag, 1000), c.name) << (c.tag ? c.tag : "(unset)");
    EXPECT_NE(vaudioShmName("x", 1000), vaudioShmName("x", 1001));
}

TEST(VaudioRing, BlocksWrapAtTwoSeconds) {
    Block b;
    // The ring holds 96,000 frames. From 95,800 the first 200 frames fill indexes 95,800 to
    // 95,999, and the other 280 go to 0 to 279. Each frame takes two floats, left then right,
    // hence the factor 2 below.
    const std::vector<float> block = positions(95'800, 480);
    writeVaudioBlock(b.h(), block.data(), 480, 95'800);
    EXPECT_EQ(b.h()->writePos, 96'280);
    const float* ring = vaudioRing(b.h());
    EXPECT_EQ(ring[2 * 95'800], 95'800.0f);
    EXPECT_EQ(ring[2 * 95'999 + 1], -95'999.0f);
    EXPECT_EQ(ring[0], 96'000.0f) << "position 96,000 at index 0";
    EXPECT_EQ(ring[2 * 279], 96'279.0f);
    EXPECT_EQ(ring[2 * 280], 0.0f) << "nothing past the block";
    // The % operator alone would give -1 here, an index in front of the ring.
    EXPECT_EQ(vaudioRingIndex(-1), 95'999);
}

TEST(VaudioRing, ReaderCopiesOnlyTheWrittenWindow) {
    Block b;
    // 417 blocks end at 200,160, more than twice round the ring, so old frames have been
    // overwritten.
    for (int64_t p = 0; p < 200'000; p += 480) {
        const std::vector<float> block = positions(p, 480);
        writeVaudioBlock(b.h(), block.data(), 480, p);
    }
    const int64_t o = b.h()->writePos;  // 200,160
    // The window is the newest 72,000 frames, not the full 96,000. The 24,000 frames between leave
    // room for the writer to go on while a reader copies the oldest part.
    struct Case {
        int64_t t;
        int n;
        int count;
        int64_t firstCopied;  // −1: none
    } cases[] = {
        {o - 480, 480, 480, o - 480},
        {o - 100, 480, 100, o - 100},                  // the newest 100 are written, the rest not yet
        {o - 72'000, 480, 480, o - 72'000},             // the oldest frame still in the window
        {o - 72'000 - 10, 480, 0, -1},                 // starts outside it: dropped whole
        {o, 480, 0, -1},
        {o - 200'000, 480, 0, -1},
    };
    std::vector<float> out(2 * 480);
    for (const Case& c : cases) {
        const int count = copyVaudioFrames(b.h(), c.t, c.n, out.data());
        EXPECT_EQ(count, c.count) << "t = o - " << o - c.t;
        if (c.firstCopied >= 0) {
            EXPECT_EQ(out[2 * (c.firstCopied - c.t)], static_cast<float>(c.firstCopied));
            if (c.firstCopied > c.t) {
                EXPECT_EQ(out[0], 0.0f) << "silence before the window";
            }
        }
    }
    // Positions from the start of the clock: nothing before 0.
    Block fresh;
    const std::vector<float> block = positions(0, 480);
    writeVaudioBlock(fresh.h(), block.data(), 480, 0);
    // The request covers positions -100 to 379. The first 100 frames do not exist and become
    // silence, and 380 are copied, so position 0 lands in frame 100 of the output and position 1
    // in frame 101.
    EXPECT_EQ(copyVaudioFrames(fresh.h(), -100, 480, out.data()), 380);
    EXPECT_EQ(out[2 * 100], 0.0f);
    EXPECT_EQ(out[2 * 101], 1.0f);
}

TEST(VaudioRing, HostileHeadersAreRejectedByTheReader) {
    // Starts as ones, so the 0.0 found below shows that a rejected read writes silence and does
    // not leave the buffer alone.
    std::vector<float> out(2 * 480, 1.0f);
    for (int64_t pos : {int64_t{-1}, int64_t{LLONG_MIN}, int64_t{LLONG_MAX}, kVaudioMaxPosition + 1}) {
        Block b;
        b.h()->writePos = pos;
        EXPECT_EQ(copyVaudioFrames(b.h(), 1000, 480, out.data()), 0) << pos;
        EXPECT_EQ(out[0], 0.0f) << "silence";
        // Adding the 480 frames to this start would overflow, so the range has to be checked
        // without forming that sum.
        EXPECT_EQ(copyVaudioFrames(b.h(), LLONG_MAX - 10, 480, out.data()), 0);
        EXPECT_EQ(copyVaudioFrames(b.h(), LLONG_MIN, 480, out.data()), 0);
        EXPECT_FALSE(readVaudioWriter(b.h(), 1000).writePos.has_value());
    }
    Block b;
    b.h()->writePos = 5000;
    // The write position is valid this time. The distance from it to this start does not fit in 64
    // bits, so plain subtraction would overflow.
    EXPECT_EQ(copyVaudioFrames(b.h(), LLONG_MIN, 480, out.data()), 0) << "a read position nobody could reach";

    struct DelayCase {
        int32_t raw;
        int32_t used;
    } delays[] = {{-20, 0}, {1500, 1000}, {INT_MIN, 0}, {INT_MAX, 1000}, {60, 60}};
    // The delay in the block is clamped to 0..1000 when read, whatever the writer's side left
    // there.
    for (const DelayCase& c : delays) {
        b.h()->delayMs = c.raw;
        EXPECT_EQ(readVaudioWriter(b.h(), 1000).delayMs, c.used);
    }

    // Layout: size, magic, version, the clock's frequency.
    b.h()->magic = kVaudioMagic;
    b.h()->version = kVaudioVersion;
    b.h()->ticksPerSecond = 10'000'000;
    EXPECT_EQ(checkVaudioLayout(b.h(), kVaudioShmSize, 10'000'000), VaudioLayoutCheck::Ok);
    EXPECT_EQ(checkVaudioLayout(b.h(), kVaudioShmSize - 8, 10'000'000), VaudioLayoutCheck::TooSmall);
    // The block's clock must tick at the reader's own rate, since its start time is counted in
    // those ticks.
    EXPECT_EQ(checkVaudioLayout(b.h(), kVaudioShmSize, 1'000'000'000), VaudioLayoutCheck::BadFrequency);
    b.h()->version = 0;
    EXPECT_EQ(checkVaudioLayout(b.h(), kVaudioShmSize, 10'000'000), VaudioLayoutCheck::BadVersion);

    // A start time no engine wrote gives no play position rather than an overflow.
    EXPECT_EQ(vaudioPlayPosition(20'000'000, 0, 0, 10'000'000), std::optional<int64_t>(96'000));
    // 20,000,000 ticks at 10,000,000 a second are 2 s, or 96,000 frames at 48,000 a second. A
    // delay of 60 ms takes off 2,880, which leaves 93,120.
    EXPECT_EQ(vaudioPlayPosition(20'000'000, 60, 0, 10'000'000), std::optional<int64_t>(93'120));
    EXPECT_FALSE(vaudioPlayPosition(LLONG_MAX, 0, LLONG_MIN, 1).has_value());
    // A frequency of 0 gives no position, where computing one would divide by zero.
    EXPECT_FALSE(vaudioPlayPosition(1, 0, 0, 0).has_value());
}

TEST(VaudioRing, ReaderCountsSilentAndLateBuffers) {
    Block b;
    vaudioCountBuffer(b.h(), 480, 480);
    vaudioCountBuffer(b.h(), 0, 480);
    vaudioCountBuffer(b.h(), 100, 480);
    EXPECT_EQ(b.h()->readerBlocks, 3);
    // A full, an empty and a partial buffer count as three blocks. The empty one is silent and the
    // partial one late; neither is counted as both.
    EXPECT_EQ(b.h()->readerSilent, 1);
    EXPECT_EQ(b.h()->readerLate, 1);
}

TEST(VaudioDelay, MedianOffsetAndPublishThreshold) {
    DelayEstimator d;
    EXPECT_EQ(d.add(40), std::optional<int32_t>(40)) << "the first estimate is always published";
    // The middle value is now 41, only 1 away from the published 40, so nothing is published.
    EXPECT_EQ(d.add(41), std::nullopt);
    d.setOffset(25);
    EXPECT_EQ(d.add(90), std::optional<int32_t>(66)) << "median of 40, 41, 90 is 41, plus 25";

    // After 60 was published, an estimate of 67 is not; 68 is. The
    // estimate is the upper middle of the held samples.
    DelayEstimator f;
    ASSERT_EQ(f.add(60), std::optional<int32_t>(60));
    struct Step {
        double sample;
        std::optional<int32_t> published;  // the median in brackets
    } steps[] = {{67, std::nullopt} /* [60 67] */, {68, std::nullopt} /* 60 [67] 68 */, {68, 68} /* 60 67 [68] 68 */};
    for (const Step& st : steps) EXPECT_EQ(f.add(st.sample), st.published) << st.sample;

    // Offsets are clamped; a new offset publishes the next estimate at once.
    struct OffsetCase {
        int64_t asked;
        int stored;
    } offsets[] = {{900, 700}, {-500, -300}, {LLONG_MIN, -300}, {12, 12}};
    for (const OffsetCase& c : offsets) {
        // Offsets are held to -300..700, and offset() returns the clamped value.
        f.setOffset(c.asked);
        EXPECT_EQ(f.offset(), c.stored);
    }
    f.setOffset(0);
    EXPECT_EQ(f.add(68), std::optional<int32_t>(68)) << "within 7 of the last, published after the offset changed";

    // Samples outside 0..2000 are dropped; the result is clamped to 0..1000.
    DelayEstimator g;
    // NaN fails every ordered comparison, so a test for being below 0 or above 2000 would let it
    // through.
    for (double bad : {-1.0, 2000.5, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_EQ(g.add(bad), std::nullopt) << bad;
    g.setOffset(700);
    // 1999 plus 700 is 2699, cut to 1000.
    EXPECT_EQ(g.add(1999), std::optional<int32_t>(1000));
}

TEST(VaudioDelay, TheWindowHoldsTheLast120Samples) {
    DelayEstimator d;
    for (int i = 0; i < 120; ++i) d.add(500);
    EXPECT_EQ(d.lastPublished(), 500);
    // 61 new samples make the majority of the window: the median follows.
    for (int i = 0; i < 60; ++i) d.add(10);
    // Of 120 sorted samples, the 60 tens take places 0 to 59 and the upper middle, place 60, is
    // still a 500.
    EXPECT_EQ(d.lastPublished(), 500) << "the upper middle value is still 500";
    // The 61st ten pushes out another 500 and takes place 60, so the median drops to 10.
    d.add(10);
    EXPECT_EQ(d.lastPublished(), 10);
}

// The members' order matters: the writer object uses the names, the clock and the two counters, so
// they are declared before it and destroyed after it.
struct Writer {
    TestShmNames names{"vaudio"};
    ManualClock clock;
    int added = 0;
    int removed = 0;
    VirtualAudioShm vaudio{clock, names.mapping, 123'456'789,
                           VirtualAudioSinkHooks{[this] { ++added; }, [this] { ++removed; }}};
    // Opens the block by name on first use, so the writer must have created it by then. This
    // mapping is separate from the writer's, so the header can still be read after the writer has
    // closed.
    VaudioShmHeader* reader() {
        int err = 0;
        if (!map) {
            EXPECT_TRUE(map.open(names.mapping, kVaudioShmSize, &err)) << err;
        }
        return static_cast<VaudioShmHeader*>(map.data());
    }
    ShmMapping map;
};

TEST(VirtualAudioShm, SetsUpTheBlockAndWritesWhileActive) {
    Writer w;
    Json s = w.vaudio.stats();
    EXPECT_EQ(s.members().size(), 3u) << "before the block exists: active, enabled, blocks";
    w.vaudio.setActive(true);
    ASSERT_TRUE(w.vaudio.isOpen());
    EXPECT_EQ(w.added, 1);
    VaudioShmHeader* h = w.reader();
    EXPECT_EQ(checkVaudioLayout(h, kVaudioShmSize, ticksPerSecond()), VaudioLayoutCheck::Ok);
    EXPECT_EQ(h->startQpc, 123'456'789);
    EXPECT_EQ(h->delayMs, 60);
    EXPECT_EQ(h->enabled, 1);
    EXPECT_EQ(h->instance, vaudioInstance(static_cast<uint32_t>(getpid()), 123'456'789));
    EXPECT_EQ(h->writerHeartbeat, 0) << "written by the first block";

    const std::vector<float> block = positions(95'800, 480);
    w.vaudio.onAudio(block.data(), 480, 95'800);
    EXPECT_EQ(h->writePos, 96'280);
    EXPECT_EQ(h->writerHeartbeat, w.clock.ms());
    EXPECT_EQ(vaudioRing(h)[2 * 279], 96'279.0f);

    w.vaudio.setActive(false);
    EXPECT_EQ(h->writerHeartbeat, 0) << "off at once";
    const std::vector<float> later = positions(96'280, 480);
    w.vaudio.onAudio(later.data(), 480, 96'280);
    EXPECT_EQ(h->writePos, 96'280) << "blocks while inactive change nothing";
    EXPECT_EQ(h->writerHeartbeat, 0);
    EXPECT_EQ(vaudioRing(h)[2 * 280], 0.0f);
    w.vaudio.setActive(true);
    // Turning off kept the block open, so turning on again does not run the hook a second time.
    EXPECT_EQ(w.added, 1) << "registered once";

    w.vaudio.setEnabled(false);
    EXPECT_EQ(h->enabled, 0);
    w.vaudio.updateDelay(90);
    EXPECT_EQ(h->delayMs, 90);
    // A reader heartbeat 1000 ms old still counts as reading.
    h->readerHeartbeat = w.clock.ms() - 1000;
    h->readerBlocks = 7;
    s = w.vaudio.stats();
    EXPECT_TRUE(s["reading"].asBool(false));
    EXPECT_EQ(s["delayMs"].asNumber(-1), 90);
    EXPECT_EQ(s["readerBlocks"].asNumber(-1), 7);
    // The block passed while inactive is not counted.
    EXPECT_EQ(s["blocks"].asNumber(-1), 1);
    EXPECT_FALSE(s["enabled"].asBool(false));

    w.vaudio.close();
    EXPECT_EQ(w.removed, 1);
    EXPECT_EQ(h->writerHeartbeat, 0);
    EXPECT_FALSE(w.vaudio.isOpen());
}

TEST(VirtualAudioShm, AnotherEngineWritingKeepsTheDeviceUntilItsHeartbeatAges) {
    Writer w;
    // The other engine: the block with its magic and a fresh heartbeat.
    {
        // Leaving the scope ends this mapping, but the named object and its contents remain, as if
        // the other engine still had it.
        ShmMapping other;
        bool existed = false;
        int err = 0;
        ASSERT_TRUE(other.createOrOpen(w.names.mapping, kVaudioShmSize, &existed, &err));
        auto* h = static_cast<VaudioShmHeader*>(other.data());
        h->magic = kVaudioMagic;
        h->writerHeartbeat = w.clock.ms();
    }
    w.vaudio.setActive(true);
    EXPECT_FALSE(w.vaudio.active());
    EXPECT_FALSE(w.vaudio.isOpen());
    w.clock.advanceMs(600);  // the other engine's heartbeat is old now...
    w.vaudio.setActive(true);
    EXPECT_FALSE(w.vaudio.isOpen()) << "...but a failed open is retried only after 2000 ms";
    // The 600 ms from before and these 1400 make exactly the 2000 ms after which another open is
    // tried.
    w.clock.advanceMs(1400);
    w.vaudio.setActive(true);
    EXPECT_TRUE(w.vaudio.isOpen());
    EXPECT_TRUE(w.vaudio.active());
}

// Turning off while the mixer is inside a block: once setActive(false) has
// returned the heartbeat is 0 and stays 0.
TEST(VirtualAudioShm, OffMeansOffWhileTheMixerRuns) {
    Writer w;
    w.vaudio.setActive(true);
    VaudioShmHeader* h = w.reader();
    std::atomic<bool> stop{false};
    std::thread mixer([&] {
        const std::vector<float> block(2 * 480, 0.5f);
        // Writes without a pause, so that some of the switches below fall in the middle of a
        // block.
        for (int64_t p = 0; !stop.load(); p += 480) w.vaudio.onAudio(block.data(), 480, p);
    });
    int late = 0;
    for (int i = 0; i < 3000; ++i) {
        w.vaudio.setActive(true);
        std::this_thread::yield();
        w.vaudio.setActive(false);
        // Looks 50 times in a row, because a block that was under way could store its heartbeat a
        // moment after setActive(false) returned.
        for (int k = 0; k < 50; ++k)
            if (vaudioField(h->writerHeartbeat).load() != 0) ++late;
    }
    stop = true;
    // The thread uses w, so it has to be joined before w is destroyed.
    mixer.join();
    EXPECT_EQ(late, 0) << "a fresh heartbeat after the writer was turned off";
}

TEST(VirtualAudioShm, AWriterAndAReaderInTwoProcesses) {
    TestShmNames names("vaudio-fork");
    // Uses the real clock, because the child judges the heartbeat by its own monotonic time.
    VirtualAudioShm vaudio(systemClock(), names.mapping, monotonicTicks());
    vaudio.setActive(true);
    ASSERT_TRUE(vaudio.isOpen());
    struct stat st {};
    ASSERT_EQ(stat(("/dev/shm" + names.mapping).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The reader: waits for a live writer and checks that every frame it
        // copies holds its own position.
        close(go[1]);
        char c = 0;
        // The child has closed its copy of the write end, so it gets an end of file, not an
        // endless wait, if the parent goes away. It leaves through _exit everywhere, so it does
        // not run the destructors that would unlink the parent's names.
        if (read(go[0], &c, 1) != 1) _exit(5);
        ShmMapping map;
        int err = 0;
        if (!map.open(names.mapping, kVaudioShmSize, &err)) _exit(2);
        auto* h = static_cast<VaudioShmHeader*>(map.data());
        if (checkVaudioLayout(h, map.size(), ticksPerSecond()) != VaudioLayoutCheck::Ok) _exit(3);
        std::vector<float> out(2 * 480);
        int copied = 0;
        // Takes 42 full copies to reach 20,000 frames. The limit of 5,000 rounds makes the child
        // end even when no writer shows up.
        for (int i = 0; i < 5000 && copied < 20'000; ++i) {
            const VaudioWriterView v = readVaudioWriter(h, static_cast<int64_t>(monotonicMs()));
            if (v.live && v.writePos && *v.writePos >= 960) {
                // Starts two blocks behind the newest frame, so all 480 frames are already written
                // and far from being overwritten. The check for 960 keeps t from going below 0.
                const int64_t t = *v.writePos - 960;
                const int n = copyVaudioFrames(h, t, 480, out.data());
                for (int k = 0; k < n; ++k)
                    if (out[2 * k] != static_cast<float>((t + k) % 1'000'000)) _exit(4);
                copied += n;
            }
            usleep(500);
        }
        _exit(copied >= 20'000 ? 0 : 6);
    }
    close(go[0]);
    (void)!write(go[1], "g", 1);
    close(go[1]);
    std::vector<float> block(2 * 480);
    int status = 0;
    pid_t done = 0;
    // Writes until the child ends or 6,000 blocks are done. waitpid returns 0 while the child is
    // still running, and its pid once it has been collected.
    for (int64_t p = 0; p < 48'000 * 60 && (done = waitpid(child, &status, WNOHANG)) == 0; p += 480) {
        for (int k = 0; k < 480; ++k) block[2 * k] = block[2 * k + 1] = static_cast<float>((p + k) % 1'000'000);
        vaudio.onAudio(block.data(), 480, p);
        usleep(1000);
    }
    // Waits only if the child was not collected in the loop, since a second wait for the same
    // child would fail.
    if (done == 0) done = waitpid(child, &status, 0);
    ASSERT_EQ(done, child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no block, 3: wrong layout, 4: wrong frames, 6: too few frames";
}

}  // namespace
