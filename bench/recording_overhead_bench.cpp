// What recording costs beyond the encoder itself, at 720p30 and 1080p30,
// with a static scene (six colour and text sources) and a moving one (the
// same and a colour block moved every frame with "source.rect").
//
// Engine side: the real engine records for MIVORA_REC_SECONDS (6 s unless
// set); its own CPU time (utime+stime: every thread, composition and NV12
// read-back included) and its reaped ffmpeg child's (cutime+cstime) are
// read from /proc.
// Plain side: ffmpeg with the argument list the engine builds for that
// recording (buildEncoderCommand, only the file name differs), fed the
// engine's own pictures, decoded from its recording into memory beforehand,
// and the same length of silence, written from memory into two FIFOs at
// 30 fps in real time, as the engine writes them. Its CPU time is its
// rusage. The ratio (engine + child) / plain is the overhead; the goal of
// 1.25 is reported, not enforced.
#include "bench_engine.h"

#include "libs/common/clock.h"
#include "outputs/encoder_command.h"
#include "outputs/encoder_fifo.h"
#include "outputs/encoder_probe.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

constexpr int kFps = 30;
constexpr int kKbps = 6000;  // the engine's default for a recording

double rusageSeconds(const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

Json moverRect(int64_t frame, int w, int h) {
    // Back and forth across the canvas once every four seconds.
    const int64_t period = 4 * kFps;
    const int64_t phase = frame % period;
    const double t = static_cast<double>(phase < period / 2 ? phase : period - phase) / (period / 2);
    return Json::object()
        .set("x", t * (w - w / 5))
        .set("y", h / 3)
        .set("w", w / 5)
        .set("h", h / 5);
}

// Lets `seconds` pass at the frame rate, moving the block every frame when
// asked (as a user dragging it would).
void runFor(BenchEngine& engine, double seconds, bool moving, int w, int h, int64_t& frame) {
    const int64_t start = monotonicTicks();
    const int64_t end = start + static_cast<int64_t>(seconds * 10000000);
    const int64_t period = 10000000 / kFps;
    for (int64_t next = start; next < end; next += period) {
        if (moving)
            engine.send(Json::object().set("cmd", "source.rect").set("id", "mover").set("rect", moverRect(frame++, w, h)));
        const int64_t now = monotonicTicks();
        if (next + period > now) std::this_thread::sleep_for(std::chrono::microseconds((next + period - now) / 10));
    }
}

struct PlainResult {
    bool ok = false;
    std::string error;
    double cpu = 0;
    int64_t frames = 0;
};

// Plain ffmpeg on the engine's pictures: decoded into memory first, then
// written into FIFOs at the frame rate with the same arguments.
PlainResult plainFfmpeg(const std::string& dir, const std::string& recording, int w, int h, int64_t frames) {
    PlainResult out;
    RunResult decoded = runProcess({findFfmpeg(), "-v", "error", "-i", recording, "-f", "rawvideo", "-pix_fmt", "nv12",
                                    "-"},
                                   120000, true);
    const size_t frameBytes = static_cast<size_t>(w) * h * 3 / 2;
    const std::string& pictures = decoded.output;
    out.frames = std::min<int64_t>(frames, static_cast<int64_t>(pictures.size() / frameBytes));
    if (out.frames <= 0) {
        out.error = "no pictures decoded from the engine's recording";
        return out;
    }

    OutputSettings settings;
    settings.path = dir + "/plain.mp4";
    settings.encoder = "libx264";
    settings.kbps = kKbps;
    EncoderCommandInput in;
    in.width = w;
    in.height = h;
    in.fps = kFps;
    in.videoPipe = dir + "/plain-v";
    in.audioPipe = dir + "/plain-a";
    const EncoderCommand command = buildEncoderCommand(settings, in);
    std::string error;
    if (!createFifo(in.videoPipe) || !createFifo(in.audioPipe)) {
        out.error = "cannot set the plain encoder up";
        return out;
    }
    std::vector<std::string> argv{findFfmpeg()};
    argv.insert(argv.end(), command.args.begin(), command.args.end());

    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    SpawnOptions options;
    options.out = Stdio::Null;  // the engine reads ffmpeg's -progress lines; nothing to read here
    options.errToOut = true;
    auto ff = ChildProcess::spawn(argv, options, &error);
    if (!ff) {
        out.error = "ffmpeg did not start: " + error;
        return out;
    }
    std::atomic<bool> abort{false};
    const int64_t start = monotonicTicks() + 2000000;  // both writers begin together
    const int64_t frameTicks = 10000000 / kFps;
    std::thread video([&] {
        const int fd = connectFifo(in.videoPipe, abort, 10000);
        if (fd < 0) return;
        for (int64_t i = 0; i < out.frames; ++i) {
            const int64_t due = start + i * frameTicks;
            while (monotonicTicks() < due) std::this_thread::sleep_for(std::chrono::microseconds((due - monotonicTicks()) / 10 + 1));
            if (writeFifo(fd, pictures.data() + static_cast<size_t>(i) * frameBytes, frameBytes, abort, 10000) != FifoWrite::Done)
                break;
        }
        close(fd);
    });
    std::thread audio([&] {
        const int fd = connectFifo(in.audioPipe, abort, 10000);
        if (fd < 0) return;
        const std::vector<float> block(2 * 480, 0.0f);  // 10 ms, as the mixer hands it over
        const int64_t blocks = out.frames * 100 / kFps;
        for (int64_t i = 0; i < blocks; ++i) {
            const int64_t due = start + i * 100000;
            while (monotonicTicks() < due) std::this_thread::sleep_for(std::chrono::microseconds((due - monotonicTicks()) / 10 + 1));
            if (writeFifo(fd, block.data(), block.size() * sizeof(float), abort, 10000) != FifoWrite::Done) break;
        }
        close(fd);
    });
    video.join();
    audio.join();
    int code = -1;
    ff->wait(120000, &code);
    getrusage(RUSAGE_CHILDREN, &after);
    out.cpu = rusageSeconds(after) - rusageSeconds(before);
    out.ok = code == 0;
    if (!out.ok) out.error = "plain ffmpeg failed";
    return out;
}

void recordingOverhead(benchmark::State& state, int w, int h, bool moving) {
    const double seconds = benchSeconds("MIVORA_REC_SECONDS", 6);
    const std::string label = std::to_string(h) + "p30, " + (moving ? "moving" : "static") + " scene";
    for (auto _ : state) {
        BenchDir dir;
        BenchEngine engine;
        std::string why;
        if (!engine.start(dir.path(), &why)) {
            state.SkipWithError(why.c_str());
            return;
        }
        auto canvas = engine.request(Json::object().set("cmd", "canvas.set").set("w", w).set("h", h).set("fps", kFps));
        if (!canvas || !canvas->get("ok").asBool(false)) {
            state.SkipWithError("canvas.set refused");
            return;
        }
        Json sources = benchSources(6, w, h);
        if (moving)
            sources.push(Json::object()
                             .set("id", "mover")
                             .set("type", "color")
                             .set("rect", moverRect(0, w, h))
                             .set("config", Json::object().set("color", "#40c060")));
        if (!engine.request(Json::object().set("cmd", "scene.set").set("sources", sources))) {
            state.SkipWithError("no reply to scene.set");
            return;
        }
        int64_t frame = 0;
        runFor(engine, 2, moving, w, h, frame);  // texts painted, shaders compiled

        // The same scene as long without an output: what the engine costs anyway.
        double idle0, idleKids0, idle1, idleKids1;
        processCpu(engine.pid(), idle0, idleKids0);
        runFor(engine, seconds, moving, w, h, frame);
        processCpu(engine.pid(), idle1, idleKids1);

        double own0, kids0, own1, kids1;
        processCpu(engine.pid(), own0, kids0);
        const std::string file = dir.path() + "/engine.mp4";
        engine.send(Json::object().set("cmd", "record.start").set("path", file));
        if (!engine.waitFor("\"state\":\"recording\"", 20000)) {
            state.SkipWithError("the recording did not start");
            return;
        }
        const auto threads0 = threadsCpu(engine.pid());
        runFor(engine, seconds, moving, w, h, frame);
        // The output's own threads end with it: read them before the stop.
        const auto threadGroups = byThreadGroup(threadsDelta(threads0, threadsCpu(engine.pid())));
        engine.send(Json::object().set("cmd", "record.stop"));
        auto end = engine.waitFor("\"state\":\"stopped\"", 60000);
        processCpu(engine.pid(), own1, kids1);
        engine.quit();
        if (!end) {
            state.SkipWithError("the recording did not end");
            return;
        }
        // Slots the render thread missed are counted in "frames" but hold no
        // picture of their own in the file.
        const int64_t skipped = end->get("skipped").asInt64(0);
        const int64_t frames = end->get("frames").asInt64(0) - skipped;
        const double engineCpu = own1 - own0, childCpu = kids1 - kids0;

        PlainResult plain = plainFfmpeg(dir.path(), file, w, h, frames);
        if (!plain.ok) {
            state.SkipWithError(plain.error.c_str());
            return;
        }
        const double ratio = (engineCpu + childCpu) / plain.cpu;
        std::printf("\n%s: %lld pictures recorded, libx264 %d kbit/s", label.c_str(), static_cast<long long>(frames),
                    kKbps);
        if (skipped > 0)
            std::printf(" (%lld frame slots missed: the engine did not keep up)", static_cast<long long>(skipped));
        std::printf("\n");
        std::printf("  engine process         %6.2f s CPU  (%.2f ms a frame; the same scene without an output: %.2f s)\n",
                    engineCpu, engineCpu * 1000 / static_cast<double>(frames), idle1 - idle0);
        std::printf("    per thread while recording:");
        for (const auto& [name, cpu] : threadGroups) {
            if (cpu < 0.005) continue;
            const std::string shown = name == "mivora-engine" ? "unnamed" : name;
            std::printf(" %s %.2f", shown.c_str(), cpu);
            std::string key;
            for (char c : shown) key += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
            state.counters["thread_" + key + "_cpu_s"] = cpu;
        }
        std::printf("\n  engine's ffmpeg child  %6.2f s CPU\n", childCpu);
        std::printf("  engine + child         %6.2f s CPU\n", engineCpu + childCpu);
        std::printf("  plain ffmpeg           %6.2f s CPU  (%lld frames; same arguments; input: the engine's pictures "
                    "decoded into memory beforehand, written from memory into FIFOs at 30 fps in real time, "
                    "silence in 10 ms blocks)\n",
                    plain.cpu, static_cast<long long>(plain.frames));
        std::printf("  ratio (engine + child) / plain: %.2f   (goal <= 1.25: %s)\n", ratio,
                    ratio <= 1.25 ? "met" : "not met");

        state.counters["frames"] = static_cast<double>(frames);
        state.counters["skipped"] = static_cast<double>(skipped);
        state.counters["engine_cpu_s"] = engineCpu;
        state.counters["engine_child_cpu_s"] = childCpu;
        state.counters["plain_ffmpeg_cpu_s"] = plain.cpu;
        state.counters["ratio"] = ratio;
        state.counters["child_vs_plain"] = childCpu / plain.cpu;
        state.counters["engine_ms_per_frame"] = engineCpu * 1000 / static_cast<double>(frames);
        state.counters["engine_no_output_cpu_s"] = idle1 - idle0;
        state.counters["recording_ms_per_frame"] = (engineCpu - (idle1 - idle0)) * 1000 / static_cast<double>(frames);
    }
}

void BM_Record720p30Static(benchmark::State& s) { recordingOverhead(s, 1280, 720, false); }
void BM_Record720p30Moving(benchmark::State& s) { recordingOverhead(s, 1280, 720, true); }
void BM_Record1080p30Static(benchmark::State& s) { recordingOverhead(s, 1920, 1080, false); }
void BM_Record1080p30Moving(benchmark::State& s) { recordingOverhead(s, 1920, 1080, true); }
BENCHMARK(BM_Record720p30Static)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Record720p30Moving)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Record1080p30Static)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Record1080p30Moving)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
