// Json parse and dump of a typical "scene.set" command (about 2 KB).
#include "libs/common/json.h"

#include <benchmark/benchmark.h>
#include <string>

namespace {

// Builds one command text that both benchmarks share: the parse case reads it over and over, and
// the dump case parses it once and then only serialises the tree. Each builds it before its timed
// loop, so construction stays out of the figures.
std::string sceneSetCommand() {
    Json sources = Json::array();
    const char* types[] = {"color", "text", "image", "window", "media", "browser"};
    // The bound must not exceed the length of types, which i indexes. For i = 2 the source is
    // "src-2", an "image" at x 25, y 80; odd i gives x a fraction, such as 12.5.
    for (int i = 0; i < 6; ++i) {
        sources.push(Json::object()
                         .set("id", "src-" + std::to_string(i))
                         .set("type", types[i])
                         .set("visible", true)
                         .set("rect", Json::object().set("x", 12.5 * i).set("y", 40 * i).set("w", 640).set("h", 360))
                         .set("opacity", 0.85)
                         .set("crop", Json::object().set("l", 0).set("t", 0).set("r", 0).set("b", 0))
                         .set("filters", Json::array().push(Json::object().set("type", "brightness").set("value", 0.1)))
                         .set("config", Json::object()
                                            .set("text", "مرحبا بكم في البث المباشر")
                                            .set("color", "#38c8ff")
                                            .set("path", "/home/user/Videos/clip " + std::to_string(i) + ".mp4")
                                            .set("loop", true)
                                            .set("volume", 0.75)));
    }
    Json cmd = Json::object()
                   .set("cmd", "scene.set")
                   .set("id", 7)
                   .set("transition", Json::object().set("type", "fade").set("ms", 300))
                   .set("sources", std::move(sources));
    return cmd.dump();
}

void BM_ParseSceneSet(benchmark::State& state) {
    const std::string text = sceneSetCommand();
    for (auto _ : state) {
        // The value lives for one iteration, so freeing the tree is timed along with parsing.
        Json v = Json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    // size() counts bytes, not characters, so each Arabic letter weighs two: 1000 iterations over
    // 2000 bytes report 2,000,000.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseSceneSet);

void BM_DumpSceneSet(benchmark::State& state) {
    const Json v = Json::parse(sceneSetCommand());
    size_t size = 0;
    for (auto _ : state) {
        std::string text = v.dump();
        // Kept outside the loop for the throughput below; v is const, so the last length stands
        // for every iteration.
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_DumpSceneSet);

}  // namespace
