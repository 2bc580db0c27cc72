// The libav decoding layer on small files made by ffmpeg: picture times and
// conversion to BGRA (straight, premultiplied, scaled), sound converted to
// 48 kHz stereo, and the codes of failures.
#include "libs/media/av_decode.h"
#include "support/engine_process.h"
#include "support/media_fixtures.h"

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
}

namespace {

// Every pixel of a BGRA picture within `tolerance` of one colour.
void expectSolid(const std::vector<uint8_t>& bgra, int b, int g, int r, int a, int tolerance) {
    // A fatal assertion leaves only this helper, so the calling test goes on. It still has to come
    // first, because the failure message below reads the first four bytes.
    ASSERT_FALSE(bgra.empty());
    // Keeping the largest channel error of the whole picture gives one failure per picture instead
    // of one per pixel.
    int worst = 0;
    for (size_t i = 0; i < bgra.size(); i += 4) {
        worst = std::max({worst, std::abs(bgra[i] - b), std::abs(bgra[i + 1] - g), std::abs(bgra[i + 2] - r),
                          std::abs(bgra[i + 3] - a)});
    }
    EXPECT_LE(worst, tolerance) << "first pixel " << int(bgra[0]) << "," << int(bgra[1]) << "," << int(bgra[2]) << ","
                                << int(bgra[3]);
}

TEST(AvDecode, VideoPicturesCarryTheirTimesAndAlpha) {
    TempDir dir;
    // 10 fps, half transparent: qtrle keeps the alpha exactly.
    std::string path = dir.file("alpha.mov");
    // An alpha of 0.502 times 255 is 128.01, stored as 128. Half a second at 10 fps gives five
    // pictures.
    ASSERT_TRUE(makeMedia({"-f", "lavfi", "-i", "color=c=0x336699@0.502:s=64x48:r=10:d=0.5,format=argb", "-c:v",
                           "qtrle"},
                          path));
    AvVideoReader reader;
    ASSERT_EQ(reader.open(path), 0);
    EXPECT_EQ(reader.decoder().codedWidth(), 64);
    // Ticks are 100 ns long, so 0.5 s is 5000000. The margin of 10 ticks is one microsecond.
    EXPECT_NEAR(reader.input().durationTicks(), 5000000, 10);
    std::vector<int64_t> stamps;
    std::vector<uint8_t> straight, premultiplied, half;
    int rc;
    // The result code lives outside the loop because any nonzero value stops it, and the check
    // afterwards must tell a proper end from a decoding error.
    while ((rc = reader.next()) == 0) {
        stamps.push_back(reader.decoder().stamp());
        // Only the first picture is converted. The later ones just add their times, which must be
        // 100 ms apart, or 1000000 ticks.
        if (stamps.size() > 1) continue;
        EXPECT_TRUE(reader.decoder().hasAlpha());
        // A width and height of 0 keep the picture's own size, as the byte count of 64 x 48 x 4
        // checked below confirms.
        ASSERT_TRUE(reader.decoder().toBgra(straight, 0, 0, AlphaMode::Straight));
        ASSERT_TRUE(reader.decoder().toBgra(premultiplied, 0, 0, AlphaMode::Premultiplied));
        ASSERT_TRUE(reader.decoder().toBgra(half, 32, 24, AlphaMode::Premultiplied));
    }
    EXPECT_EQ(rc, kAvEof);
    EXPECT_EQ(stamps, (std::vector<int64_t>{0, 1000000, 2000000, 3000000, 4000000}));
    EXPECT_EQ(straight.size(), 64u * 48 * 4);
    // The bytes run blue, green, red, so 0x336699 is expected as 0x99, 0x66, 0x33. Nothing is lost
    // on the way, hence a tolerance of 0.
    expectSolid(straight, 0x99, 0x66, 0x33, 128, 0);
    // 153, 102, 51 times 128/255, rounded.
    expectSolid(premultiplied, 77, 51, 26, 128, 0);
    EXPECT_EQ(half.size(), 32u * 24 * 4);
    // Scaling a single colour must not change it, but the filter may round a channel by one level.
    expectSolid(half, 77, 51, 26, 128, 1);

    // A loop starts again at the first picture, with the same times.
    ASSERT_EQ(reader.rewind(), 0);
    std::vector<int64_t> again;
    while (reader.next() == 0) again.push_back(reader.decoder().stamp());
    // Comparing the whole lists also catches a first picture that is skipped or repeated after the
    // rewind.
    EXPECT_EQ(again, stamps);
}

// Both files hold the same colour, one with limited range and one with full range, and must decode
// to the same BGRA. With BT.601 weights, limited samples taken as full range would turn the red of
// 192 into about 183, well outside the tolerance of 4.
TEST(AvDecode, YuvVideoIsConvertedWithItsRange) {
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> codec;
    } cases[] = {
        {"limited.mkv", {"-pix_fmt", "yuv420p", "-c:v", "ffv1"}},
        {"full.mkv", {"-pix_fmt", "yuvj444p", "-c:v", "mjpeg", "-q:v", "2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // At 5 fps, 0.2 s is exactly one picture, so a single call of next is enough below.
        std::vector<std::string> args = {"-f", "lavfi", "-i", "color=c=0xC04020:s=64x48:r=5:d=0.2"};
        args.insert(args.end(), c.codec.begin(), c.codec.end());
        ASSERT_TRUE(makeMedia(args, dir.file(c.name)));
        AvVideoReader reader;
        ASSERT_EQ(reader.open(dir.file(c.name)), 0);
        ASSERT_EQ(reader.next(), 0);
        // Without alpha the picture must come out opaque, and premultiplying by 255 leaves the
        // colour as it was.
        EXPECT_FALSE(reader.decoder().hasAlpha());
        std::vector<uint8_t> bgra;
        ASSERT_TRUE(reader.decoder().toBgra(bgra, 0, 0, AlphaMode::Premultiplied));
        expectSolid(bgra, 0x20, 0x40, 0xC0, 255, 4);
    }
}

TEST(AvDecode, SoundBecomesStereoAt48kHz) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* source;
        float peak;  // of the left side; 0: not compared
        bool sidesEqual;
    } cases[] = {
        // A mono source plays at full level on both sides (lavfi's sine has
        // an amplitude of 1/8).
        {"mono44.wav", "sine=frequency=1000:sample_rate=44100:duration=0.5", 0.125f, true},
        {"stereo48.flac", "aevalsrc=0.25*sin(2*PI*500*t)|-0.5*sin(2*PI*500*t):s=48000:d=0.5", 0.25f, false},
        {"surround.wav", "sine=frequency=700:sample_rate=32000:duration=0.5,aformat=channel_layouts=5.1", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(makeMedia({"-f", "lavfi", "-i", c.source}, dir.file(c.name)));
        AvInput input;
        ASSERT_EQ(input.open(dir.file(c.name)), 0);
        int stream = input.bestStream(AvMediaKind::Audio);
        ASSERT_GE(stream, 0);
        // A file without pictures answers -1 for video, which is what callers test before they
        // open a decoder.
        EXPECT_EQ(input.bestStream(AvMediaKind::Video), -1);
        AvAudioDecoder decoder;
        ASSERT_EQ(decoder.open(input, stream), 0);
        std::vector<float> samples;
        AvPacketPtr packet = makeAvPacket();
        int64_t firstStamp = kNoStamp;
        int rc = 0;
        bool inputEnded = false;
        // The decoder is emptied before it is fed: receive runs until it asks for more, then one
        // packet is read and the loop returns to receive. The vector is never cleared here, so the
        // total checked below needs each call to append its samples.
        while (rc != kAvEof) {
            int64_t stamp = kNoStamp;
            rc = decoder.receive(samples, &stamp);
            // Only a successful receive carries a usable time, and only the first one is kept.
            // Resampling must not move the start away from 0.
            if (rc == 0 && firstStamp == kNoStamp) firstStamp = stamp;
            if (rc != kAvAgain) continue;
            // The decoder has already been told that the input is over, so a further request for
            // data could never be met and the loop would not end.
            if (inputEnded) break;
            if (input.read(packet.get()) < 0) {
                inputEnded = true;
                // A null packet marks the end of the input and makes the decoder hand out the
                // samples it still holds.
                decoder.send(nullptr);
            } else if (packet->stream_index == stream) {
                decoder.send(packet.get());
            }
            rc = 0;
        }
        EXPECT_EQ(firstStamp, 0);
        ASSERT_EQ(samples.size() % 2, 0u);
        // Samples are interleaved left and right, so half the count is the number of frames: 0.5 s
        // at 48000 is 24000 whatever the source rate. The margin of 64 allows for the resampler's
        // edges.
        EXPECT_NEAR(static_cast<double>(samples.size() / 2), 24000.0, 64.0);
        float peak = 0, sideDiff = 0;
        for (size_t i = 0; i + 1 < samples.size(); i += 2) {
            // The peak is taken from the left side only, since the stereo case has a different
            // level on each side.
            peak = std::max(peak, std::fabs(samples[i]));
            sideDiff = std::max(sideDiff, std::fabs(samples[i] - samples[i + 1]));
        }
        // This rules out silence, above all for the surround case, whose exact level is not
        // compared.
        EXPECT_GT(peak, 0.05f);
        if (c.peak > 0) {
            EXPECT_NEAR(peak, c.peak, 0.01f);
        }
        if (c.sidesEqual) {
            EXPECT_LT(sideDiff, 1e-6f);
        } else {
            // At its crest the stereo source has 0.25 on the left and -0.5 on the right, a gap of
            // 0.75. Sides that were mixed together would show none.
            EXPECT_GT(sideDiff, 0.1f);
        }
    }
}

TEST(AvDecode, FailuresGiveTheLibrarysCode) {
    TempDir dir;
    AvInput input;
    int rc = input.open(dir.file("missing.png"));
    // ENOENT is 2, and -2 written as an unsigned 32-bit number is 0xFFFFFFFE.
    EXPECT_EQ(rc, -ENOENT);
    EXPECT_EQ(avErrorCode(rc), "0xFFFFFFFE");
    EXPECT_EQ(avErrorText(rc), "No such file or directory");

    // The name promises an MP4 but the content is no container, so opening must fail and leave the
    // input closed, ready for another attempt.
    ASSERT_TRUE(writeFileBytes(dir.file("text.mp4"), std::string(4096, 'x')));
    EXPECT_LT(input.open(dir.file("text.mp4")), 0);
    EXPECT_FALSE(input.isOpen());

    // Sound only: no picture to read.
    ASSERT_TRUE(makeMedia({"-f", "lavfi", "-i", "sine=duration=0.1"}, dir.file("sound.wav")));
    AvVideoReader reader;
    // The missing picture stream has to show up when opening, not at the first call of next.
    rc = reader.open(dir.file("sound.wav"));
    EXPECT_LT(rc, 0);
    EXPECT_FALSE(avErrorText(rc).empty());

    // An input may be limited to some demuxers: a WAV file is not a picture.
    AvInputOptions pictures;
    pictures.formats = "png_pipe,jpeg_pipe";
    EXPECT_LT(input.open(dir.file("sound.wav"), pictures), 0);
}

}  // namespace
