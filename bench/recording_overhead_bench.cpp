// What recording costs beyond the encoder itself: the real engine records a
// static 1280x720 scene at 30 fps with libx264 veryfast for a few seconds;
// its own CPU time (composition, read-back, queues, pipe writers) and its
// ffmpeg child's are compared with plain ffmpeg encoding the same number of
// the same NV12 pictures (and the same amount of sound) with the same
// arguments, fed from memory through pipes. The engine composes on the CPU
// here (llvmpipe), so its composition time, measured over as long a time
// without a recording, is reported apart.
#include "common/clock.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/process.h"
#include "outputs/encoder_args.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <dirent.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// utime+stime (own) and cutime+cstime (reaped children) of a process, in s.
void processCpu(pid_t pid, double& own, double& children) {
    own = children = 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return;
    char buf[2048];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    const char* p = std::strrchr(buf, ')');
    unsigned long long ut = 0, st = 0;
    long long cut = 0, cst = 0;
    if (p && std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %lld %lld", &ut, &st, &cut,
                         &cst) == 4) {
        const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
        own = (ut + st) / hz;
        children = (cut + cst) / hz;
    }
}

// CPU seconds of the process's threads whose name starts with the prefix.
double threadsCpu(pid_t pid, const char* prefix) {
    double sum = 0;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(base.c_str());
    if (!d) return 0;
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        FILE* f = std::fopen((base + "/" + e->d_name + "/stat").c_str(), "r");
        if (!f) continue;
        char buf[1024];
        size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = 0;
        const char* open = std::strchr(buf, '(');
        const char* close = std::strrchr(buf, ')');
        unsigned long long ut = 0, st = 0;
        if (!open || !close || std::strncmp(open + 1, prefix, std::strlen(prefix)) != 0) continue;
        if (std::sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) == 2)
            sum += (ut + st) / hz;
    }
    closedir(d);
    return sum;
}

// Lines from the engine until one matches (or time-out).
struct EngineSession {
    std::unique_ptr<ChildProcess> child;
    std::string pending;

    bool start(const std::vector<std::string>& env) {
        SpawnOptions o;
        o.in = Stdio::Pipe;
        o.out = Stdio::Pipe;
        o.err = Stdio::Null;
        o.env = env;
        child = ChildProcess::spawn({exeDir() + "/../engine/mivora-engine"}, o);
        return child != nullptr;
    }
    void send(const Json& j) {
        std::string line = j.dump() + "\n";
        writeAll(child->stdinFd(), line.data(), line.size());
    }
    std::optional<Json> waitFor(const std::string& text, int timeoutMs) {
        int64_t deadline = qpcNow() + static_cast<int64_t>(timeoutMs) * 10000;
        for (;;) {
            size_t lf;
            while ((lf = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, lf);
                pending.erase(0, lf + 1);
                if (line.find(text) != std::string::npos) return Json::parse(line);
            }
            int64_t left = deadline - qpcNow();
            if (left <= 0) return std::nullopt;
            pollfd p{child->stdoutFd(), POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left / 10000) + 1) <= 0) continue;
            char buf[65536];
            ssize_t got = read(child->stdoutFd(), buf, sizeof buf);
            if (got <= 0) return std::nullopt;
            pending.append(buf, static_cast<size_t>(got));
        }
    }
};

void BM_RecordingOverhead(benchmark::State& state) {
    const double seconds = 6;
    char dirTemplate[] = "/tmp/mivora-rec-bench-XXXXXX";
    const std::string dir = mkdtemp(dirTemplate);
    const std::string file = dir + "/engine.mp4";
    for (auto _ : state) {
        // The engine.
        EngineSession e;
        if (!e.start({"MIVORA_STUDIO_DATA=" + dir})) {
            state.SkipWithError("engine did not start");
            return;
        }
        e.waitFor("\"ev\":\"encoders\"", 60000);  // the start-up probe is done and reaped
        Json src = Json::object()
                       .set("id", "bg")
                       .set("type", "color")
                       .set("rect", Json::object().set("x", 0).set("y", 0).set("w", 1280).set("h", 720))
                       .set("config", Json::object().set("color", "#2060c0"));
        Json list = Json::array();
        list.push(src);
        e.send(Json::object().set("cmd", "scene.set").set("id", 1).set("sources", list));
        e.waitFor("\"cmd\":\"scene.set\"", 10000);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // The same time without recording: what composing alone costs.
        double idle0, idleKids0, idle1, idleKids1;
        processCpu(e.child->pid(), idle0, idleKids0);
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
        processCpu(e.child->pid(), idle1, idleKids1);
        double own0, kids0, own1, kids1;
        processCpu(e.child->pid(), own0, kids0);
        e.send(Json::object().set("cmd", "record.start").set("path", file));
        e.waitFor("\"state\":\"recording\"", 20000);
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
        // The output's own threads (pipe writers, progress reader, watcher)
        // exist only while it records.
        const double outputThreadsCpu = threadsCpu(e.child->pid(), "out-");
        e.send(Json::object().set("cmd", "record.stop"));
        auto end = e.waitFor("\"state\":\"stopped\"", 60000);
        processCpu(e.child->pid(), own1, kids1);
        e.send(Json::object().set("cmd", "quit"));
        e.child->closeStdin();
        e.child->wait(30000);
        if (!end) {
            state.SkipWithError("the recording did not end");
            return;
        }
        const int64_t frames = end->get("frames").asInt64(0);
        const double engineCpu = own1 - own0, ffmpegCpu = kids1 - kids0;

        // Plain ffmpeg on the same pictures: the engine's own first picture,
        // repeated, and silence of the same length, through two pipes.
        RunResult grab = runProcess({"ffmpeg", "-v", "error", "-i", file, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                                     "nv12", "-"},
                                    30000, true);
        const std::string& picture = grab.output;
        if (picture.size() != 1280u * 720u * 3 / 2) {
            state.SkipWithError("no picture in the recording");
            return;
        }
        const std::string audioFifo = dir + "/a";
        mkfifo(audioFifo.c_str(), 0600);
        std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "warning", "-nostats",
                                         "-probesize", "32", "-analyzeduration", "0", "-f", "rawvideo", "-pix_fmt",
                                         "nv12", "-video_size", "1280x720", "-framerate", "30", "-color_range", "tv",
                                         "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
                                         "-i", "pipe:0", "-probesize", "32", "-analyzeduration", "0", "-f", "f32le",
                                         "-ar", "48000", "-ac", "2", "-i", audioFifo, "-map", "0:v", "-map", "1:a"};
        for (auto& a : encoderArgs("libx264", 6000, 30, false)) argv.push_back(a);
        for (const char* a : {"-c:a", "aac", "-b:a", "160k", "-ar", "48000", "-f", "mp4", "-movflags", "+faststart",
                              "-y"})
            argv.push_back(a);
        argv.push_back(dir + "/plain.mp4");
        rusage before, after;
        getrusage(RUSAGE_CHILDREN, &before);
        SpawnOptions o;
        o.in = Stdio::Pipe;
        auto ff = ChildProcess::spawn(argv, o);
        std::thread audio([&] {
            int fd = open(audioFifo.c_str(), O_WRONLY);
            std::vector<float> silence(static_cast<size_t>(frames) * 1600 * 2, 0.0f);
            writeAll(fd, silence.data(), silence.size() * sizeof(float));
            close(fd);
        });
        for (int64_t i = 0; i < frames; ++i) writeAll(ff->stdinFd(), picture.data(), picture.size());
        ff->closeStdin();
        audio.join();
        ff->wait(-1);
        getrusage(RUSAGE_CHILDREN, &after);
        auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
        const double plainCpu =
            secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime);

        state.counters["frames"] = static_cast<double>(frames);
        state.counters["engine_cpu_s"] = engineCpu;
        state.counters["engine_ffmpeg_cpu_s"] = ffmpegCpu;
        state.counters["plain_ffmpeg_cpu_s"] = plainCpu;
        state.counters["ratio"] = (engineCpu + ffmpegCpu) / plainCpu;
        state.counters["engine_ms_per_frame"] = engineCpu * 1000 / static_cast<double>(frames);
        // Recording's own share of the engine: its CPU while recording less
        // its CPU over as long a time of composing alone.
        const double composeCpu = (idle1 - idle0) * static_cast<double>(frames) / (seconds * 30);
        state.counters["engine_compose_only_cpu_s"] = composeCpu;
        state.counters["recording_ms_per_frame"] = (engineCpu - composeCpu) * 1000 / static_cast<double>(frames);
        state.counters["output_threads_ms_per_frame"] = outputThreadsCpu * 1000 / static_cast<double>(frames);
        state.counters["ffmpeg_child_vs_plain"] = ffmpegCpu / plainCpu;
        state.counters["ratio_without_composing"] = (engineCpu - composeCpu + ffmpegCpu) / plainCpu;
        unlink(audioFifo.c_str());
    }
    std::string cleanup = dir;
    for (const char* f : {"/engine.mp4", "/plain.mp4"}) unlink((cleanup + f).c_str());
    rmdir(dir.c_str());
}
BENCHMARK(BM_RecordingOverhead)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
