// Throughput of the transport-stream packager on real H.264 access units:
// 1280x720 pictures from libx264 at a streaming bitrate (range 0, kbit/s),
// packed one after the other into a reused vector, as the native encoder's
// collecting thread does. Bytes counted are access-unit bytes.
#include "outputs/ts_packager.h"

#include "libs/common/process.h"
#include "support/h264_access_units.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Encodes 120 pictures with ffmpeg and reads them back; empty on failure.
std::string encodeStream(int kbps) {
    char dir[] = "/tmp/mivora-ts-bench-XXXXXX";
    if (!mkdtemp(dir)) return {};
    const std::string path = std::string(dir) + "/in.h264";
    const std::string rate = std::to_string(kbps) + "k";
    RunResult r = runProcess({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                              "testsrc2=size=1280x720:rate=30", "-frames:v", "120", "-c:v", "libx264", "-preset",
                              "veryfast", "-b:v", rate, "-maxrate", rate, "-bufsize", rate, "-bf", "2", "-g", "60",
                              "-x264-params", "aud=1", "-f", "h264", path},
                             120000, true);
    std::string bytes;
    if (r.exitCode == 0) {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    unlink(path.c_str());
    rmdir(dir);
    return bytes;
}

void BM_TsPackAccessUnits(benchmark::State& state) {
    const std::string stream = encodeStream(static_cast<int>(state.range(0)));
    const std::vector<H264AccessUnit> units = splitAccessUnits(stream);
    if (units.empty()) {
        state.SkipWithError("no access units (ffmpeg with libx264 missing?)");
        return;
    }
    const auto* base = reinterpret_cast<const uint8_t*>(stream.data());
    TsCounters counters;
    std::vector<uint8_t> out;
    int64_t pts = 90000;
    size_t bytes = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < units.size(); ++i) {
            out.clear();
            writePes(counters, out, base + units[i].offset, units[i].size, pts, pts - 6000, i % 60 == 0);
            benchmark::DoNotOptimize(out.data());
            pts += 3000;
            bytes += units[i].size;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["pictures/s"] = benchmark::Counter(static_cast<double>(state.iterations() * units.size()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TsPackAccessUnits)->Arg(6000)->Arg(20000);

}  // namespace
