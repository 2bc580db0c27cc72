// What the media player tells its decoder child and how it reads the
// child's answers.
#include "libs/media/media_decoder_args.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Unusable input must leave harmless values. An average rate of "0/0" gives rate 0 with an empty
// text, even though r_frame_rate offers 90000/1. A missing, "N/A" or "nan" duration gives 0 ms,
// and so do empty text, broken JSON and a "streams" that is no array. Alpha is kept for vp8 whose
// tag name is in capitals, for png without a tag, and for prores even where alpha_mode is "0".
TEST(MediaDecoderArgs, ProbeOutputIsRead) {
    struct Case {
        const char* json;
        bool picture, sound, alpha;
        double rate;
        const char* rateText;
        double durationMs;
    } cases[] = {
        // ffprobe prints the duration as a string.
        {R"({"streams":[{"codec_type":"video","codec_name":"h264","width":1920,"height":1080,
             "avg_frame_rate":"30000/1001","r_frame_rate":"30/1"},{"codec_type":"audio"}],
             "format":{"duration":"12.500000"}})",
         true, true, false, 30000.0 / 1001, "30000/1001", 12500},
        {R"({"streams":[{"codec_type":"video","codec_name":"vp9","avg_frame_rate":"0/0","r_frame_rate":"90000/1",
             "tags":{"alpha_mode":"1"}}],"format":{"duration":3}})",
         true, false, true, 0, "", 3000},
        {R"({"streams":[{"codec_type":"video","codec_name":"vp8","tags":{"ALPHA_MODE":"1"}}]})", true, false, true, 0,
         "", 0},
        {R"({"streams":[{"codec_type":"video","codec_name":"png"}],"format":{"duration":"N/A"}})", true, false, true, 0,
         "", 0},
        {R"({"streams":[{"codec_type":"video","codec_name":"prores","tags":{"alpha_mode":"0"}}]})", true, false, true,
         0, "", 0},
        {R"({"streams":[{"codec_type":"audio"}],"format":{"duration":"nan"}})", false, true, false, 0, "", 0},
        {"", false, false, false, 0, "", 0},
        {"not json", false, false, false, 0, "", 0},
        {R"({"streams":{"codec_type":"video"}})", false, false, false, 0, "", 0},
    };
    for (const Case& c : cases) {
        MediaProbe p = parseProbeOutput(c.json);
        EXPECT_EQ(p.hasPicture, c.picture) << c.json;
        EXPECT_EQ(p.hasSound, c.sound) << c.json;
        EXPECT_EQ(p.keepAlpha, c.alpha) << c.json;
        EXPECT_DOUBLE_EQ(p.frameRate, c.rate) << c.json;
        EXPECT_EQ(p.rateText, c.rateText) << c.json;
        EXPECT_DOUBLE_EQ(p.durationMs, c.durationMs) << c.json;
    }
    // A quarter turn swaps the sides ffmpeg delivers; a half turn does not.
    for (const char* turn : {"90", "-90", "270", "180"}) {
        // The number sits between two raw strings, so it is sent as a JSON number. With a stored
        // size of 64x32, a turn of 90, -90 or 270 must report width 32, and 180 must keep 64.
        MediaProbe r = parseProbeOutput(std::string(R"({"streams":[{"codec_type":"video","width":64,"height":32,)") +
                                        R"("side_data_list":[{"rotation":)" + turn + "}]}]}");
        EXPECT_EQ(r.width, std::string(turn) == "180" ? 64 : 32) << turn;
    }
    // The first video stream counts.
    MediaProbe p = parseProbeOutput(
        R"({"streams":[{"codec_type":"video","codec_name":"mjpeg","width":10,"height":10},
                       {"codec_type":"video","codec_name":"h264","width":20,"height":20}]})");
    EXPECT_EQ(p.codecName, "mjpeg");
    EXPECT_EQ(p.width, 10);
}

TEST(MediaDecoderArgs, SizesAndRates) {
    // Results fit the limits, are even and are never enlarged. 1080x1920 scales by 1080/1920 to
    // 607.5x1080, and the width goes down to 606. 641x361 already fits and only loses its odd
    // pixel. 1x1 is lifted to 2x2, since rounding down would give nothing, and a zero side makes
    // both results 0.
    struct Size {
        int w, h, maxW, maxH, outW, outH;
    } sizes[] = {{3840, 2160, 1920, 1080, 1920, 1080}, {1080, 1920, 1920, 1080, 606, 1080},
                 {641, 361, 1920, 1080, 640, 360},     {1, 1, 1920, 1080, 2, 2},
                 {0, 100, 1920, 1080, 0, 0}};
    for (const Size& s : sizes) {
        // Starting at -1 shows that the 0x0 result is really written and not just left over.
        int w = -1, h = -1;
        fitOutputSize(s.w, s.h, s.maxW, s.maxH, &w, &h);
        EXPECT_EQ(w, s.outW) << s.w << "x" << s.h;
        EXPECT_EQ(h, s.outH) << s.w << "x" << s.h;
    }
    // An unknown rate of 0 becomes 30 and 120 is capped at 60, both with a new text. A rate within
    // the limit keeps its text, "25/1", so an exact fraction isn't rounded on its way to ffmpeg.
    struct Rate {
        double rate;
        const char* text;
        int maxFps;
        double outRate;
        const char* outText;
    } rates[] = {{0, "", 60, 30, "30"}, {120, "120/1", 60, 60, "60"}, {25, "25/1", 60, 25, "25/1"}};
    for (const Rate& r : rates) {
        MediaProbe p;
        p.frameRate = r.rate;
        p.rateText = r.text;
        limitRate(p, r.maxFps);
        EXPECT_EQ(p.frameRate, r.outRate);
        EXPECT_EQ(p.rateText, r.outText);
    }
}

TEST(MediaDecoderArgs, FileAndLiveArgumentLists) {
    MediaProbe p;
    p.rateText = "30000/1001";
    p.codecName = "h264";
    // Awkward names stay one argument each, and reach ffmpeg as files.
    for (const char* path : {"/v/my clip.mp4", "/v/-y.mp4", "/v/a:b.mp4", "/v/فيديو ١.mp4"}) {
        const std::string input = inputForFfmpeg(path);
        EXPECT_EQ(input, std::string("file:") + path);
        // The first flag asks for the loop, the last one for the sound.
        std::vector<std::string> a = fileDecoderArgs(input, true, p, 1280, 720, true);
        // The order matters to ffmpeg: options before "-i" belong to the input, later ones to the
        // output that follows them. The picture leaves as raw BGRA on pipe 3 and the sound as 48
        // kHz stereo floats on pipe 4. The fps filter takes rateText as it stands.
        std::vector<std::string> want = {
            "-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-stream_loop", "-1", "-re", "-thread_type",
            "slice", "-i", input, "-map", "0:v:0", "-vf",
            "fps=30000/1001:start_time=0,scale=1280:720:flags=bicubic,format=bgra", "-f", "rawvideo", "pipe:3",
            "-map", "0:a:0", "-af", "aresample=48000:async=1000:min_hard_comp=0.01:first_pts=0", "-ac", "2", "-ar",
            "48000", "-f", "f32le", "pipe:4"};
        EXPECT_EQ(a, want) << path;
        EXPECT_EQ(probeArgs(input).back(), input);
    }
    // No loop, no picture: only the sound part; VP9 with alpha keeps its
    // alpha through libvpx.
    p.codecName = "vp9";
    p.keepAlpha = true;
    // A size of 0x0 is what leaves the picture output out.
    std::vector<std::string> a = fileDecoderArgs("file:/a.webm", false, p, 0, 0, true);
    EXPECT_EQ(std::count(a.begin(), a.end(), "-stream_loop"), 0);
    EXPECT_EQ(std::count(a.begin(), a.end(), "pipe:3"), 0);
    EXPECT_NE(std::find(a.begin(), a.end(), "libvpx-vp9"), a.end());
    // A decoder choice works only in front of its input; after "-i" the same option would name an
    // encoder for the output.
    EXPECT_LT(std::find(a.begin(), a.end(), "libvpx-vp9"), std::find(a.begin(), a.end(), "-i"));

    std::vector<std::string> live = liveDecoderArgs("srt://0.0.0.0:9710?mode=listener&passphrase=secret", 30, 1280, 720);
    // The checks below go by position, so an option added to or taken from the live list changes
    // this count and may shift 14 and 18.
    EXPECT_EQ(live.size(), 33u);
    EXPECT_EQ(live[14], "srt://0.0.0.0:9710?mode=listener&passphrase=secret");
    // The picture is shrunk or enlarged to fit, then padded, so each frame has the full 1280x720
    // whatever the sender's shape. A 640x480 input becomes 960x720 with 160 pixels on either side.
    // The change to bgra comes before the padding so that the bars can be transparent.
    EXPECT_EQ(live[18], "fps=30:start_time=0,scale=1280:720:force_original_aspect_ratio=decrease:flags=bicubic,"
                        "format=bgra,pad=1280:720:(ow-iw)/2:(oh-ih)/2:color=0x00000000");
}

TEST(MediaDecoderArgs, PlayerLimits) {
    // Both kinds raise a too small width to 16 and a rate of 0 or less to 1. They differ above
    // that: files keep odd sizes such as 1921x1081 and go up to 240 fps, while live sizes are
    // rounded down to even (17 to 16, 1281x721 to 1280x720) and the rate stops at 120.
    struct Case {
        bool live;
        int w, h, fps;
        int maxW, maxH, maxFps;
    } cases[] = {{false, 10, 1080, 0, 16, 1080, 1}, {false, 1921, 1081, 500, 1921, 1081, 240},
                 {true, 17, 16, 200, 16, 16, 120},   {true, 1281, 721, -5, 1280, 720, 1},
                 {true, 1920, 1080, 60, 1920, 1080, 60}};
    for (const Case& c : cases) {
        PlayerLimits l = c.live ? liveLimits(c.w, c.h, c.fps) : fileLimits(c.w, c.h, c.fps);
        EXPECT_EQ(l.maxWidth, c.maxW) << c.live << " " << c.w;
        EXPECT_EQ(l.maxHeight, c.maxH) << c.live << " " << c.h;
        EXPECT_EQ(l.maxFps, c.maxFps) << c.live << " " << c.fps;
    }
    // Both kinds of slash end a folder on every platform, which keeps folder and user names out of
    // the log.
    EXPECT_EQ(logNameOf("C:\\clips\\intro.mp4"), "intro.mp4");
    EXPECT_EQ(logNameOf("/home/u/clips/intro.mp4"), "intro.mp4");
    EXPECT_EQ(logNameOf("intro.mp4"), "intro.mp4");
}

TEST(MediaDecoderArgs, FfprobeBesideFfmpeg) {
    EXPECT_EQ(ffprobeFor("/usr/bin/ffmpeg"), "/usr/bin/ffprobe");
    EXPECT_EQ(ffprobeFor("/opt/ffmpeg/ffmpeg"), "/opt/ffmpeg/ffprobe");  // the folder keeps its name
    EXPECT_EQ(ffprobeFor("ffmpeg"), "ffprobe");
    // Only a file name of exactly "ffmpeg" is exchanged. For another one the folder is dropped
    // too, leaving the bare program name.
    EXPECT_EQ(ffprobeFor("/opt/ffmpeg/ffmpeg-6"), "ffprobe");
}

TEST(MediaDecoderArgs, StderrLinesAreCutAndMasked) {
    std::vector<std::string> lines;
    auto take = [&](const std::string& l) { lines.push_back(l); };
    DecoderLineSplitter s("hunter22");
    const std::string longLine(500, 'x');
    // The 8 bytes hold one line and one empty line; the carriage return is removed and the empty
    // line isn't reported.
    s.feed("first\r\n\n", 8, take);
    // No line end yet, so this text waits in the splitter until the next feed. Of its 500 bytes
    // 400 are kept, and the other 100 don't come out as a line of their own.
    s.feed(longLine.data(), longLine.size(), take);
    const std::string rest = "\nkey=hunter22&b=hunter22hunter22\nunfin";
    s.feed(rest.data(), rest.size(), take);
    // Reports the last line, which has no line end; without this call "unfin" would be missing.
    s.finish(take);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "first");
    EXPECT_EQ(lines[1], std::string(400, 'x'));
    // Each occurrence turns into four stars whatever the length of the secret, so two side by side
    // give eight.
    EXPECT_EQ(lines[2], "key=****&b=********");
    EXPECT_EQ(lines[3], "unfin");
    EXPECT_EQ(maskSecret("abc abc", "abc"), "abc abc");  // 3 bytes or fewer: not masked
}

TEST(MediaDecoderArgs, SoundBytesArePushedAsWholeFrames) {
    SoundFrameCarry carry;
    std::vector<float> pushed;
    // The count is in stereo frames, hence two floats for each.
    auto push = [&](const float* f, size_t n) { pushed.insert(pushed.end(), f, f + n * 2); };
    std::vector<float> source(8);
    for (size_t i = 0; i < source.size(); ++i) source[i] = float(i) + 0.5f;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(source.data());
    // A frame is 8 bytes. 5 bytes make none and are carried; 5 + 11 = 16 make two with nothing
    // left; 13 make a third and carry 5.
    struct Step {
        size_t read, framesAfter, carriedAfter;
    } steps[] = {{5, 0, 5}, {11, 2, 0}, {13, 3, 5}};
    size_t at = 0;
    for (const Step& s : steps) {
        // space() is asked for again before each read, because new bytes must land behind those
        // carried over from the last commit().
        std::memcpy(carry.space(), bytes + at, s.read);
        at += s.read;
        carry.commit(s.read, push);
        EXPECT_EQ(pushed.size() / 2, s.framesAfter);
        EXPECT_EQ(carry.carried(), s.carriedAfter);
    }
    // The frames arrive intact across the cut reads.
    for (size_t i = 0; i < pushed.size(); ++i) EXPECT_EQ(pushed[i], source[i]);
    // The carried bytes take up part of the 7680, so a reader has to ask room() each time and not
    // assume the full size.
    EXPECT_EQ(carry.room(), 7680u - 5);
}

}  // namespace
