// What the engine costs while it waits: CPU per thread of the real engine,
// read from /proc over a quiet stretch (MIVORA_IDLE_SECONDS, 10 s unless
// set), with an empty scene and with a static scene of six colour and text
// sources, no output in either. Goal: the empty engine under 0.5 % of one
// core in all.
#include "bench_engine.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <sys/syscall.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace {

// A thread of this process that does nothing but sleep to a grid of
// absolute deadlines: the cost of waking alone on this machine, the floor
// under a thread of the engine woken at the same rhythm.
class WakeFloor {
public:
    explicit WakeFloor(int64_t periodNs) {
        thread_ = std::thread([this, periodNs] {
            tid_.store(static_cast<pid_t>(syscall(SYS_gettid)));
            timespec next;
            clock_gettime(CLOCK_MONOTONIC, &next);
            while (!stop_.load()) {
                next.tv_nsec += periodNs;
                while (next.tv_nsec >= 1000000000) {
                    next.tv_nsec -= 1000000000;
                    ++next.tv_sec;
                }
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            }
        });
        while (tid_.load() == 0) std::this_thread::yield();
    }
    ~WakeFloor() {
        stop_.store(true);
        thread_.join();
    }
    double seconds() const {
        for (const ThreadCpu& t : threadsCpu(getpid()))
            if (t.tid == tid_.load()) return t.seconds;
        return 0;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<pid_t> tid_{0};
    std::thread thread_;
};

void idleCost(benchmark::State& state, int sources, const char* label) {
    const double seconds = benchSeconds("MIVORA_IDLE_SECONDS", 10);
    for (auto _ : state) {
        BenchDir dir;
        BenchEngine engine;
        std::string why;
        if (!engine.start(dir.path(), &why)) {
            state.SkipWithError(why.c_str());
            return;
        }
        if (sources > 0 && !engine.request(Json::object().set("cmd", "scene.set").set("sources", benchSources(sources, 1280, 720)))) {
            state.SkipWithError("no reply to scene.set");
            return;
        }
        // Settling: texts painted, shaders compiled, the pacer's margin learnt.
        std::this_thread::sleep_for(std::chrono::seconds(3));

        bool ns = false;
        double own0, kids0, own1, kids1;
        WakeFloor every5ms(5000000), every33ms(33333333);
        const double floor5a = every5ms.seconds(), floor33a = every33ms.seconds();
        processCpu(engine.pid(), own0, kids0);
        const auto before = threadsCpu(engine.pid(), &ns);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const auto after = threadsCpu(engine.pid());
        processCpu(engine.pid(), own1, kids1);
        const double floor5 = 100 * (every5ms.seconds() - floor5a) / seconds;
        const double floor33 = 100 * (every33ms.seconds() - floor33a) / seconds;
        engine.quit();

        const auto groups = byThreadGroup(threadsDelta(before, after));
        double total = 0;
        std::printf("\n%s: CPU per thread over %.0f s (%s), %% of one core\n", label, seconds,
                    ns ? "schedstat, ns" : "utime+stime, clock ticks");
        for (const auto& [name, cpu] : groups) {
            total += cpu;
            const double pct = 100 * cpu / seconds;
            // Threads left with the process's name are Mesa's and the text
            // painter's.
            const std::string shown = name == "mivora-engine" ? "unnamed" : name;
            if (pct >= 0.001) std::printf("  %-18s %7.3f %%\n", shown.c_str(), pct);
            std::string key;
            for (char c : shown) key += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
            state.counters[key + "_pct"] = pct;
        }
        const double process = 100 * (own1 - own0) / seconds;
        std::printf("  %-18s %7.3f %%   (process utime+stime: %.2f %%, clock-tick resolution)\n", "total",
                    100 * total / seconds, process);
        std::printf("  meanwhile a bare thread of this process that only sleeps: %.3f %% woken every 5 ms (the "
                    "mixer's rhythm), %.3f %% every 33.3 ms (30 fps)\n",
                    floor5, floor33);
        if (sources == 0)
            std::printf("  goal <= 0.5 %% of one core: %s\n", 100 * total / seconds <= 0.5 ? "met" : "NOT met");
        state.counters["floor_5ms_wake_pct"] = floor5;
        state.counters["floor_33ms_wake_pct"] = floor33;
        state.counters["total_pct"] = 100 * total / seconds;
        state.counters["process_pct"] = process;
    }
}

void BM_IdleEmptyScene(benchmark::State& state) { idleCost(state, 0, "empty scene, no output"); }
BENCHMARK(BM_IdleEmptyScene)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_IdleStaticScene6Sources(benchmark::State& state) {
    idleCost(state, 6, "static scene of 6 colour/text sources, no output");
}
BENCHMARK(BM_IdleStaticScene6Sources)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
