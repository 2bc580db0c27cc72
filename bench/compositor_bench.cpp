// CPU cost of a frame for the outputs: composition of N layers, NV12
// conversion and read-back by the engine on its device (llvmpipe without a
// GPU), against ffmpeg's filter graph doing the same work, in one run.
//
// Ours: process CPU time (CLOCK_PROCESS_CPUTIME_ID: the calling thread, the
// rasteriser threads, the conversion helpers) per frame, frames back to back
// through the read-back ring, on both NV12 paths (gpu: plane programs and a
// plane read-back; cpu: RGBA read-back and the CPU kernel). Also the calling
// thread's wall time per frame (what the render thread spends).
//
// ffmpeg: an overlay chain in RGBA (`overlay=format=rgb`), the filtered layer
// through colorlevels + colorchannelmixer (contrast, brightness, saturation,
// the same operations as the engine's colour filter), and the BT.709
// limited-range NV12 conversion (scale + format=nv12), to the null muxer.
// Its inputs cost nothing per frame: each layer is generated once in the
// graph (color + geq, then trim and loop). CPU time of the child (rusage),
// from two runs of different lengths, so start-up and the one-off layer
// generation cancel out.
//
// Sizes 1280x720 and 1920x1080 with 1, 6 and 20 layers, and a 1920x1080
// canvas of 6 layers sent out at 1280x720: layer 0 fills the
// canvas (opaque), the others are smaller pictures with alpha, straight and
// premultiplied, every fifth filtered. ffmpeg rows report its CPU per frame
// and ours over it for both paths (cpu_over_ffmpeg_gpu_path,
// cpu_over_ffmpeg_cpu_path).
//
// LP_NUM_THREADS (llvmpipe's rasteriser threads) is the engine's choice
// unless set in the environment; MIVORA_BENCH_SHOW_GRAPH=1 prints ffmpeg's
// graphs; MIVORA_NV12_PATH does not matter here (both
// paths are measured).
#include "libs/common/clock.h"
#include "libs/common/process.h"
#include "compositor/composition.h"
#include "compositor/gpu_device.h"
#include "compositor/render_targets.h"
#include "compositor/scene.h"
#include "outputs/encoder_probe.h"

#include "bench_gpu.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/resource.h>
#include <time.h>
#include <tuple>
#include <vector>

namespace {

struct Layer {
    int w, h, x, y;
    int mode;  // draw mode
    bool filtered;
    std::vector<uint8_t> rgba;  // straight or premultiplied as the mode says
};

// The layers of a W x H canvas: the first six are the classic test scene
// (background, two straight-alpha, two premultiplied, one filtered); more
// follow the same pattern at spread positions.
std::vector<Layer> layerPlan(int W, int H, int count) {
    std::vector<Layer> layers = {
        {W, H, 0, 0, kDrawOpaque, false, {}},
        {W / 2, H / 2, W / 10, H / 10, kDrawStraightAlpha, false, {}},
        {W / 2, H / 2, W / 3, H / 4, kDrawPremultiplied, false, {}},
        {W / 2, H / 2, W / 2 - W / 20, H / 2 - H / 20, kDrawStraightAlpha, true, {}},
        {W / 3, H / 3, W / 20, H / 2, kDrawPremultiplied, false, {}},
        {W / 4, H / 4, W * 2 / 3, H / 12, kDrawStraightAlpha, false, {}},
    };
    for (int k = 6; static_cast<int>(layers.size()) < count; ++k) {
        const Layer& pattern = layers[1 + (k - 1) % 5];
        Layer l = pattern;
        uint32_t h = static_cast<uint32_t>(k) * 2654435761u;
        l.x = static_cast<int>(h % static_cast<uint32_t>(W - l.w + 1)) & ~1;
        l.y = static_cast<int>((h >> 12) % static_cast<uint32_t>(H - l.h + 1)) & ~1;
        layers.push_back(l);
    }
    layers.resize(static_cast<size_t>(count));
    return layers;
}

// Pixel values of the layers: gradients, alpha rising left to right.
void paint(std::vector<Layer>& layers) {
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
}

double clockMs(clockid_t id) {
    timespec t{};
    clock_gettime(id, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

double childrenCpuMs() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Ours: CPU ms per frame by (height, layers, path, output height).
std::map<std::tuple<int, int, int, int>, double> ourCpu;

void BM_Ours(benchmark::State& state) {
    const int W = static_cast<int>(state.range(0)), H = static_cast<int>(state.range(1));
    const int count = static_cast<int>(state.range(2));
    const Nv12Path path = state.range(3) ? Nv12Path::Cpu : Nv12Path::Gpu;
    const int outW = static_cast<int>(state.range(4)), outH = static_cast<int>(state.range(5));
    if (!gpuReady()) {
        state.SkipWithError("no GPU device");
        return;
    }
    CanvasConfig config;
    config.width = W;
    config.height = H;
    config.outWidth = outW;
    config.outHeight = outH;
    RenderTargets targets;
    targets.create(config, path);
    std::vector<Layer> layers = layerPlan(W, H, count);
    paint(layers);
    std::vector<RenderTexture> textures(layers.size());
    for (size_t i = 0; i < layers.size(); ++i)
        textures[i].uploadRgba(layers[i].rgba.data(), layers[i].w, layers[i].h);
    DrawSettings filtered;
    applyDrawConfig(filtered, Json::parse(
                                  R"({"filters":[{"type":"color","params":{"contrast":0.3,"brightness":0.05,"saturation":0.4}}]})"));
    auto frame = [&](int64_t n) {
        clearPass(targets.canvas);
        for (size_t i = 0; i < layers.size(); ++i) {
            const Layer& l = layers[i];
            Rect dst{float(l.x), float(l.y), float(l.w), float(l.h)};
            // As the composition decides for a source drawn at its own size.
            const bool exact = drawsTexelsExactly(dst, nullptr, l.w, l.h);
            if (l.filtered) {
                FilterBlock fx = filtered.fx;
                fx.texelW = 1.0f / l.w;
                fx.texelH = 1.0f / l.h;
                drawFiltered(textures[i].texture, dst, float(W), float(H), l.mode, 1.0f, nullptr, fx, exact);
            } else {
                drawQuad(textures[i].texture, dst, float(W), float(H), l.mode, 1.0f, nullptr, nullptr, exact);
            }
        }
        int64_t stamp = 0;
        Nv12Frame f = targets.grabNv12(n, &stamp);
        benchmark::DoNotOptimize(f);
        return f != nullptr;
    };
    int64_t n = 0;
    for (int i = 0; i < 5; ++i) frame(n++);  // programs compiled, ring full: steady state
    std::vector<double> wall;
    int frames = 0, pictures = 0;
    const double cpuStart = clockMs(CLOCK_PROCESS_CPUTIME_ID), threadStart = clockMs(CLOCK_THREAD_CPUTIME_ID);
    for (auto _ : state) {
        const int64_t t = monotonicTicks();
        pictures += frame(n++) ? 1 : 0;
        wall.push_back(ticksToMs(monotonicTicks() - t));
        ++frames;
    }
    const double cpu = (clockMs(CLOCK_PROCESS_CPUTIME_ID) - cpuStart) / std::max(frames, 1);
    const double thread = (clockMs(CLOCK_THREAD_CPUTIME_ID) - threadStart) / std::max(frames, 1);
    ourCpu[{H, count, path == Nv12Path::Cpu, outH}] = cpu;
    state.counters["cpu_ms_per_frame"] = cpu;
    state.counters["caller_cpu_ms_per_frame"] = thread;
    state.counters["wall_p50_ms"] = percentile(wall, 0.5);
    state.counters["wall_p95_ms"] = percentile(wall, 0.95);
    state.counters["pictures"] = pictures;
    const char* lp = std::getenv("LP_NUM_THREADS");
    state.counters["lp_threads"] = lp ? std::atof(lp) : 0;
    state.SetLabel(path == Nv12Path::Cpu ? "cpu path" : "gpu path");
    if (pictures != frames) state.SkipWithError("a read-back failed");
}

// One layer generated once: a gradient with the layer's alpha, premultiplied
// where the engine's is, then held by `loop`.
std::string ffmpegLayer(const Layer& l, const std::string& label) {
    std::string alpha = l.mode == kDrawOpaque ? "255" : "'96+X*159/W'";
    std::string s = "color=c=black:s=" + std::to_string(l.w) + "x" + std::to_string(l.h) +
                    ":r=30,format=rgba,geq=r='X*255/W':g='Y*255/H':b='mod(X+Y\\,256)':a=" + alpha + ",format=rgba";
    if (l.mode == kDrawPremultiplied) s += ",premultiply=inplace=1,format=rgba";
    s += ",trim=end_frame=1,loop=loop=-1:size=1";
    // Per frame, as the engine's colour filter: contrast 1.3 about the
    // middle plus brightness 0.05 (levels), saturation 1.4 (channel mixer).
    if (l.filtered)
        s += ",colorlevels=rimin=0.077:gimin=0.077:bimin=0.077:rimax=0.846:gimax=0.846:bimax=0.846"
             ",colorchannelmixer=rr=1.31496:rg=-0.28608:rb=-0.02888:gr=-0.08504:gg=1.11392:gb=-0.02888"
             ":br=-0.08504:bg=-0.28608:bb=1.37112";
    return s + "[" + label + "]";
}

std::string ffmpegGraph(const std::vector<Layer>& layers, int outW, int outH) {
    std::string graph = ffmpegLayer(layers[0], "c0");
    for (size_t i = 1; i < layers.size(); ++i) graph += ";" + ffmpegLayer(layers[i], "l" + std::to_string(i));
    for (size_t i = 1; i < layers.size(); ++i)
        graph += ";[c" + std::to_string(i - 1) + "][l" + std::to_string(i) + "]overlay=x=" + std::to_string(layers[i].x) +
                 ":y=" + std::to_string(layers[i].y) + ":format=rgb" +
                 (layers[i].mode == kDrawPremultiplied ? ":alpha=premultiplied" : "") + "[c" + std::to_string(i) + "]";
    graph += ";[c" + std::to_string(layers.size() - 1) +
             "]scale=" + std::to_string(outW) + ":" + std::to_string(outH) +
             ":out_color_matrix=bt709:out_range=tv,format=nv12[out]";
    return graph;
}

void BM_Ffmpeg(benchmark::State& state) {
    const int W = static_cast<int>(state.range(0)), H = static_cast<int>(state.range(1));
    const int count = static_cast<int>(state.range(2));
    const int outW = static_cast<int>(state.range(3)), outH = static_cast<int>(state.range(4));
    const std::string graph = ffmpegGraph(layerPlan(W, H, count), outW, outH);
    if (std::getenv("MIVORA_BENCH_SHOW_GRAPH")) std::fprintf(stderr, "%s\n", graph.c_str());
    auto run = [&](int frames, double* cpuMs) {
        const double before = childrenCpuMs();
        RunResult r = runProcess({findFfmpeg(), "-hide_banner", "-nostdin", "-loglevel", "error", "-filter_complex",
                                  graph, "-map", "[out]", "-frames:v", std::to_string(frames), "-f", "null", "-"},
                                 600000, true);
        *cpuMs = childrenCpuMs() - before;
        if (r.exitCode != 0) std::fprintf(stderr, "ffmpeg failed: %s\n", r.output.c_str());
        return r.exitCode == 0 ? r.ms : -1.0;
    };
    const int shortRun = 30, longRun = 180;
    double cpuPerFrame = 0, wallPerFrame = 0;
    for (auto _ : state) {
        double shortCpu = 0, longCpu = 0;
        const double shortMs = run(shortRun, &shortCpu), longMs = run(longRun, &longCpu);
        if (shortMs < 0 || longMs < 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        cpuPerFrame = (longCpu - shortCpu) / (longRun - shortRun);
        wallPerFrame = (longMs - shortMs) / (longRun - shortRun);
    }
    state.counters["ffmpeg_cpu_ms_per_frame"] = cpuPerFrame;
    state.counters["ffmpeg_wall_ms_per_frame"] = wallPerFrame;
    for (int cpuPath : {0, 1}) {
        auto it = ourCpu.find({H, count, cpuPath, outH});
        if (it != ourCpu.end() && cpuPerFrame > 0)
            state.counters[cpuPath ? "cpu_over_ffmpeg_cpu_path" : "cpu_over_ffmpeg_gpu_path"] = it->second / cpuPerFrame;
    }
}

// Each size and layer count runs its three measurements back to back (gpu
// path, cpu path, ffmpeg), so a machine whose load changes during the run
// weighs on the three alike.
const bool registered = [] {
    struct Config {
        int w, h, layers, outW, outH;
    };
    std::vector<Config> configs;
    for (auto size : {std::pair{1280, 720}, std::pair{1920, 1080}})
        for (int layers : {1, 6, 20}) configs.push_back({size.first, size.second, layers, size.first, size.second});
    // An output smaller than the canvas: the canvas is scaled in the one
    // RGBA pass on the CPU path, by ffmpeg's scale filter on its side.
    configs.push_back({1920, 1080, 6, 1280, 720});
    for (const Config& c : configs) {
        for (int cpuPath : {0, 1})
            benchmark::RegisterBenchmark("BM_Ours", BM_Ours)
                ->Args({c.w, c.h, c.layers, cpuPath, c.outW, c.outH})
                ->ArgNames({"w", "h", "layers", "cpu_path", "out_w", "out_h"})
                ->Unit(benchmark::kMillisecond)
                ->MinTime(2.0)
                ->UseRealTime();
        benchmark::RegisterBenchmark("BM_Ffmpeg", BM_Ffmpeg)
            ->Args({c.w, c.h, c.layers, c.outW, c.outH})
            ->ArgNames({"w", "h", "layers", "out_w", "out_h"})
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->UseRealTime();
    }
    return true;
}();

}  // namespace
