// Throughput of the video pipe writer: 1280x720 NV12 pictures written with
// writeFifo into a FIFO (1 MiB buffer, as the outputs use it) that a reader
// thread drains, the way ffmpeg does.
#include "outputs/encoder_fifo.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

void BM_FifoNv12Frames(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    // NV12 takes 12 bits a pixel: 1280x720 gives 1382400 bytes, more than the 1 MiB pipe buffer,
    // so a write can finish only once the reader has taken part of the picture.
    const std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 3 / 2, 0x80);
    char dir[] = "/tmp/mivora-fifo-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("mkdtemp");
        return;
    }
    const std::string path = std::string(dir) + "/v";
    mkfifo(path.c_str(), 0600);
    std::atomic<bool> abort{false};
    std::atomic<long long> drained{0};
    // Opening a FIFO for reading blocks until a writer opens it, so this needs a thread of its
    // own.
    std::thread reader([&] {
        int fd = open(path.c_str(), O_RDONLY);
        std::vector<char> buf(1 << 20);
        for (;;) {
            ssize_t n = read(fd, buf.data(), buf.size());
            // 0 means that the write end was closed and the pipe is empty.
            if (n <= 0) break;
            drained += n;
        }
        close(fd);
    });
    int fd = connectFifo(path, abort);
    for (auto _ : state) {
        if (writeFifo(fd, frame.data(), frame.size(), abort) != FifoWrite::Done) {
            state.SkipWithError("write failed");
            break;
        }
    }
    // Must come before the join: the reader ends only at end of file, which needs this descriptor
    // closed.
    close(fd);
    reader.join();
    unlink(path.c_str());
    // rmdir removes only an empty directory, hence the unlink first.
    rmdir(dir);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Rates use wall time, since time blocked on a full pipe costs no CPU.
BENCHMARK(BM_FifoNv12Frames)->Args({1280, 720})->Args({1920, 1080})->UseRealTime();

}  // namespace
