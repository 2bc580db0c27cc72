// Pictures and sound stay in step through a real Output and ffmpeg: the
// picture turns white at the same mixer sample as a tone starts, and in the
// written file the two changes are at most one frame apart. Sound arriving
// before the first picture is held and cut at its sample.
#include "outputs/output.h"
#include "support/fake_services.h"
#include "support/engine_process.h"
#include "support/media_probe.h"

#include "libs/common/process.h"

#include <cmath>
#include <gtest/gtest.h>
#include <thread>

namespace {

constexpr int kW = 320, kH = 240, kFps = 30;

Nv12Frame picture(uint8_t luma) {
    auto p = std::make_shared<std::vector<uint8_t>>(kW * kH * 3 / 2, 128);
    std::fill(p->begin(), p->begin() + kW * kH, luma);
    return p;
}

// 480 frames of sound from sample `start`: silence before `toneAt`, a
// 1 kHz tone from there on.
std::vector<float> block(int64_t start, int64_t toneAt) {
    std::vector<float> b(480 * 2, 0.0f);
    for (int i = 0; i < 480; ++i) {
        int64_t s = start + i;
        float v = s >= toneAt ? 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * (s - toneAt) / 48000.0)) : 0.0f;
        b[2 * i] = b[2 * i + 1] = v;
    }
    return b;
}

// Index of the first picture whose mean luma is bright.
int firstBrightFrame(const std::string& file) {
    RunResult r = runProcess({"ffmpeg", "-v", "error", "-i", file, "-vf", "scale=8:8,format=gray", "-fps_mode", "passthrough",
                              "-f", "rawvideo", "-"},
                             30000, true);
    for (size_t f = 0; (f + 1) * 64 <= r.output.size(); ++f) {
        int sum = 0;
        for (size_t i = 0; i < 64; ++i) sum += static_cast<uint8_t>(r.output[f * 64 + i]);
        if (sum / 64 > 128) return static_cast<int>(f);
    }
    return -1;
}

}  // namespace

TEST(OutputSyncTest, AToneAndAPictureThatStartTogetherStayTogether) {
    for (const char* container : {"mp4", "mkv"}) {
        SCOPED_TRACE(container);
        TempDir dir;
        const std::string file = dir.file(std::string("sync.") + container);
        CollectingEvents events;
        RecordingAudio audio;
        Output out("record", events, audio);
        Result<OutputSettings> settings =
            parseOutputSettings(Json::object().set("path", file).set("container", container), false);
        ASSERT_TRUE(settings);
        Result<> started = out.start(*settings, OutputFormat{kW, kH, kFps});
        ASSERT_TRUE(started) << started.failure().reason;
        const int64_t s0 = 96000;                    // mixer sample of the first picture
        const int64_t toneAt = s0 + 40 * 1600;       // the 41st picture turns white
        // Half a second of sound before the first picture: held, then cut.
        int64_t next = s0 - 24000 + 7;               // blocks not aligned to pictures
        for (; next + 480 <= s0; next += 480) out.onAudio(block(next, toneAt).data(), 480, next);
        out.startSample.store(s0);
        for (int f = 0; f < 60; ++f) {
            out.pushFrame(picture(f >= 40 ? 235 : 16));
            for (; next < s0 + (f + 1) * 1600; next += 480) out.onAudio(block(next, toneAt).data(), 480, next);
        }
        out.stop();
        for (int i = 0; i < 600 && out.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_FALSE(out.running());
        EXPECT_EQ(out.state(), OutputState::StoppedByUser);

        int bright = firstBrightFrame(file);
        ASSERT_EQ(bright, 40);
        auto sound = decodeMono(file, 10);
        ASSERT_GT(sound.size(), 48000u);
        size_t first = 0;
        while (first < sound.size() && std::fabs(sound[first]) < 0.1f) ++first;
        ASSERT_LT(first, sound.size());
        double offset = static_cast<double>(first) / 48000.0 - bright / 30.0;
        EXPECT_LE(std::fabs(offset), 1.0 / 30) << "sound is " << offset * 1000 << " ms off the picture";
        ProbedMedia m = probeMedia(file);
        ASSERT_TRUE(m.ok && m.first("video") && m.first("audio"));
        EXPECT_EQ(m.first("video")->frames, 60);
        EXPECT_LT(std::fabs(m.first("video")->duration - m.first("audio")->duration), 0.1);
    }
}
