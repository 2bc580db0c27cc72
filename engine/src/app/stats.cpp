/*
 * Builds the periodic health report from the render loop's counters and the process's own CPU and
 * memory figures. emit() takes over the frame times, sorts them for the percentiles, and measures
 * CPU time against the previous report. It sends the event before the degrade rule judges the lag,
 * and zeroes the per-second counters last, because both steps still read them.
 */
#include "app/stats.h"

#include "libs/protocol/engine_events.h"

#include "libs/common/clock.h"
#include "compositor/canvas_config.h"
#include "compositor/gpu_device.h"
#include "core/events.h"

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

double percentile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    const size_t n = sorted.size();
    // Adding 0.5 before truncating rounds to the nearest rank: with 60 entries, q 0.95 gives 59 *
    // 0.95 + 0.5 = 56.55, so index 56.
    double rank = std::trunc(static_cast<double>(n - 1) * q + 0.5);
    size_t i = rank > 0 ? static_cast<size_t>(rank) : 0;
    return sorted[std::min(i, n - 1)];
}

int64_t processCpuTime() {
    rusage ru{};
    if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
    auto units = [](const timeval& tv) { return static_cast<int64_t>(tv.tv_sec) * 10000000 + tv.tv_usec * 10; };
    return units(ru.ru_utime) + units(ru.ru_stime);
}

double processMemoryMB() {
    // Kept open: procfs regenerates the text on every read from offset 0,
    // so the once-a-second read opens nothing.
    static const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[128];
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    buf[n] = '\0';
    unsigned long long size = 0, resident = 0;
    // statm counts pages, not bytes, so the resident figure is multiplied by the page size below.
    if (sscanf(buf, "%llu %llu", &size, &resident) != 2) return 0;
    static const long page = sysconf(_SC_PAGESIZE);
    return static_cast<double>(resident) * static_cast<double>(page > 0 ? page : 4096) / 1048576.0;
}

bool DegradeRule::report(int64_t laggedLastSec, std::atomic<int>& previewFps) {
    // A report without enough lag, or a preview already at 10 or below, clears the strikes: skips
    // of 2, 3, 0, 2 leave one strike.
    if (laggedLastSec < 2 || previewFps.load() <= 10) {
        strikes_ = 0;
        return false;
    }
    if (++strikes_ < 3) return false;
    previewFps.exchange(10);
    degraded_ = true;
    strikes_ = 0;
    return true;
}

StatsReport::StatsReport() { sorted_.reserve(512); }

void StatsReport::emit(EventSink& events, int64_t now, RenderLoopCounters& c, CanvasConfig& canvas, Json outputs,
                       Json audio, Json alerts, Json vcam, Json vaudio) {
    std::vector<double>& times = sorted_;
    times.clear();
    // The loop gets the emptied buffer back with its capacity, which matters because it stops
    // recording frame times once size reaches capacity.
    times.swap(c.frameTimes);
    std::sort(times.begin(), times.end());

    const double elapsedMs = ticksToMs(now - last_);
    const int64_t cpuNow = processCpuTime();
    const long processors = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
    double cpu = 0;
    // The first report has no earlier CPU reading to subtract. Afterwards 500 ms of CPU time over
    // 1000 ms on 4 processors gives 12.5 percent.
    if (lastCpu_ != 0 && elapsedMs > 0)
        cpu = static_cast<double>(cpuNow - lastCpu_) / 10000.0 / elapsedMs * 100.0 / static_cast<double>(processors);
    lastCpu_ = cpuNow;
    last_ = now;

    events.emit(Json::object()
             .set("ev", engine_events::kStats)
             .set("fps", c.ticksSinceStats)
             .set("canvas", Json::object()
                                .set("w", canvas.width)
                                .set("h", canvas.height)
                                .set("outW", canvas.outWidth)
                                .set("outH", canvas.outHeight)
                                .set("fps", canvas.fps.load()))
             .set("frameMs", Json::object()
                                 .set("p50", percentile(times, 0.5))
                                 .set("p95", percentile(times, 0.95))
                                 .set("max", times.empty() ? 0.0 : times.back()))
             .set("lagged", c.laggedTotal)
             .set("laggedLastSec", c.laggedLastSec)
             .set("previewFps", c.previewPresents)
             .set("previewTarget", canvas.previewFps.load())
             .set("cpu", cpu)
             .set("memMB", processMemoryMB())
             .set("gpu", adapterName())
             .set("outputs", std::move(outputs))
             .set("audio", std::move(audio))
             .set("alerts", std::move(alerts))
             .set("vcam", std::move(vcam))
             .set("vaudio", std::move(vaudio))
             .set("autoDegraded", degradeRule_.degraded()));

    // Runs after the event above, so the report that triggers the lowering still shows the earlier
    // preview target.
    if (degradeRule_.report(c.laggedLastSec, canvas.previewFps))
        events.emit(Json::object()
                 .set("ev", engine_events::kAutoDegrade)
                 .set("previewFps", 10)
                 .set("reason", "تأخر الرسم؛ خُفّض معدل المعاينة لحماية التسجيل والبث"));

    c.previewPresents = 0;
    c.laggedLastSec = 0;
    c.ticksSinceStats = 0;
    times.clear();
}
