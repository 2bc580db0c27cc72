// The capture thread of a channel on the PulseAudio client library:
// microphones are sources, an output is its sink's monitor, one program is
// its sink input seen through a monitor stream, and a browser profile is the
// monitor of its own null sink. Every failure is retried until stop.
#include "audio/audio_devices.h"
#include "audio/channel_capture.h"
#include "audio/pulse_client.h"
#include "libs/common/clock.h"
#include "libs/common/log.h"
#include "libs/common/text.h"
#include "libs/seams/page_services.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <list>
#include <map>
#include <pthread.h>
#include <set>
#include <strings.h>
#include <thread>
#include <unistd.h>

namespace {

const char* const kMicMissing = "الميكروفون غير متصل";
const char* const kOutputMissing = "جهاز إخراج الصوت غير متصل";
const char* const kBrowserMissing = "المتصفح يبدأ، وسيُلتقط صوت الصفحة تلقائيًا.";
const char* const kAppMissing = "التطبيق غير مفتوح. سيبدأ التقاط صوته تلقائيًا عند فتحه.";
const char* const kBrowserGone = "توقف المتصفح، وسيعود صوت الصفحة مع عودتها.";
const char* const kAppGone = "أُغلق التطبيق. سيعود التقاط صوته عند فتحه.";
const char* const kAccessDenied = "رفض ويندوز الوصول للميكروفون. فعّل إذن الميكروفون من إعدادات الخصوصية.";
const char* const kOutputLost = "انقطع جهاز إخراج الصوت، جارٍ إعادة المحاولة";
const char* const kAppLost = "توقف صوت التطبيق، جارٍ إعادة المحاولة";
const char* const kMicLost = "انقطع الميكروفون، جارٍ إعادة المحاولة";

constexpr int kShortWait = 20;  // slices of 100 ms: a missing device or program
constexpr int kLongWait = 30;   // a start failure

// Sleeps up to `slices` x 100 ms, ending early when the capture is stopped.
void pause(ChannelCapture& cap, int slices) {
    for (int i = 0; i < slices && !cap.stop.load(); ++i) usleep(100 * 1000);
}

bool processAlive(long pid) { return pid > 0 && (kill(pid_t(pid), 0) == 0 || errno == EPERM); }

std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether a process runs the named program: the file name of its program
// file, or of the command it was started as (a program started through a
// link, as paplay is, goes by the link's name).
bool processIs(long pid, const std::string& exe) {
    char path[64], buf[4096];
    snprintf(path, sizeof path, "/proc/%ld/exe", pid);
    ssize_t n = readlink(path, buf, sizeof buf - 1);
    if (n > 0) {
        buf[n] = 0;
        std::string name = baseName(buf);
        const char* deleted = " (deleted)";
        if (name.size() > strlen(deleted) && name.compare(name.size() - strlen(deleted), std::string::npos, deleted) == 0)
            name.resize(name.size() - strlen(deleted));
        if (strcasecmp(name.c_str(), exe.c_str()) == 0) return true;
    }
    snprintf(path, sizeof path, "/proc/%ld/cmdline", pid);
    FILE* f = fopen(path, "re");
    if (!f) return false;
    size_t got = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[got] = 0;  // argv[0] ends at its own NUL
    return got > 0 && strcasecmp(baseName(buf).c_str(), exe.c_str()) == 0;
}

// Every process id with its parent, from /proc.
std::map<long, long> processParents() {
    std::map<long, long> parents;
    DIR* d = opendir("/proc");
    if (!d) return parents;
    while (dirent* e = readdir(d)) {
        char* end;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end || pid <= 0) continue;
        char path[64], buf[512];
        snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        FILE* f = fopen(path, "re");
        if (!f) continue;
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = 0;
        // "pid (comm) state ppid": comm may hold spaces and parentheses.
        const char* close = strrchr(buf, ')');
        long ppid = -1;
        if (close && sscanf(close + 1, " %*c %ld", &ppid) == 1) parents[pid] = ppid;
    }
    closedir(d);
    return parents;
}

// The first process whose executable name equals exe, ignoring case.
long findProcess(const std::string& exe) {
    if (exe.empty()) return -1;
    for (const auto& [pid, parent] : processParents()) {
        (void)parent;
        if (pid == getpid()) continue;
        if (processIs(pid, exe)) return pid;
    }
    return -1;
}

// The process and all its descendants.
std::set<long> processTree(long root) {
    std::map<long, long> parents = processParents();
    std::set<long> tree{root};
    bool grew = true;
    while (grew) {
        grew = false;
        for (const auto& [pid, ppid] : parents)
            if (!tree.count(pid) && tree.count(ppid)) grew = tree.insert(pid).second || grew;
    }
    return tree;
}

// Where a record stream's sound goes: the capture's own ring, or one input's
// ring of the system mix. lastData is the engine time of the last packet.
struct ReadTarget {
    ChannelCapture* cap;
    AudioRing* ring;
    int64_t lastData = 0;
    std::vector<float> scratch;  // a packet with samples to mend
};

// Read callback: capture thread (inside the loop's dispatch).
void onRead(pa_stream* s, size_t, void* user) {
    auto* target = static_cast<ReadTarget*>(user);
    ChannelCapture* cap = target->cap;
    while (pa_stream_readable_size(s) > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
        const uint64_t frames = bytes / 8;
        if (!data) {
            // A hole: sound the server lost. It is heard as silence and, past
            // the very first packet, counted as a glitch.
            if (cap->packets.load() > 0) cap->glitches.fetch_add(1);
            target->ring->push(nullptr, frames, true);
        } else {
            // Another program's sound: checked before it reaches the mixer.
            target->ring->push(saneSamples(static_cast<const float*>(data), frames, target->scratch), frames);
        }
        pa_stream_drop(s);
        cap->packets.fetch_add(1);
        target->lastData = monotonicTicks();
    }
}

class Stream {
public:
    ~Stream() { close(); }
    pa_stream* get() const { return s_; }
    Result<> open(PulseClient& client, ChannelCapture& cap, const std::string& source, uint32_t sinkInput,
                  bool dontMove) {
        return open(client, cap, &cap.ring, source, sinkInput, dontMove);
    }
    Result<> open(PulseClient& client, ChannelCapture& cap, AudioRing* ring, const std::string& source,
                  uint32_t sinkInput, bool dontMove) {
        target_ = ReadTarget{&cap, ring, 0, {}};
        pa_channel_map map;
        pa_channel_map_init_stereo(&map);
        s_ = pa_stream_new(client.context(), "Mivora Studio capture", engineSampleFormat(), &map);
        if (!s_) return Failure{client.errorText(), ""};
        if (sinkInput != PA_INVALID_INDEX && pa_stream_set_monitor_stream(s_, sinkInput) < 0)
            return Failure{client.errorText(), ""};
        pa_stream_set_read_callback(s_, onRead, &target_);
        pa_buffer_attr attr = recordBufferAttr();
        auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | (dontMove ? PA_STREAM_DONT_MOVE : 0));
        if (pa_stream_connect_record(s_, source.c_str(), &attr, flags) < 0) return Failure{client.errorText(), ""};
        return client.waitReady(s_, 5000, &cap.stop);
    }
    bool good() const { return s_ && PA_STREAM_IS_GOOD(pa_stream_get_state(s_)); }
    int64_t lastData() const { return target_.lastData; }
    void close() {
        if (!s_) return;
        pa_stream_set_read_callback(s_, nullptr, nullptr);
        if (pa_stream_get_state(s_) == PA_STREAM_READY || pa_stream_get_state(s_) == PA_STREAM_CREATING)
            pa_stream_disconnect(s_);
        pa_stream_unref(s_);
        s_ = nullptr;
    }

private:
    pa_stream* s_ = nullptr;
    ReadTarget target_{nullptr, nullptr, 0, {}};
};

// One program's stream on the default sink, seen through its own monitor
// stream, with the ring its sound waits in until it is mixed.
struct InputCapture {
    uint32_t input = PA_INVALID_INDEX;
    AudioRing ring{9600};
    Stream stream;
};

class CaptureRun {
public:
    CaptureRun(ChannelCapture& cap, bool& systemMode) : cap_(cap), systemMode_(systemMode) {}

    // One attempt: connect, find the source, read until it ends. Returns the
    // pause before the next attempt, in slices of 100 ms.
    int run() {
        if (Result<> connected = client_.connect(5000, &cap_.stop); !connected) {
            if (cap_.stop.load()) return 0;
            return startFailure(connected.failure().reason, client_.errorCode());
        }
        if (systemMode_) {
            Result<int> mixed = runSystemMix();
            if (mixed) return *mixed;
            logLine("audio %s: system sound without this engine unavailable (%s), using device loopback",
                    cap_.id.c_str(), mixed.failure().reason.c_str());
            systemMode_ = false;
            inputs_.clear();
        }
        if (!resolve()) return kShortWait;
        if (Result<> opened = openStream(); !opened)
            return cap_.stop.load() ? 0 : startFailure(opened.failure().reason, client_.errorCode());
        started();
        return read();
    }

private:
    bool isApp() const { return cap_.kind == "app"; }
    bool isBrowser() const { return cap_.kind == "browser"; }
    bool isOutput() const { return cap_.kind == "output"; }

    void setState(CaptureState state, const std::string& message) {
        cap_.setMessage(message);
        cap_.state.store(state);
    }

    bool missing(const char* message) {
        setState(kCaptureMissing, message);
        return false;
    }

    // The user is shown the Arabic text with the failure's code; the sound
    // server's own (English) reason goes to the log only.
    int startFailure(const std::string& reason, int code) {
        if (code == PA_OK) code = PA_ERR_UNKNOWN;  // a time-out or a loop failure
        const std::string hex = errorHex(static_cast<uint32_t>(code));
        std::string message;
        if (code == PA_ERR_ACCESS)
            message = kAccessDenied;
        else if (isApp() || isBrowser())
            message = "تعذر التقاط صوت التطبيق (" + hex + "). يحتاج ويندوز 10 إصدار 2004 أو أحدث.";
        else
            message = "تعذر تشغيل جهاز الصوت " + hex;
        setState(kCaptureLost, message);
        const std::string detail = reason + " (" + hex + ")";
        logLine("audio %s init failed %s", cap_.id.c_str(), detail.c_str());
        return kLongWait;
    }

    // Finds what to record; false (with the missing state set) when absent.
    bool resolve() {
        PulseClient::ServerInfo info;
        client_.serverInfo(&info);
        if (cap_.kind == "input") {
            std::vector<PulseClient::Device> sources;
            client_.sources(&sources);
            const std::string& want = cap_.device.empty() ? info.defaultSource : cap_.device;
            for (const auto& s : sources) {
                // The default source may be a sink's monitor when no microphone
                // exists: that is not a microphone.
                if (s.name == want && (!cap_.device.empty() || s.monitorOfSink == PA_INVALID_INDEX)) {
                    source_ = s.name;
                    return true;
                }
            }
            return missing(kMicMissing);
        }
        if (isApp()) return findProgram();
        std::string sink = isBrowser() ? browserSinkName(cap_.exe)
                                       : (cap_.device.empty() ? info.defaultSink : cap_.device);
        std::vector<PulseClient::Device> sinks;
        client_.sinks(&sinks);
        for (const auto& s : sinks) {
            if (s.name == sink && !s.monitorSource.empty()) {
                source_ = s.monitorSource;
                return true;
            }
        }
        return missing(isBrowser() ? kBrowserMissing : kOutputMissing);
    }

    bool findProgram() {
        pid_ = findProcess(cap_.exe);
        if (pid_ < 0) return missing(kAppMissing);
        findSinkInput();
        return true;
    }

    // The first sink input of the program's process tree; none while it
    // plays nothing.
    void findSinkInput() {
        sinkInput_ = PA_INVALID_INDEX;
        std::vector<PulseClient::SinkInput> inputs;
        if (!client_.sinkInputs(&inputs)) return;
        std::set<long> tree = processTree(pid_);
        for (const auto& in : inputs) {
            if (in.pid < 0 || !tree.count(in.pid)) continue;
            std::vector<PulseClient::Device> sinks;
            client_.sinks(&sinks);
            for (const auto& s : sinks) {
                if (s.index == in.sink) {
                    source_ = s.monitorSource;
                    sinkInput_ = in.index;
                    return;
                }
            }
        }
    }

    Result<> openStream() {
        if (isApp() && sinkInput_ == PA_INVALID_INDEX) return {};  // silent until it plays
        // A chosen device is never swapped for another one behind the user's
        // back: when it goes, the stream ends and is retried.
        bool dontMove = isApp() || isBrowser() || !cap_.device.empty();
        return stream_.open(client_, cap_, source_, sinkInput_, dontMove);
    }

    void started() {
        setState(kCaptureOk, "");
        cap_.ring.reset();
        logLine("audio %s (%s%s) started", cap_.id.c_str(), cap_.kind.c_str(),
                systemMode_ ? ", without Mivora Studio's own sound" : "");
    }

    // ------------------------------------------------ everything but the engine
    //
    // Every stream playing on the default sink, except those of this engine's
    // process tree, each recorded through its own monitor stream, mixed here.
    // Returns the pause before the next attempt, or a failure when the server
    // cannot do this and the plain sink monitor must stand in.
    Result<int> runSystemMix() {
        PulseClient::ServerInfo info;
        if (!client_.serverInfo(&info)) return Failure{client_.errorText(), ""};
        std::vector<PulseClient::Device> sinks;
        client_.sinks(&sinks);
        const PulseClient::Device* sink = nullptr;
        for (const auto& d : sinks)
            if (d.name == info.defaultSink) sink = &d;
        if (!sink || sink->monitorSource.empty()) {
            missing(kOutputMissing);
            return kShortWait;
        }
        sinkName_ = sink->name;
        sinkIndex_ = sink->index;
        source_ = sink->monitorSource;
        pa_context_set_subscribe_callback(
            client_.context(),
            [](pa_context*, pa_subscription_event_type_t, uint32_t, void* dirty) { *static_cast<bool*>(dirty) = true; },
            &dirty_);
        auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SERVER);
        if (!client_.wait(pa_context_subscribe(client_.context(), mask, nullptr, nullptr), 5000))
            return Failure{"no stream events: " + client_.errorText(), ""};
        dirty_ = true;
        started();
        mix_.assign(2 * 9600, 0.0f);
        part_.assign(2 * 9600, 0.0f);
        while (!cap_.stop.load()) {
            if (dirty_) {
                dirty_ = false;
                if (Result<> refreshed = refreshInputs(); !refreshed) return refreshed.failure();
                if (sinkName_.empty()) return 0;  // the default sink changed: follow it at once
            }
            if (!client_.iterate(10)) return lost("sound server loop failed");
            if (!client_.good()) return lost(client_.errorText());
            mixInputs();
        }
        return 0;
    }

    // Brings the set of recorded streams in line with what plays now.
    Result<> refreshInputs() {
        PulseClient::ServerInfo info;
        std::vector<PulseClient::SinkInput> playing;
        if (!client_.serverInfo(&info) || !client_.sinkInputs(&playing)) return {};  // next event retries
        if (info.defaultSink != sinkName_) {
            sinkName_.clear();
            return {};
        }
        const std::set<long> own = processTree(getpid());
        std::set<uint32_t> wanted;
        for (const auto& in : playing)
            if (in.sink == sinkIndex_ && !(in.pid > 0 && own.count(in.pid))) wanted.insert(in.index);
        inputs_.remove_if([&](const InputCapture& c) { return !wanted.count(c.input) || !c.stream.good(); });
        for (uint32_t input : wanted) {
            bool have = false;
            for (const auto& c : inputs_) have = have || c.input == input;
            if (have) continue;
            InputCapture& c = inputs_.emplace_back();
            c.input = input;
            if (Result<> opened = c.stream.open(client_, cap_, &c.ring, source_, input, true); !opened) {
                inputs_.pop_back();
                // A server that cannot record a single stream cannot do this at all.
                if (client_.errorCode() == PA_ERR_NOTSUPPORTED || client_.errorCode() == PA_ERR_NOTIMPLEMENTED)
                    return opened;
            }
        }
        return {};
    }

    // Mixes what every sounding stream has in common into the capture's
    // ring. A stream silent for 50 ms (paused, between sounds) does not hold
    // the others back.
    void mixInputs() {
        const int64_t now = monotonicTicks(), quiet = ticksPerSecond() / 20;
        uint64_t n = UINT64_MAX;
        for (auto& c : inputs_)
            if (now - c.stream.lastData() < quiet) n = std::min(n, c.ring.count());
        if (n == UINT64_MAX || n == 0) return;
        n = std::min<uint64_t>(n, 9600);
        std::fill_n(mix_.begin(), 2 * n, 0.0f);
        for (auto& c : inputs_) {
            const uint64_t got = c.ring.take(part_.data(), n);
            for (uint64_t i = 0; i < 2 * got; ++i) mix_[i] += part_[i];
        }
        cap_.ring.push(mix_.data(), n);
    }

    int lost(const std::string& reason) {
        const char* text = isOutput() ? kOutputLost : (isApp() || isBrowser()) ? kAppLost : kMicLost;
        if (isBrowser()) text = kBrowserGone;  // its sink goes with the browser
        setState(isBrowser() ? kCaptureMissing : kCaptureLost, text);
        logLine("audio %s lost %s", cap_.id.c_str(), reason.c_str());
        stream_.close();
        return isBrowser() ? 10 : 5;
    }

    int read() {
        int64_t nextCheck = 0;
        for (int64_t wake = 0; !cap_.stop.load(); ++wake) {
            if (!client_.iterate(50)) return lost("sound server loop failed");
            if (!client_.good()) return lost(client_.errorText());
            if (isApp()) {
                if (stream_.get() && !stream_.good()) {
                    // The program's stream ended; it may open another.
                    stream_.close();
                    sinkInput_ = PA_INVALID_INDEX;
                    nextCheck = wake;
                }
                if (wake >= nextCheck) {
                    nextCheck = wake + 20;  // about a second
                    if (!processAlive(pid_)) {
                        setState(kCaptureMissing, kAppGone);
                        stream_.close();
                        return 10;
                    }
                    if (!stream_.get()) {
                        findSinkInput();
                        if (sinkInput_ != PA_INVALID_INDEX && !openStream()) {
                            stream_.close();
                            sinkInput_ = PA_INVALID_INDEX;
                        }
                    }
                }
                continue;
            }
            if (!stream_.good()) return lost(client_.errorText());
        }
        return 0;
    }

    ChannelCapture& cap_;
    bool& systemMode_;
    PulseClient client_;
    Stream stream_;
    std::list<InputCapture> inputs_;  // system mix: streams stay put, as their callbacks point into them
    std::vector<float> mix_, part_;
    std::string sinkName_;
    uint32_t sinkIndex_ = PA_INVALID_INDEX;
    bool dirty_ = false;
    std::string source_;
    uint32_t sinkInput_ = PA_INVALID_INDEX;
    long pid_ = -1;
};

}  // namespace

void captureLoop(ChannelCapture& cap) {
    pthread_setname_np(pthread_self(), "capture");
    bool systemMode = cap.kind == "output" && cap.device.empty();
    while (!cap.stop.load()) {
        int slices;
        {
            // A fresh connection per attempt: nothing of a failed one lingers.
            CaptureRun run(cap, systemMode);
            slices = run.run();
        }
        pause(cap, slices);
    }
}
