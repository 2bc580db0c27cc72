// The page media cache as a page sees it, through the real engine and
// chromium-headless-shell, with a 20 MB video on a local HTTP server:
//
// - BM_PageVideoFirstPicture: from the "scene.set" that points the page at
//   a document playing the video to the first video frame the browser
//   presents. The page itself reports that frame: its first
//   requestVideoFrameCallback (called as the frame is handed to the
//   compositor) fetches a beacon address from the same server, so the
//   figure needs no polling of pictures and holds no timer of the page.
//   "in_page_ms" is the part after the document's navigation started (the
//   page's own clock), i.e. without the engine's and the browser's share of
//   starting the navigation.
//     cached:   the video is in the cache (every range from disk);
//     miss:     cache on, an address the cache has not seen (the page's
//               request is held, looked up and let through to the server);
//     no_cache: MIVORA_MEDIA_CACHE=0, the browser fetches the video itself.
//   Network cases use a new address each time, so neither the cache nor the
//   browser's own HTTP cache has it.
//
// - BM_PageVideoBufferWhole: the page's video element with preload=auto
//   and no playback reads the whole file ahead; time from its loadstart to
//   the moment its buffered range covers the whole duration, in the page's
//   clock. "MB_per_s" is the file size over that time: the rate at which
//   ranges reach the page (from the cache: read from disk, base64 over the
//   browser's pipe, at most 2 MiB an answer).
#include "bench_engine.h"
#include "libs/common/clock.h"
#include "libs/common/process.h"
#include "support/http_test_server.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

enum class Mode { Cached, Miss, NoCache };

// A 20 MB VP8 video of noise (which does not compress): a 2.5 s clip
// encoded once and copied end to end.
const std::string& benchVideo() {
    static const std::string bytes = [] {
        BenchDir dir;
        const std::string clip = dir.path() + "/clip.webm", video = dir.path() + "/video.webm";
        RunResult a = runProcess({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                  "testsrc=size=320x240:rate=30:duration=2.5,noise=alls=100:allf=t", "-c:v", "libvpx",
                                  "-b:v", "24M", "-qmin", "0", "-qmax", "8", "-deadline", "realtime", "-cpu-used", "16",
                                  "-an", clip},
                                 300000, true);
        if (!a.started || a.exitCode != 0) return std::string();
        RunResult b = runProcess({"ffmpeg", "-v", "error", "-nostdin", "-y", "-stream_loop", "3", "-i", clip, "-c",
                                  "copy", video},
                                 120000, true);
        if (!b.started || b.exitCode != 0) return std::string();
        std::ifstream in(video, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    return bytes;
}

bool hasMeta(const std::string& folder) {
    bool found = false;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".meta") == 0) found = true;
        }
        closedir(d);
    }
    return found;
}

Json pageScene(const std::string& url) {
    Json config = Json::object().set("url", url).set("width", 320).set("height", 240);
    Json rect = Json::object().set("x", 0).set("y", 0).set("w", 320).set("h", 240);
    Json source = Json::object().set("id", "v").set("type", "browser").set("rect", std::move(rect)).set("config",
                                                                                                        std::move(config));
    return Json::object().set("cmd", "scene.set").set("sources", Json::array().push(std::move(source)));
}

// The number after "t=" in a beacon's address.
double beaconTime(const std::string& target) {
    const size_t at = target.find("t=");
    return at == std::string::npos ? -1 : std::strtod(target.c_str() + at + 2, nullptr);
}

// A running engine with the video on its server; in Mode::Cached the cache
// already holds it.
struct PageBench {
    HttpTestServer http;
    BenchDir data;
    BenchEngine engine;
    int pages = 0;

    bool start(Mode mode, std::string* why) {
        const std::string& video = benchVideo();
        if (video.size() < 20000000) {
            *why = "ffmpeg could not make the 20 MB video";
            return false;
        }
        if (!http.ok()) {
            *why = "no local server";
            return false;
        }
        http.set("/v.webm", {.body = video, .contentType = "video/webm", .etag = "\"v\""});
        std::vector<std::string> env;
        if (mode == Mode::NoCache) env.push_back("MIVORA_MEDIA_CACHE=0");
        if (!engine.start(data.path(), why, env)) return false;
        if (mode != Mode::Cached) return true;
        // A page that names the video: the cache downloads it.
        http.set("/names.html", {.body = "<p>" + http.url("/v.webm") + "</p>", .contentType = "text/html"});
        engine.send(pageScene(http.url("/names.html")));
        const std::string folder = data.path() + "/local/BrowserSources/media";
        for (int waited = 0; waited < 60000; waited += 20) {
            if (hasMeta(folder)) return true;
            usleep(20 * 1000);
        }
        *why = "the cache did not download the video";
        return false;
    }

    // Points the page at a new document with `body`; waits for its beacon.
    // Seconds from the "scene.set" to the beacon, and the beacon's own time.
    // A document without media comes first: the answers still on their way
    // to the page before would otherwise hold up the new navigation in the
    // browser's pipe.
    bool load(const std::string& body, double* seconds, double* pageMs) {
        const int idle = ++pages;
        http.set("/page" + std::to_string(idle) + ".html",
                 {.body = "<script>addEventListener('load',()=>fetch('/beacon" + std::to_string(idle) + "'));</script>",
                  .contentType = "text/html"});
        engine.send(pageScene(http.url("/page" + std::to_string(idle) + ".html")));
        if (!http.waitForRequests("/beacon" + std::to_string(idle), 1, 60000)) return false;
        const int n = ++pages;
        const std::string path = "/page" + std::to_string(n) + ".html";
        http.set(path, {.body = body, .contentType = "text/html"});
        const int64_t start = monotonicTicks();
        engine.send(pageScene(http.url(path)));
        if (!http.waitForRequests("/beacon" + std::to_string(n), 1, 60000)) return false;
        *seconds = static_cast<double>(monotonicTicks() - start) / static_cast<double>(ticksPerSecond());
        *pageMs = beaconTime(http.requestsFor("/beacon" + std::to_string(n)).front().target);
        return true;
    }
    std::string videoUrl(Mode mode) {
        return mode == Mode::Cached ? http.url("/v.webm") : http.url("/v.webm?n=" + std::to_string(pages + 2));
    }
};

std::string playPage(const std::string& video, int n) {
    return "<html><body style='margin:0'><video id='v' src='" + video +
           "' autoplay muted playsinline></video><script>const v=document.getElementById('v');"
           "v.requestVideoFrameCallback(()=>{fetch('/beacon" + std::to_string(n) +
           "?t='+performance.now().toFixed(1));});</script></body></html>";
}

std::string bufferPage(const std::string& video, int n) {
    return "<html><body><video id='v' preload='auto' muted src='" + video +
           "'></video><script>const v=document.getElementById('v');let from=-1;"
           "v.addEventListener('loadstart',()=>{if(from<0)from=performance.now();});"
           "const check=()=>{const b=v.buffered;if(from>=0&&v.duration>0&&b.length&&b.start(0)===0&&"
           "b.end(b.length-1)>=v.duration-0.01){fetch('/beacon" + std::to_string(n) +
           "?t='+(performance.now()-from).toFixed(1));return;}setTimeout(check,10);};check();"
           "</script></body></html>";
}

void BM_PageVideoFirstPicture(benchmark::State& state, Mode mode) {
    PageBench bench;
    std::string why;
    if (!bench.start(mode, &why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    double seconds = 0, pageMs = 0;
    // The first document of the page also waits for the browser to start.
    if (!bench.load(playPage(bench.videoUrl(mode), bench.pages + 2), &seconds, &pageMs)) {
        state.SkipWithError("the warm-up page never showed its video");
        return;
    }
    const size_t videoRequests = bench.http.requestsFor("/v.webm").size();
    double pageTotal = 0;
    for (auto _ : state) {
        if (!bench.load(playPage(bench.videoUrl(mode), bench.pages + 2), &seconds, &pageMs)) {
            state.SkipWithError("a page never showed its video");
            return;
        }
        state.SetIterationTime(seconds);
        pageTotal += pageMs;
    }
    if (mode == Mode::Cached && bench.http.requestsFor("/v.webm").size() != videoRequests) {
        state.SkipWithError("a cached play reached the server");
        return;
    }
    state.counters["in_page_ms"] = pageTotal / static_cast<double>(state.iterations());
}

void BM_PageVideoBufferWhole(benchmark::State& state, Mode mode) {
    PageBench bench;
    std::string why;
    if (!bench.start(mode, &why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    double seconds = 0, pageMs = 0;
    if (!bench.load(bufferPage(bench.videoUrl(mode), bench.pages + 2), &seconds, &pageMs)) {
        state.SkipWithError("the page never buffered the whole video");
        return;
    }
    double pageTotal = 0;
    for (auto _ : state) {
        if (!bench.load(bufferPage(bench.videoUrl(mode), bench.pages + 2), &seconds, &pageMs)) {
            state.SkipWithError("the page never buffered the whole video");
            return;
        }
        state.SetIterationTime(pageMs / 1000.0);
        pageTotal += pageMs;
    }
    const double meanSeconds = pageTotal / 1000.0 / static_cast<double>(state.iterations());
    state.counters["MB_per_s"] = static_cast<double>(benchVideo().size()) / 1e6 / meanSeconds;
    state.counters["MB"] = static_cast<double>(benchVideo().size()) / 1e6;
}

}  // namespace

BENCHMARK_CAPTURE(BM_PageVideoFirstPicture, cached, Mode::Cached)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PageVideoFirstPicture, miss, Mode::Miss)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PageVideoFirstPicture, no_cache, Mode::NoCache)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PageVideoBufferWhole, cached, Mode::Cached)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PageVideoBufferWhole, no_cache, Mode::NoCache)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
