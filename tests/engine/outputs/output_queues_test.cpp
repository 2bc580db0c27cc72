#include "outputs/output_queues.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// A mixer block whose every sample holds its own sample index, so the
// drained sound shows exactly which frames were kept.
std::vector<float> block(int64_t start, int frames = 480) {
    std::vector<float> b(static_cast<size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i) b[2 * i] = b[2 * i + 1] = static_cast<float>(start + i);
    return b;
}

void push(OutputQueues& q, int64_t start, int64_t startSample, int frames = 480) {
    auto b = block(start, frames);
    q.pushAudio(b.data(), frames, start, startSample);
}

// Everything queued for the audio pipe: real frames as their index, silence
// as -1.
std::vector<float> drain(OutputQueues& q) {
    std::atomic<bool> done{true};
    std::vector<float> out;
    OutputQueues::AudioPiece p;
    while (q.takeAudio(p, [&] { return done.load(); })) {
        out.insert(out.end(), static_cast<size_t>(p.silentFrames), -1.0f);
        for (int r = 0; r < 2; ++r)
            for (int i = 0; i < p.frames[r]; ++i) out.push_back(p.data[r][2 * i]);
        q.releaseAudio();
    }
    return out;
}

Nv12Frame picture() { return std::make_shared<const std::vector<uint8_t>>(16, 0); }

}  // namespace

TEST(OutputQueuesTest, EarlySoundIsHeldAndCutExactlyAtTheFirstPicture) {
    OutputQueues q(30, 2, false);
    push(q, 0, -1);
    push(q, 480, -1);
    push(q, 960, -1);
    push(q, 1440, 700);  // the first picture was taken at sample 700
    auto got = drain(q);
    ASSERT_EQ(got.size(), 1920u - 700u);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], 700.0f + i) << i;
    EXPECT_EQ(q.nextAudioSample(), 1920);
}

TEST(OutputQueuesTest, BlocksWhollyBeforeTheFirstPictureAreDropped) {
    OutputQueues q(30, 2, false);
    push(q, 0, 960);
    push(q, 480, 960);
    push(q, 960, 960);
    auto got = drain(q);
    ASSERT_EQ(got.size(), 480u);
    EXPECT_EQ(got.front(), 960.0f);
}

TEST(OutputQueuesTest, AtMostFiftyEarlyBlocksAreHeld) {
    OutputQueues q(30, 2, false);
    for (int i = 0; i < 60; ++i) push(q, i * 480, -1);
    push(q, 60 * 480, 0);
    auto got = drain(q);
    // The ten oldest blocks are gone; their place is silence, so the sound
    // still starts at the first picture.
    ASSERT_EQ(got.size(), 61u * 480u);
    EXPECT_EQ(got[10 * 480 - 1], -1.0f);
    EXPECT_EQ(got[10 * 480], 4800.0f);
    EXPECT_EQ(q.audioPaddedSamples.load(), 4800);
}

TEST(OutputQueuesTest, MixerGapsBecomeSilenceAndOverlapsAreTrimmed) {
    OutputQueues q(30, 2, false);
    push(q, 0, 0);
    push(q, 48480, 0);  // one second missing: filled, not logged
    EXPECT_EQ(q.takeGapToLog(), 0);
    push(q, 48480 + 240, 0);  // repeats half of the previous block
    auto got = drain(q);
    ASSERT_EQ(got.size(), 480u + 48000u + 480u + 240u);
    EXPECT_EQ(got[479], 479.0f);
    EXPECT_EQ(got[480], -1.0f);
    EXPECT_EQ(got[480 + 47999], -1.0f);
    EXPECT_EQ(got[480 + 48000], 48480.0f);
    EXPECT_EQ(got.back(), 48480.0f + 240 + 479);
    EXPECT_EQ(q.audioPaddedSamples.load(), 48000);

    push(q, 48480 + 720 + 48001, 0);  // more than a second: also logged
    EXPECT_EQ(q.takeGapToLog(), 1000);
}

TEST(OutputQueuesTest, EveryDroppedPictureRemovesOneFramePeriodOfSound) {
    struct Case {
        int fps;
        int dropped;
        int64_t sound;
    };
    const Case cases[] = {
        {30, 1, 1600},
        {60, 1, 800},
        {30, 3, 4800},
        // 48000 / 7 is not whole: the remainder is carried, so 7 pictures
        // remove exactly one second.
        {7, 7, 48000},
        {11, 22, 96000},
    };
    for (const Case& c : cases) {
        OutputQueues q(c.fps, 2, false);
        ASSERT_TRUE(q.pushFrame(picture(), 1));
        for (int i = 0; i < c.dropped; ++i) EXPECT_FALSE(q.pushFrame(picture(), 1));
        EXPECT_EQ(q.skipped.load(), c.dropped);
        EXPECT_EQ(q.frames.load(), c.dropped + 1);
        EXPECT_EQ(q.audioToDrop(), c.sound) << c.fps;
    }
}

TEST(OutputQueuesTest, DroppedSoundComesOutOfTheNextBlocks) {
    OutputQueues q(30, 2, false);
    q.pushFrame(picture(), 1);
    q.pushFrame(picture(), 1);  // dropped: 1600 frames of sound go too
    for (int i = 0; i < 4; ++i) push(q, i * 480, 0);
    auto got = drain(q);
    ASSERT_EQ(got.size(), 4u * 480u - 1600u);
    EXPECT_EQ(got.front(), 1600.0f);
    EXPECT_EQ(q.audioDroppedSamples.load(), 1600);
    EXPECT_EQ(q.audioToDrop(), 0);
}

TEST(OutputQueuesTest, PictureQueueHoldsItsLimit) {
    OutputQueues record(30, 2, false);
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(record.pushFrame(picture(), 60));
    EXPECT_FALSE(record.pushFrame(picture(), 60));
    EXPECT_EQ(record.videoLength(), 60u);

    OutputQueues stream(30, 10, false);
    for (int i = 0; i < 90; ++i) ASSERT_TRUE(stream.pushFrame(picture(), 90));
    EXPECT_FALSE(stream.pushFrame(picture(), 90));
    // Once live the limit rises to the configured seconds.
    for (int i = 90; i < 300; ++i) ASSERT_TRUE(stream.pushFrame(picture(), 300));
    EXPECT_FALSE(stream.pushFrame(picture(), 300));

    // The same picture may be queued several times without a copy.
    Nv12Frame p = picture();
    OutputQueues q(30, 2, false);
    q.pushFrame(p, 60);
    q.pushFrame(p, 60);
    std::atomic<bool> done{true};
    Nv12Frame a, b, none;
    ASSERT_TRUE(q.takeVideo(a, [&] { return done.load(); }));
    ASSERT_TRUE(q.takeVideo(b, [&] { return done.load(); }));
    EXPECT_EQ(a.get(), p.get());
    EXPECT_EQ(b.get(), p.get());
    EXPECT_FALSE(q.takeVideo(none, [&] { return done.load(); }));
}

TEST(OutputQueuesTest, AFullAudioQueueDropsAndCounts) {
    OutputQueues q(30, 2, false);
    for (int i = 0; i < 300; ++i) push(q, i * 480, 0);
    EXPECT_EQ(q.audioDroppedSamples.load(), 0);
    push(q, 300 * 480, 0);
    EXPECT_EQ(q.audioDroppedSamples.load(), 480);
    EXPECT_EQ(drain(q).size(), 300u * 480u);
    // Drained, the ring takes sound again (and wraps around correctly).
    push(q, 301 * 480, 0);
    push(q, 302 * 480, 0);
    auto got = drain(q);
    ASSERT_EQ(got.size(), 960u);
    EXPECT_EQ(got.front(), 301.0f * 480);
    EXPECT_EQ(got.back(), 303.0f * 480 - 1);
}

TEST(OutputQueuesTest, StreamQueueSecondsAreParsedAndClamped) {
    struct Case {
        const char* text;
        int secs;
    };
    const Case cases[] = {{nullptr, 3}, {"", 3}, {"0", 3}, {"abc", 3}, {"-4", 3},
                          {"10", 10}, {"30", 30}, {"31", 30}, {"99999999999999999999", 30}};
    for (const Case& c : cases) EXPECT_EQ(parseStreamQueueSecs(c.text), c.secs) << (c.text ? c.text : "null");
}

TEST(OutputQueuesTest, AtTheStopSoundIsCutOrPaddedToThePictures) {
    struct Case {
        int pictures;
        int blocks;
        size_t expected;
    };
    // 10 pictures at 30 per second are 16000 sample frames.
    const Case cases[] = {{10, 40, 16000}, {10, 20, 16000}, {10, 34, 16000}, {0, 5, 0}};
    for (const Case& c : cases) {
        OutputQueues q(30, 2);
        for (int i = 0; i < c.pictures; ++i) q.pushFrame(picture(), 60);
        for (int i = 0; i < c.blocks; ++i) push(q, i * 480, 0);
        q.finish();
        push(q, c.blocks * 480, 0);  // nothing is taken after the stop
        EXPECT_EQ(drain(q).size(), c.expected) << c.pictures << " pictures, " << c.blocks << " blocks";
    }
}

TEST(OutputQueuesTest, SoundIsNeverWrittenAheadOfThePictures) {
    // What ffmpeg has read cannot be taken back at the stop, so the writer
    // gets sound only as far as the pictures queued so far reach.
    OutputQueues q(30, 2);
    for (int i = 0; i < 10; ++i) push(q, i * 480, 0);
    EXPECT_TRUE(drain(q).empty());
    q.pushFrame(picture(), 60);
    auto first = drain(q);
    ASSERT_EQ(first.size(), 1600u);
    EXPECT_EQ(first.back(), 1599.0f);
    q.pushFrame(picture(), 60);
    q.pushFrame(picture(), 60);
    auto next = drain(q);
    ASSERT_EQ(next.size(), 3200u);
    EXPECT_EQ(next.front(), 1600.0f);
}

TEST(OutputQueuesTest, MixerAudioWriterAndRenderThreadsLoseAndRepeatNothing) {
    // The mixer pushes without the queue's lock while the audio writer and
    // the render thread both sort its blocks in under it: every frame must
    // come out once, in order, with nothing dropped and no silence added.
    constexpr int kBlocks = 3000;
    constexpr int64_t kFrames = int64_t(kBlocks) * 480;
    constexpr int kPictures = 50;
    OutputQueues q(30, 2, false);
    std::atomic<int64_t> received{0};
    std::atomic<bool> done{false};
    std::vector<float> got;
    got.reserve(static_cast<size_t>(kFrames));

    std::thread audioWriter([&] {
        OutputQueues::AudioPiece p;
        while (received.load() < kFrames && q.takeAudio(p, [&] { return done.load(); })) {
            got.insert(got.end(), static_cast<size_t>(p.silentFrames), -1.0f);
            for (int r = 0; r < 2; ++r)
                for (int i = 0; i < p.frames[r]; ++i) got.push_back(p.data[r][2 * i]);
            q.releaseAudio();
            received.store(static_cast<int64_t>(got.size()));
        }
    });
    std::thread render([&] {
        // Spread over the run, and never more than the picture queue holds.
        for (int i = 0; i < kPictures; ++i) {
            while (received.load() < kFrames * i / kPictures) std::this_thread::yield();
            EXPECT_TRUE(q.pushFrame(picture(), 60));
        }
    });
    // The mixer stays within the pending ring's room, as the real one does
    // at ten blocks a second.
    std::vector<float> b(480 * 2);
    for (int k = 0; k < kBlocks; ++k) {
        while (int64_t(k) * 480 - received.load() >= 200 * 480) std::this_thread::yield();
        for (int i = 0; i < 480; ++i) b[2 * i] = b[2 * i + 1] = static_cast<float>(k * 480 + i);
        q.pushAudio(b.data(), 480, int64_t(k) * 480, 0);
    }
    render.join();
    done.store(true);
    q.wakeAll();
    audioWriter.join();

    ASSERT_EQ(static_cast<int64_t>(got.size()), kFrames);
    int64_t wrong = 0;
    for (int64_t i = 0; i < kFrames; ++i)
        if (got[static_cast<size_t>(i)] != static_cast<float>(i)) ++wrong;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(q.audioDroppedSamples.load(), 0);
    EXPECT_EQ(q.audioPaddedSamples.load(), 0);
}

// Native encoding: pictures are counted when the encoder path accepts them,
// and only their encoded bytes reach the video queue.
TEST(OutputQueuesTest, NativePicturesPaceTheSoundAndDropsTakeTheirSoundAlong) {
    OutputQueues q(30, 2);
    for (int i = 0; i < 20; ++i) push(q, i * 480, 0);
    // Five handed over, three accepted: 4800 frames may go out, and the two
    // dropped pictures' 3200 frames are owed by the sound still to come.
    q.notePictures(5, 3);
    EXPECT_EQ(q.frames.load(), 5);
    EXPECT_EQ(q.skipped.load(), 2);
    EXPECT_EQ(q.audioToDrop(), 3200);
    auto sound = drain(q);
    ASSERT_EQ(sound.size(), 4800u);
    EXPECT_EQ(sound.front(), 0.0f);
    // An accepted picture the encoder never took after all.
    q.giveBack(1);
    EXPECT_EQ(q.skipped.load(), 3);
    EXPECT_EQ(q.audioToDrop(), 4800);
    q.finish();
    EXPECT_TRUE(drain(q).empty());  // cut to the two pictures left: already out
}

TEST(OutputQueuesTest, EncodedPiecesWaitForRoomUntilAborted) {
    OutputQueues q(30, 1);  // room for 30 pieces
    std::atomic<bool> abort{false};
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(q.pushEncoded(picture(), abort));
    EXPECT_EQ(q.videoLength(), 30u);
    std::atomic<bool> pushed{false};
    std::thread pump([&] { pushed = q.pushEncoded(picture(), abort); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(pushed.load());  // never dropped: it waits
    Nv12Frame taken;
    std::atomic<bool> done{false};
    ASSERT_TRUE(q.takeVideo(taken, [&] { return done.load(); }));
    pump.join();
    EXPECT_TRUE(pushed.load());
    EXPECT_EQ(q.videoLength(), 30u);
    // The pictures of the encoder path are counted elsewhere.
    EXPECT_EQ(q.frames.load(), 0);
    std::thread late([&] { pushed = q.pushEncoded(picture(), abort); });
    abort.store(true);
    late.join();
    EXPECT_FALSE(pushed.load());
}
