// Painting the ranking widget on the CPU, per design, at the sizes a widget
// takes on the canvas, at full opacity and during a fade (through a group):
// what one repaint costs the text painter's thread, and so how many frames
// of a 400 ms fade it can paint.
#include "libs/common/json.h"
#include "compositor/rank_widget.h"
#include "compositor/text_paint.h"

#include <benchmark/benchmark.h>

namespace {

const char* kDesigns[] = {"mivora-glass", "mivora-strip", "mivora-podium"};

RankData sample(int design) {
    Json cmd = Json::parse(R"({"title":"أعلى الداعمين","metricLabel":"نقاط","count":10,"rows":[
        {"name":"سارة","amount":1234567.5},{"name":"علي","amount":98000},{"name":"منى","amount":7500},
        {"name":"Khalid","amount":6400},{"name":"ريم","amount":5000},{"name":"يوسف","amount":4200},
        {"name":"ليلى","amount":3100},{"name":"عمر","amount":2500},{"name":"هند","amount":1200},
        {"name":"زياد","amount":12}]})");
    cmd.set("design", kDesigns[design]);
    return readRankData(cmd);
}

// Arguments: design (0 glass, 1 strip, 2 podium), width, height, opacity in percent.
void BM_PaintRankWidget(benchmark::State& state) {
    const RankData data = sample(static_cast<int>(state.range(0)));
    const int w = static_cast<int>(state.range(1)), h = static_cast<int>(state.range(2));
    const double progress = state.range(3) / 100.0;
    TextureCanvas canvas;
    for (auto _ : state) {
        bool ok = paintRankWidget(canvas, w, h, data, progress).ok();
        benchmark::DoNotOptimize(ok);
    }
    state.SetLabel(kDesigns[state.range(0)]);
}
BENCHMARK(BM_PaintRankWidget)
    ->Args({0, 520, 360, 100})
    ->Args({0, 520, 760, 100})
    ->Args({0, 1040, 1440, 100})
    ->Args({0, 520, 760, 60})
    ->Args({1, 1200, 180, 100})
    ->Args({1, 1920, 270, 100})
    ->Args({1, 1200, 180, 60})
    ->Args({2, 600, 380, 100})
    ->Args({2, 1200, 760, 100})
    ->Args({2, 600, 380, 60})
    ->Unit(benchmark::kMillisecond);

}  // namespace
