// The studio shell with Chromium and the real engine, on a private X server:
// the time from launching MivoraStudio to the UI's "init" answer reaching the
// page, and the round trip of a command from the page to the engine and its
// reply back to the page (measured inside the page).
#include "libs/common/json.h"
#include "support/shell_process.h"
#include "support/ui_probe_server.h"
#include "support/xvfb_server.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>

namespace {

XvfbServer& xvfb() {
    static XvfbServer* server = new XvfbServer("1280x720x24");
    return *server;
}

void BM_ShellLaunchToInit(benchmark::State& state) {
    for (auto _ : state) {
        UiProbeServer probe;
        ShellInstall install(probe.base());
        // Queued before the launch: the page posts it as soon as it runs.
        probe.post(Json::parse(R"({"op":"init","rid":"bench"})"));
        ShellProcess shell;
        const auto t0 = std::chrono::steady_clock::now();
        if (!xvfb().ok() || !shell.start(install.program(), install.env(xvfb().display()))) {
            state.SkipWithError("the shell did not start");
            return;
        }
        auto reply = probe.waitReply(Json("bench"), 60000);
        const auto t1 = std::chrono::steady_clock::now();
        if (!reply) {
            state.SkipWithError("no init answer");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        shell.signal(SIGTERM);
        shell.waitExit(30000);
    }
}
BENCHMARK(BM_ShellLaunchToInit)->UseManualTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_UiEngineRoundTrip(benchmark::State& state) {
    UiProbeServer probe;
    ShellInstall install(probe.base());
    ShellProcess shell;
    if (!xvfb().ok() || !shell.start(install.program(), install.env(xvfb().display()))) {
        state.SkipWithError("the shell did not start");
        return;
    }
    probe.post(Json::parse(R"({"op":"init","rid":"init"})"));
    if (!probe.waitReply(Json("init"), 60000) || !probe.waitEvent("ready", 30000)) {
        state.SkipWithError("no init answer or no engine");
        return;
    }
    for (auto _ : state) {
        const size_t from = probe.seen().size();
        probe.eval(R"((async () => {
  const webview = window.chrome.webview, times = [];
  for (let i = 0; i < 1000; i++) {
    const id = 'rt' + i, t0 = performance.now();
    await new Promise((done) => {
      const listener = (e) => {
        if (e.data && e.data.ev === 'reply' && e.data.id === id) { webview.removeEventListener('message', listener); done(); }
      };
      webview.addEventListener('message', listener);
      webview.postMessage({ to: 'engine', cmd: 'hello', id });
    });
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  return JSON.stringify({ median: times[500], p99: times[990] });
})())");
        auto i = probe.waitFor([](const Json& m) { return m.has("evalResult") || m.has("evalError"); }, 300000, from);
        if (!i) {
            state.SkipWithError("no result from the page");
            break;
        }
        Json result = Json::parse(probe.seen()[*i].get("evalResult").asString());
        state.counters["median_ms"] = result.get("median").asNumber(-1);
        state.counters["p99_ms"] = result.get("p99").asNumber(-1);
    }
    // After "init" the first signal asks the UI; the second does not wait.
    shell.signal(SIGTERM);
    shell.signal(SIGTERM);
    shell.waitExit(30000);
}
BENCHMARK(BM_UiEngineRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
