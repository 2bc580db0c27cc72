// Frame time of the compositor on the engine's device (llvmpipe without a
// GPU): a canvas of six layers (opaque, straight alpha, premultiplied,
// filtered) composed, converted to NV12 and read back through the ring, at
// 1920x1080 and 1280x720; and the same composition by ffmpeg's filter graph
// (overlay chain + format=nv12) on the same pictures, timed in the same run.
//
// LP_NUM_THREADS (llvmpipe's rasteriser threads) is the engine's choice
// unless set in the environment; it is printed with the results.
#include "common/clock.h"
#include "common/process.h"
#include "compositor/composition.h"
#include "compositor/gpu_device.h"
#include "compositor/render_targets.h"
#include "compositor/scene.h"
#include "outputs/encoder_probe.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

struct Layer {
    int w, h, x, y;
    int mode;            // draw mode
    bool filtered;
    std::vector<uint8_t> rgba;  // straight or premultiplied as the mode says
};

// Six pictures for a canvas of W x H, deterministic content with alpha.
std::vector<Layer> makeLayers(int W, int H) {
    std::vector<Layer> layers = {
        {W, H, 0, 0, kDrawOpaque, false, {}},
        {W / 2, H / 2, W / 10, H / 10, kDrawStraightAlpha, false, {}},
        {W / 2, H / 2, W / 3, H / 4, kDrawPremultiplied, false, {}},
        {W / 2, H / 2, W / 2 - W / 20, H / 2 - H / 20, kDrawStraightAlpha, true, {}},
        {W / 3, H / 3, W / 20, H / 2, kDrawPremultiplied, false, {}},
        {W / 4, H / 4, W * 2 / 3, H / 12, kDrawStraightAlpha, false, {}},
    };
    for (size_t k = 0; k < layers.size(); ++k) {
        Layer& l = layers[k];
        l.rgba.resize(static_cast<size_t>(l.w) * l.h * 4);
        for (int y = 0; y < l.h; ++y)
            for (int x = 0; x < l.w; ++x) {
                uint8_t* p = &l.rgba[(static_cast<size_t>(y) * l.w + x) * 4];
                int a = l.mode == kDrawOpaque ? 255 : 96 + (x * 159) / l.w;
                int r = (x * 255 / l.w + 40 * static_cast<int>(k)) & 255, g = y * 255 / l.h, b = (x + y) & 255;
                if (l.mode == kDrawPremultiplied) r = r * a / 255, g = g * a / 255, b = b * a / 255;
                p[0] = static_cast<uint8_t>(r);
                p[1] = static_cast<uint8_t>(g);
                p[2] = static_cast<uint8_t>(b);
                p[3] = static_cast<uint8_t>(a);
            }
    }
    return layers;
}

bool gpuReady() {
    static bool ready = [] {
        std::string reason;
        if (!initGpu(&reason) || !gpuMakeCurrent()) {
            std::fprintf(stderr, "no GPU device: %s\n", reason.c_str());
            return false;
        }
        return true;
    }();
    return ready;
}

std::map<int, double> ourP50;    // by canvas height, ms
std::map<int, double> ourCpuMs;  // process CPU time per frame (every llvmpipe thread), ms

double cpuMs(int who) {
    rusage u{};
    getrusage(who, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void BM_ComposeConvertReadback(benchmark::State& state) {
    const int W = static_cast<int>(state.range(0)), H = static_cast<int>(state.range(1));
    if (!gpuReady()) {
        state.SkipWithError("no GPU device");
        return;
    }
    CanvasConfig config;
    config.width = W;
    config.height = H;
    config.outWidth = W;
    config.outHeight = H;
    RenderTargets targets;
    targets.create(config);
    std::vector<Layer> layers = makeLayers(W, H);
    std::vector<RenderTexture> textures(layers.size());
    for (size_t i = 0; i < layers.size(); ++i)
        textures[i].uploadRgba(layers[i].rgba.data(), layers[i].w, layers[i].h);
    DrawSettings filtered;
    applyDrawConfig(filtered, Json::parse(
                                  R"({"filters":[{"type":"color","params":{"contrast":0.3,"brightness":0.05,"saturation":0.4}}]})"));
    std::vector<double> times;
    int64_t stamp = 0;
    int frames = 0;
    double cpuStart = cpuMs(RUSAGE_SELF);
    for (auto _ : state) {
        int64_t t = qpcNow();
        clearPass(targets.canvas);
        for (size_t i = 0; i < layers.size(); ++i) {
            const Layer& l = layers[i];
            Rect dst{float(l.x), float(l.y), float(l.w), float(l.h)};
            if (l.filtered) {
                FilterBlock fx = filtered.fx;
                fx.texelW = 1.0f / l.w;
                fx.texelH = 1.0f / l.h;
                drawFiltered(textures[i].texture, dst, float(W), float(H), l.mode, 1.0f, nullptr, fx);
            } else {
                drawQuad(textures[i].texture, dst, float(W), float(H), l.mode, 1.0f);
            }
        }
        Nv12Frame f = targets.grabNv12(frames, &stamp);
        benchmark::DoNotOptimize(f);
        if (frames++ >= 3) times.push_back(ticksToMs(qpcNow() - t));  // ring full: steady state
    }
    double cpuPerFrame = frames > 0 ? (cpuMs(RUSAGE_SELF) - cpuStart) / frames : 0;
    double p50 = percentile(times, 0.5), p95 = percentile(times, 0.95);
    ourP50[H] = p50;
    ourCpuMs[H] = cpuPerFrame;
    state.counters["cpu_ms_per_frame"] = cpuPerFrame;
    state.counters["p50_ms"] = p50;
    state.counters["p95_ms"] = p95;
    state.counters["fps_at_p95"] = p95 > 0 ? 1000.0 / p95 : 0;
    state.counters["lp_threads"] = std::atof(std::getenv("LP_NUM_THREADS") ? std::getenv("LP_NUM_THREADS") : "0");
    textures.clear();
    targets.release();
}

// ffmpeg composing the same layers: wall time per frame from two runs of
// different lengths (start-up cancels out).
void BM_FfmpegOverlayChain(benchmark::State& state) {
    const int W = static_cast<int>(state.range(0)), H = static_cast<int>(state.range(1));
    std::string ffmpeg = findFfmpeg();
    std::vector<Layer> layers = makeLayers(W, H);
    char dirTemplate[] = "/tmp/mivora-bench-XXXXXX";
    if (!mkdtemp(dirTemplate)) {
        state.SkipWithError("no temp folder");
        return;
    }
    std::string dir = dirTemplate;
    std::vector<std::string> args = {ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "error"};
    for (size_t i = 0; i < layers.size(); ++i) {
        std::string file = dir + "/layer" + std::to_string(i) + ".rgba";
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(layers[i].rgba.data()), static_cast<std::streamsize>(layers[i].rgba.size()));
        args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", "rgba", "-video_size",
                                 std::to_string(layers[i].w) + "x" + std::to_string(layers[i].h), "-framerate", "30",
                                 "-stream_loop", "-1", "-i", file});
    }
    std::string graph = "[0:v]format=rgba[c0]";
    for (size_t i = 1; i < layers.size(); ++i) {
        std::string in = "[" + std::to_string(i) + ":v]";
        if (layers[i].filtered) {
            graph += ";" + in + "eq=contrast=1.3:brightness=0.05:saturation=1.4[f" + std::to_string(i) + "]";
            in = "[f" + std::to_string(i) + "]";
        }
        graph += ";[c" + std::to_string(i - 1) + "]" + in + "overlay=x=" + std::to_string(layers[i].x) +
                 ":y=" + std::to_string(layers[i].y) + ":format=rgb" +
                 (layers[i].mode == kDrawPremultiplied ? ":alpha=premultiplied" : "") + "[c" + std::to_string(i) + "]";
    }
    graph += ";[c" + std::to_string(layers.size() - 1) + "]format=nv12[out]";
    double childCpu = 0;  // CPU ms of the last run
    auto run = [&](int frames) {
        double before = cpuMs(RUSAGE_CHILDREN);
        std::vector<std::string> a = args;
        a.insert(a.end(), {"-filter_complex", graph, "-map", "[out]", "-frames:v", std::to_string(frames), "-f", "null", "-"});
        RunResult r = runProcess(a, 300000, true);
        if (r.exitCode != 0) std::fprintf(stderr, "ffmpeg failed: %s\n", r.output.c_str());
        childCpu = cpuMs(RUSAGE_CHILDREN) - before;
        return r.exitCode == 0 ? r.ms : -1.0;
    };
    double perFrame = 0, cpuPerFrame = 0;
    for (auto _ : state) {
        double shortRun = run(30), shortCpu = childCpu;
        double longRun = run(150), longCpu = childCpu;
        if (shortRun < 0 || longRun < 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
        perFrame = (longRun - shortRun) / 120.0;
        cpuPerFrame = (longCpu - shortCpu) / 120.0;
    }
    std::system(("rm -rf " + dir).c_str());
    state.counters["ffmpeg_ms_per_frame"] = perFrame;
    state.counters["ffmpeg_cpu_ms_per_frame"] = cpuPerFrame;
    if (ourP50.count(H) && perFrame > 0) state.counters["ours_p50_over_ffmpeg"] = ourP50[H] / perFrame;
    if (ourCpuMs.count(H) && cpuPerFrame > 0) state.counters["ours_cpu_over_ffmpeg"] = ourCpuMs[H] / cpuPerFrame;
}

}  // namespace

BENCHMARK(BM_ComposeConvertReadback)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_FfmpegOverlayChain)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond)->Iterations(1);
