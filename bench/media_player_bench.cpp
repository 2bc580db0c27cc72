// What playing a media file costs: a 1080p30 H.264 file (made by ffmpeg at
// start) played by the media player to its end through each decoder path
// (the ffmpeg child, whose CPU counts once it is reaped, and the in-process
// libav path), against `ffmpeg -i file -f null -` decoding the same file in
// the same run. Reported: CPU milliseconds per picture, the ratio to the
// plain decode, and the start-up time from start() to the first picture.
#include "libs/common/clock.h"
#include "libs/common/process.h"
#include "libs/media/media_player.h"

#include "bench_engine.h"
#include "support/png_reader.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr double kSeconds = 3;
constexpr int kFps = 30;

// CPU milliseconds of this process and of its reaped children.
double cpuMs() {
    rusage self{}, kids{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &kids);
    auto ms = [](const rusage& u) {
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
    };
    return ms(self) + ms(kids);
}

const std::string& mediaFile() {
    static const std::string path = [] {
        std::string p = "/tmp/mivora-media-bench-" + std::to_string(getpid()) + ".mp4";
        const std::string d = std::to_string(kSeconds);
        RunResult r = runProcess({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                  "testsrc2=s=1920x1080:r=30:d=" + d, "-f", "lavfi", "-i", "sine=r=48000:d=" + d,
                                  "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-c:a", "aac", p},
                                 120000, true);
        if (!r.started || r.exitCode != 0) {
            std::fprintf(stderr, "ffmpeg failed: %s\n", r.output.c_str());
            return std::string();
        }
        std::atexit([] { std::remove(("/tmp/mivora-media-bench-" + std::to_string(getpid()) + ".mp4").c_str()); });
        return p;
    }();
    return path;
}

double plainDecodeMsPerFrame() {
    static const double ms = [] {
        const double c0 = cpuMs();
        RunResult r = runProcess({"ffmpeg", "-v", "error", "-nostdin", "-i", mediaFile(), "-f", "null", "-"}, 120000,
                                 false);
        return r.exitCode == 0 ? (cpuMs() - c0) / (kSeconds * kFps) : 0;
    }();
    return ms;
}

void playFile(benchmark::State& state, const char* decoder) {
    if (mediaFile().empty()) {
        state.SkipWithError("no media file");
        return;
    }
    setenv("MIVORA_MEDIA_DECODER", decoder, 1);
    const double plain = plainDecodeMsPerFrame();
    double cpu = 0, startMs = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        const double c0 = cpuMs();
        const int64_t t0 = monotonicTicks();
        {
            MediaPlayer player(nullptr);
            player.start(mediaFile(), false, 1920, 1080, kFps, "bench");
            VideoFrame f;
            bool first = true;
            while (!player.ended.load() && !player.hasFailed.load()) {
                if (player.takeFrame(f, monotonicTicks())) {
                    if (first) startMs += ticksToMs(monotonicTicks() - t0);
                    first = false;
                    ++frames;
                    player.recycleFrame(f);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(4));
            }
            if (player.hasFailed.load()) state.SkipWithError(player.lastError().c_str());
        }
        cpu += cpuMs() - c0;
    }
    unsetenv("MIVORA_MEDIA_DECODER");
    const double perFrame = frames ? cpu / static_cast<double>(frames) : 0;
    state.counters["cpu_ms_per_frame"] = perFrame;
    state.counters["plain_decode_ms_per_frame"] = plain;
    state.counters["ratio_to_plain_decode"] = plain > 0 ? perFrame / plain : 0;
    state.counters["first_picture_ms"] = startMs / static_cast<double>(state.iterations());
    state.counters["frames_shown"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
}

void BM_MediaFfmpegChild(benchmark::State& state) { playFile(state, "ffmpeg"); }
void BM_MediaInProcess(benchmark::State& state) { playFile(state, "mf"); }

// Through the real engine: from "scene.set" with a media source to the
// first snapshot that shows its picture (snapshots every 10 ms; each waits
// for the next frame, so the figure holds up to a frame of slack).
void sceneToPicture(benchmark::State& state, const char* decoder) {
    if (mediaFile().empty()) {
        state.SkipWithError("no media file");
        return;
    }
    setenv("MIVORA_MEDIA_DECODER", decoder, 1);
    BenchDir dir;
    BenchEngine engine;
    std::string why;
    if (!engine.start(dir.path(), &why)) {
        unsetenv("MIVORA_MEDIA_DECODER");
        state.SkipWithError(why.c_str());
        return;
    }
    unsetenv("MIVORA_MEDIA_DECODER");
    engine.send(Json::parse(R"({"cmd":"audio.channels","channels":[{"id":"m","kind":"media"}]})"));
    const std::string shot = dir.path() + "/s.png";
    double total = 0;
    for (auto _ : state) {
        Json source = Json::object()
                          .set("id", "m")
                          .set("type", "media")
                          .set("rect", Json::parse(R"({"x":0,"y":0,"w":1280,"h":720})"))
                          .set("config", Json::object().set("path", mediaFile()));
        const int64_t t0 = monotonicTicks();
        engine.request(Json::object().set("cmd", "scene.set").set("sources", Json::array().push(std::move(source))));
        bool seen = false;
        while (!seen && ticksToMs(monotonicTicks() - t0) < 10000) {
            engine.request(Json::object().set("cmd", "snapshot").set("path", shot));
            PngImage img;
            // testsrc2's first picture is not black at the centre.
            if (readPng(shot, &img) && img.w > 640) {
                const uint8_t* p = img.at(640, 360);
                seen = p[0] + p[1] + p[2] > 60;
            }
            if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!seen) state.SkipWithError("no picture within 10 s");
        total += ticksToMs(monotonicTicks() - t0);
        engine.request(Json::parse(R"({"cmd":"scene.set","sources":[]})"));
    }
    state.counters["scene_set_to_picture_ms"] = total / static_cast<double>(state.iterations());
    engine.quit();
}

void BM_SceneSetToPictureFfmpegChild(benchmark::State& state) { sceneToPicture(state, "ffmpeg"); }
void BM_SceneSetToPictureInProcess(benchmark::State& state) { sceneToPicture(state, "mf"); }

BENCHMARK(BM_SceneSetToPictureFfmpegChild)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SceneSetToPictureInProcess)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MediaFfmpegChild)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MediaInProcess)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
