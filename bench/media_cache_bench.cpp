// Serving throughput of the page media cache: a cached 20 MB video read
// from start to end the way a player asks for it (one open range after the
// other, each answer at most the answer limit), bytes counted are body
// bytes. The second case adds the base64 encoding that every answer needs
// on its way through the browser protocol.
#include "libs/mediacache/media_cache.h"
#include "libs/common/base64.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

constexpr int64_t kVideoBytes = 20 * 1000 * 1000;
const std::string kUrl = "https://media.example/loop.mp4";

struct CachedVideo {
    CachedVideo() {
        char name[] = "/tmp/mivora-media-bench-XXXXXX";
        folder = mkdtemp(name);
        const std::string key = mediaCacheKey(kUrl);
        const std::string data = key + "-1-1.bin";
        std::string bytes(static_cast<size_t>(kVideoBytes), '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 9));
        std::ofstream(folder + "/" + data, std::ios::binary) << bytes;
        std::ofstream(folder + "/" + key + ".meta", std::ios::binary)
            << data << "\n" << kVideoBytes << "\nvideo/mp4\n\"b\"\n*\n";
        MediaCacheOptions options;
        options.freeSpace = [](const std::string&) { return std::optional<int64_t>(int64_t{100} << 30); };
        cache = std::make_unique<MediaCache>(options);
        cache->start(folder);
    }
    ~CachedVideo() {
        cache.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    std::string folder;
    std::unique_ptr<MediaCache> cache;
};

void playThrough(benchmark::State& state, bool encode) {
    CachedVideo video;
    int64_t bytes = 0;
    for (auto _ : state) {
        int64_t position = 0;
        while (position < kVideoBytes) {
            MediaResponse answer;
            const auto result = video.cache->serve(
                {"GET", kUrl, "bytes=" + std::to_string(position) + "-", "https://page.example"}, answer, nullptr);
            if (result != MediaServeResult::Answered) {
                state.SkipWithError("not answered from the cache");
                return;
            }
            if (encode) benchmark::DoNotOptimize(base64Encode(answer.body));
            position += static_cast<int64_t>(answer.body.size());
            bytes += static_cast<int64_t>(answer.body.size());
        }
    }
    state.SetBytesProcessed(bytes);
}

void BM_ServeCachedRanges(benchmark::State& state) { playThrough(state, false); }
void BM_ServeCachedRangesBase64(benchmark::State& state) { playThrough(state, true); }

}  // namespace

BENCHMARK(BM_ServeCachedRanges)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ServeCachedRangesBase64)->Unit(benchmark::kMillisecond)->UseRealTime();
