// The alert media worker preparing a 10 s 1080x1920 VP9 alert with alpha
// (a picked file, so no download), against the same ffmpeg command run by
// hand: the worker's own cost is the probe, the records and its waiting.
// The ratio is printed as the counter "worker_over_ffmpeg".
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "libs/common/process.h"
#include "libs/credentials/secret_store.h"
#include "shell/media_assets.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
    Fixture() {
        char tmpl[] = "/tmp/mivora-media-bench-XXXXXX";
        root = mkdtemp(tmpl);
        source = root + "/alert.webm";
        // A moving picture that is 60 % opaque, encoded fast: the fixture
        // is not what is measured.
        const RunResult made = runProcess(
            {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1080x1920:r=30:d=10", "-vf",
             "format=rgba,colorchannelmixer=aa=0.6,format=yuva420p", "-c:v", "libvpx-vp9", "-pix_fmt", "yuva420p",
             "-deadline", "realtime", "-cpu-used", "8", "-b:v", "3M", "-auto-alt-ref", "0", source},
            600000, true);
        ok = made.exitCode == 0;
        if (!ok) std::fprintf(stderr, "fixture: %s\n", made.output.c_str());
        store = SecretStore::openFile("MivoraStudioBench:", root + "/credentials.json");
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string root, source;
    bool ok = false;
    std::unique_ptr<SecretStore> store;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// What the worker runs for this file: the colour over its alpha, H.264.
std::vector<std::string> byHand(const std::string& source, const std::string& out) {
    const std::string filter = media_assets::videoFilter(30, 1080, 1920);
    return {"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-y", "-c:v", "libvpx-vp9", "-i", source,
            "-filter_complex",
            "[0:v]" + filter +
                ",format=rgba,split[c][a];[c]format=yuv420p[cv];[a]alphaextract,format=yuv420p[av];[cv][av]vstack[v]",
            "-map", "[v]", "-an", "-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-g", "30", "-bf", "0",
            "-pix_fmt", "yuv420p", "-movflags", "+faststart", out};
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_PrepareVp9AlphaAlert(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("no VP9 fixture");
        return;
    }
    double workerTotal = 0, ffmpegTotal = 0;
    int runs = 0;
    for (auto _ : state) {
        // A fresh cache each time: the record would answer at once.
        const std::string cache = f.root + "/cache-" + std::to_string(runs);
        MediaAssetConfig config;
        config.cacheDir = cache;
        config.uiDir = f.root;
        config.appHost = "app.invalid";
        config.cacheHost = "cache.invalid";
        MediaAssetWorker worker(config, *f.store, [](const Json&, Json) {});
        Json request = Json::object();
        request.set("op", "media.file").set("path", f.source).set("maxW", 1080).set("maxH", 1920).set("fps", 30);
        const auto t0 = std::chrono::steady_clock::now();
        const Json reply = worker.handle(request);
        const auto t1 = std::chrono::steady_clock::now();
        if (!reply.get("ok").asBool(false) || !reply.get("alpha").asBool(false)) {
            state.SkipWithError(reply.dump().c_str());
            return;
        }
        state.PauseTiming();
        const auto t2 = std::chrono::steady_clock::now();
        const RunResult hand = runProcess(byHand(f.source, f.root + "/by-hand.mp4"), 600000, true);
        const auto t3 = std::chrono::steady_clock::now();
        if (hand.exitCode != 0) {
            state.SkipWithError(hand.output.c_str());
            return;
        }
        std::error_code ec;
        fs::remove_all(cache, ec);
        state.ResumeTiming();
        workerTotal += seconds(t1 - t0);
        ffmpegTotal += seconds(t3 - t2);
        ++runs;
    }
    state.counters["worker_s"] = workerTotal / runs;
    state.counters["ffmpeg_by_hand_s"] = ffmpegTotal / runs;
    state.counters["worker_over_ffmpeg"] = workerTotal / ffmpegTotal;
}
BENCHMARK(BM_PrepareVp9AlphaAlert)->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace
