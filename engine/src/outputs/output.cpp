#include "outputs/output.h"

#include "libs/common/clock.h"
#include "libs/common/log.h"
#include "libs/common/paths.h"
#include "outputs/encoder_command.h"
#include "outputs/encoder_fifo.h"
#include "outputs/encoder_probe.h"
#include "outputs/fifo_guard.h"
#include "outputs/nvenc_api.h"
#include "outputs/output_internal.h"

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr const char* kFifoError = "تعذر إنشاء قنوات الترميز";
constexpr const char* kSpawnError = "تعذر تشغيل ffmpeg. تأكد من وجود ffmpeg.exe بجانب التطبيق.";
constexpr const char* kThreadError = "تعذر بدء الترميز: لا تتوفر موارد كافية في النظام.";

bool nativeWanted(const OutputSettings& settings) {
    if (settings.encoder != "h264_nvenc") return false;
    const char* env = std::getenv("MIVORA_NVENC");
    if (env && std::string_view(env) == "ffmpeg") return false;
    return !settings.nvencInFfmpeg;
}

}  // namespace

Output::Impl::Impl(Output& owner, std::string outputName, EventSink& eventSink, AudioSinkHost& soundHost,
                   OutputTimings outputTimings)
    : self(owner),
      events(eventSink),
      sound(soundHost),
      name(std::move(outputName)),
      isStream(name == "stream"),
      timings(outputTimings) {}

int Output::Impl::limitSecs() const {
    if (!isStream) return 2;
    return self.live.load() ? streamQueueSecs() : 3;
}

std::string Output::Impl::masked(const std::string& text) const { return maskSecrets(text, secrets); }

Output::Output(std::string name, EventSink& events, AudioSinkHost& sound, OutputTimings timings)
    : name_(name), impl_(std::make_unique<Impl>(*this, std::move(name), events, sound, timings)) {}

Result<> Output::start(const OutputSettings& settings, const OutputFormat& format) {
    Impl& d = *impl_;
    const int width = format.width, height = format.height;
    d.width = width;
    d.height = height;
    d.fps = format.fps > 0 ? format.fps : 30;
    d.encoder = settings.encoder;
    const int kbps = settings.kbps;
    d.targetKbps = kbps;
    d.appliedKbps.store(kbps);
    d.secrets = settings.secrets;

    // Without a usable NVIDIA driver every picture goes through ffmpeg, where
    // "h264_nvenc" still runs if ffmpeg finds the driver itself.
    if (nativeWanted(settings)) {
        d.nvenc = std::make_unique<NvencEncoder>();
        Result<> opened =
            d.nvenc->open(static_cast<uint32_t>(width), static_cast<uint32_t>(height), d.fps, kbps, d.isStream);
        if (!opened) {
            std::string reason = opened.failure().reason;
            if (reason.empty()) reason = "open failed";
            logLine("output %s: native NVENC unavailable, encoding with ffmpeg: %s", d.name.c_str(), reason.c_str());
            d.nvenc.reset();
        }
    }
    native = d.nvenc != nullptr;
    d.requestedKbps.store(kbps);
    d.adapter = BitrateAdapter(kbps);

    d.videoPath = fifoPath(d.name, "v");
    d.audioPath = fifoPath(d.name, "a");

    const EncoderCommand command = buildEncoderCommand(settings, {.width = width,
                                                                  .height = height,
                                                                  .fps = d.fps,
                                                                  .videoPipe = d.videoPath,
                                                                  .audioPipe = d.audioPath,
                                                                  .nativeTs = native});
    d.target = command.target;

    // The recordings folder is made on the first recording into it.
    if (!d.isStream) {
        std::string folder = d.target.substr(0, d.target.rfind('/'));
        if (!folder.empty() && folder == videosDir()) makeDirs(folder);
    }

    if (!createFifo(d.videoPath) || !createFifo(d.audioPath)) {
        logLine("output %s: cannot create the encoder FIFOs in %s: %s", d.name.c_str(),
                d.videoPath.empty() ? "(no private runtime folder)" : d.videoPath.c_str(), std::strerror(errno));
        return Failure{"cannot create the encoder FIFOs", kFifoError};
    }

    logLine("ffmpeg %s:%s", d.name.c_str(), commandLogText(command.args, d.secrets).c_str());

    // A recording's ffmpeg outlives the engine: its guard must be there
    // before it is.
    if (!d.isStream) {
        d.guardLine.store(startFifoGuard(d.videoPath, d.audioPath, d.timings.connectMs));
        if (d.guardLine.load() < 0)
            logLine("output %s: no guard for the encoder FIFOs: %s", d.name.c_str(), std::strerror(errno));
    }

    std::vector<std::string> argv;
    argv.reserve(command.args.size() + 1);
    argv.push_back(findFfmpeg());
    argv.insert(argv.end(), command.args.begin(), command.args.end());
    SpawnOptions options;
    options.out = Stdio::Pipe;
    options.errToOut = true;
    // Should the engine die, a recording's ffmpeg sees both inputs end and
    // finishes the file (index included) on its own; any signal would cut it
    // off (the death signal comes again for every engine thread that ends,
    // and ffmpeg abandons its output at the second). A stream has nothing to
    // keep and goes at once.
    options.deathSignal = d.isStream ? SIGKILL : 0;
    std::string why;
    d.process = ChildProcess::spawn(argv, options, &why);
    if (!d.process) {
        logLine("output %s: ffmpeg did not start: %s", d.name.c_str(), d.masked(why).c_str());
        return Failure{"ffmpeg did not start", kSpawnError};
    }
    d.pidfd = static_cast<int>(syscall(SYS_pidfd_open, d.process->pid(), 0));
    armFifoGuard(d.guardLine.load(), d.process->pid());

    d.queues = std::make_unique<OutputQueues>(d.fps, d.isStream ? std::max(3, streamQueueSecs()) : 2);
    d.startTime = monotonicTicks();
    lifecycle.start();
    // The first state event goes out before any thread can report the end.
    if (d.isStream)
        d.report({.state = OutputEvent::Connecting});
    else
        d.report({.state = OutputEvent::Starting, .path = Json(settings.path)});
    d.sound.addSink(this);

    try {
        d.progressThread = std::thread([&d] { d.readProgress(); });
        if (d.nvenc) {
            d.pumpThread = std::thread([&d] { d.pumpEncoded(); });
            d.encodeThread = std::thread([&d] { d.encodeLoop(); });
        }
        d.videoThread = std::thread([&d] { d.writeVideo(); });
        d.audioThread = std::thread([&d] { d.writeAudio(); });
        d.watchThread = std::thread([&d] { d.watchProcess(); });
    } catch (const std::system_error& e) {
        logLine("output %s: cannot start its threads: %s", d.name.c_str(), e.what());
        d.sound.removeSink(this);
        lifecycle.abort();
        d.wakeThreads();
        d.process->kill();
        for (std::thread* t : {&d.progressThread, &d.encodeThread, &d.pumpThread, &d.videoThread, &d.audioThread})
            if (t->joinable()) t->join();
        lifecycle.end(false);
        return Failure{"cannot start the output's threads", kThreadError};
    }
    return {};
}

void Output::stop() {
    Impl& d = *impl_;
    if (!lifecycle.acceptsInput()) return;
    // The queues are closed before the writers may see the stop, so they
    // drain exactly the sound that belongs to the pictures.
    if (d.queues) d.queues->finish();
    // Lost only to an ffmpeg that ended meanwhile: its end is reported.
    if (!lifecycle.askStop()) return;
    d.wakeEncoder();
    d.report({.state = OutputEvent::Stopping});
    if (d.queues) d.queues->wakeAll();
}

Output::~Output() {
    Impl& d = *impl_;
    // A stop without its event (nothing runs any more to report it to).
    if (d.queues) d.queues->finish();
    lifecycle.askStop();
    d.wakeThreads();
    // The watcher sees the stop: it waits while ffmpeg finishes and kills
    // it once it has done nothing at all for the stop time.
    if (d.watchThread.joinable()) d.watchThread.join();
    lifecycle.abort();
    d.wakeThreads();
    for (std::thread* t : {&d.encodeThread, &d.pumpThread, &d.videoThread, &d.audioThread, &d.progressThread})
        if (t->joinable()) t->join();
    // ffmpeg has ended (or never ran): a resumption still due has nothing
    // left to resume.
    if (d.freezeLoop) d.freezeLoop->quitAndJoin(std::chrono::seconds(1));
    if (d.nvenc) d.nvenc->close();
    d.sound.removeSink(this);
    releaseFifoGuard(d.guardLine.exchange(-1));  // ffmpeg has ended, or never started
    for (const std::string& p : {d.videoPath, d.audioPath})
        if (!p.empty()) unlink(p.c_str());
    if (d.pidfd >= 0) close(d.pidfd);
}

void Output::pushFrame(const Nv12Frame& frame) {
    Impl& d = *impl_;
    if (!lifecycle.acceptsInput() || !frame) return;
    d.queues->pushFrame(frame, d.fps * d.limitSecs());
}

void Output::pushNative(const Nv12Frame& frame, int repeats) {
    Impl& d = *impl_;
    if (!lifecycle.acceptsInput() || !d.nvenc || !frame || repeats < 1) return;
    const int64_t waiting = static_cast<int64_t>(d.queues->videoLength());
    int64_t accepted = 0;
    {
        std::lock_guard<std::mutex> lock(d.pictureMutex);
        // Pictures in the queue, in the encoder and encoded but not written
        // all count against the output's limit.
        const int64_t room = static_cast<int64_t>(d.limitSecs()) * d.fps - std::max(0, d.nvenc->queued()) -
                             d.pendingFrames - waiting;
        accepted = repeats < room ? repeats : std::max<int64_t>(0, room);
        if (d.pictures.size() >= Impl::kMaxPictures) accepted = 0;
        if (accepted > 0) {
            d.pictures.push_back({frame, static_cast<int>(accepted)});
            d.pendingFrames += accepted;
            d.pictureCv.notify_all();
        }
    }
    d.queues->notePictures(repeats, accepted);
}

void Output::onAudio(const float* interleaved, int frames, int64_t blockStart) {
    Impl& d = *impl_;
    if (!lifecycle.acceptsInput()) return;
    d.queues->pushAudio(interleaved, frames, blockStart, startSample.load());
}

void Output::adaptBitrate() {
    // Only the native encoder changes its bitrate while running; a stream
    // encoded inside ffmpeg keeps the bitrate it was started with.
    Impl& d = *impl_;
    if (!d.isStream || !d.nvenc || !live.load() || d.targetKbps <= 0) return;
    int64_t backlog = std::max(0, d.nvenc->queued()) + static_cast<int64_t>(d.queues->videoLength());
    {
        std::lock_guard<std::mutex> lock(d.pictureMutex);
        backlog += d.pendingFrames;
    }
    d.requestedKbps.store(d.adapter.check(backlog, d.queues->skipped.load(), d.fps));
}

Json Output::stats() {
    Impl& d = *impl_;
    OutputQueues* q = d.queues.get();
    Json s = Json::object();
    s.set("state", statsNumber(lifecycle.state()))
        .set("startSample", startSample.load())
        .set("encoder", d.encoder)
        .set("native", native)
        .set("frames", q ? q->frames.load() : 0)
        .set("skipped", q ? q->skipped.load() : 0)
        .set("kbps", d.appliedKbps.load())
        .set("targetKbps", d.targetKbps)
        .set("audioDroppedSamples", q ? q->audioDroppedSamples.load() : 0)
        .set("audioPaddedSamples", q ? q->audioPaddedSamples.load() : 0)
        .set("pipeBytes", d.pipeBytes.load())
        .set("seconds", d.startTime ? ticksToMs(monotonicTicks() - d.startTime) / 1000.0 : 0.0)
        .set("queue", q ? static_cast<int64_t>(q->videoLength()) : 0);
    std::lock_guard<std::mutex> lock(d.progressMutex);
    for (const char* key : {"fps", "bitrate", "total_size", "speed", "dup_frames", "drop_frames", "out_time_us", "progress"}) {
        auto it = d.progress.find(key);
        if (it != d.progress.end()) s.set(std::string("ff_") + key, it->second);
    }
    return s;
}
