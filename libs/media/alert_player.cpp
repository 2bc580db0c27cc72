// The alert player on the libav decoding layer: one decoder thread per
// alert, owned by the media reaper (thread_reaper.h) and joined there when
// it ends, a queue of at most 4 BGRA pictures (1 while primed), the WAV
// sound through the clip cache.
#include "libs/media/alert_player.h"

#include "libs/common/clock.h"
#include "libs/common/log.h"
#include "libs/media/av_decode.h"
#include "libs/media/thread_reaper.h"
#include "libs/media/wav_loader.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

constexpr size_t kAhead = 4;        // pictures decoded ahead while playing
constexpr size_t kAheadPrimed = 1;  // while primed
constexpr int kMaxSide = 8192;      // larger pictures are refused before their buffer exists

const char* kOpenFailed = "تعذر فتح ملف الأليرت ";
const char* kUnsupported = "صيغة الأليرت غير مدعومة ";

// Shared by the player and its decoder thread; the last of the two frees
// it, so dropping the player never waits for the decoder (the reaper joins
// the thread once it has seen the stop: a read in progress, a network one
// included, gives up through libav's interrupt callback, but a name lookup
// inside it does not). mutex guards
// frames, spare, sound, error and the waits on wake (a leaf lock).
struct DecoderState {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<VideoFrame> frames;  // oldest first
    std::vector<std::vector<uint8_t>> spare;  // pixel buffers given back by the render thread
    std::shared_ptr<const PcmClip> sound;
    std::string error;
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> primed{false};
    std::atomic<double> firstFrameMs{0};
    std::atomic<double> durationMs{0};
    std::atomic<int64_t> decoded{0};

    void setError(std::string text) {
        std::lock_guard<std::mutex> lock(mutex);
        error = std::move(text);
        failed.store(true);
        done.store(true);
    }
};

bool isUrl(const std::string& s) { return s.find("://") != std::string::npos; }

// An address's query may carry a token: the log shows what comes before it.
std::string forLog(const std::string& video) {
    return isUrl(video) ? video.substr(0, video.find('?')) : video;
}

// Decoder thread: opens, decodes and queues until the end, a failure or
// a stop.
void decodeLoop(DecoderState& st, const std::string& video, const std::string& audio) {
    const int64_t t0 = monotonicTicks();
    if (!audio.empty()) {
        std::string ignored;  // a sound that does not load leaves the alert silent
        std::shared_ptr<const PcmClip> clip = loadWavCached(audio, &ignored);
        std::lock_guard<std::mutex> lock(st.mutex);
        st.sound = std::move(clip);
    }

    // Local files by absolute path; addresses over HTTP(S) only.
    const bool url = isUrl(video);
    const bool allowed = url ? (video.rfind("http://", 0) == 0 || video.rfind("https://", 0) == 0)
                             : (!video.empty() && video[0] == '/');
    if (!allowed) {
        logLine("alert: refused video %s", forLog(video).c_str());
        st.setError(kOpenFailed + avErrorCode(-EINVAL));
        return;
    }
    AvVideoReader reader;
    AvInputOptions in;
    if (url) in.protocols = "http,https,tcp,tls";
    in.interrupt = &st.stop;  // a dropped player's stalled read gives up
    AvDecoderOptions dec;
    dec.threads = 2;  // several alerts and a stinger may decode at once
    dec.maxSide = kMaxSide;
    const int rc = reader.open(video, in, dec);
    if (rc < 0) {
        logLine("alert: %s: %s", forLog(video).c_str(), avErrorText(rc).c_str());
        // The file opened but holds no picture stream it can decode.
        const bool format = reader.input().isOpen();
        st.setError((format ? kUnsupported : kOpenFailed) + avErrorCode(rc));
        return;
    }
    st.durationMs.store(static_cast<double>(reader.input().durationTicks()) / 10000.0);

    int64_t lastStamp = 0;
    while (!st.stop.load()) {
        const int r = reader.next();
        if (r == kAvEof) break;
        if (r < 0) {
            // A read error mid-way ends the alert like its end: the
            // pictures so far still play.
            logLine("alert: %s: %s", forLog(video).c_str(), avErrorText(r).c_str());
            break;
        }
        VideoFrame f;
        {
            std::lock_guard<std::mutex> lock(st.mutex);
            if (!st.spare.empty()) {
                f.pixels = std::move(st.spare.back());
                st.spare.pop_back();
            }
        }
        AvVideoDecoder& d = reader.decoder();
        if (!d.toBgra(f.pixels, 0, 0, AlphaMode::Straight)) {
            if (st.decoded.load() == 0) {
                logLine("alert: %s: pictures cannot be converted to BGRA", forLog(video).c_str());
                st.setError(kUnsupported + avErrorCode(-EINVAL));
                return;
            }
            continue;  // one picture lost
        }
        f.width = d.width();
        f.height = d.height();
        const int64_t stamp = d.stamp();
        f.stamp = stamp == kNoStamp ? lastStamp : stamp;
        lastStamp = f.stamp;
        if (st.decoded.fetch_add(1) == 0) st.firstFrameMs.store(ticksToMs(monotonicTicks() - t0));

        std::unique_lock<std::mutex> lock(st.mutex);
        st.wake.wait(lock, [&] {
            return st.stop.load() || st.frames.size() < (st.primed.load() ? kAheadPrimed : kAhead);
        });
        if (st.stop.load()) break;
        st.frames.push_back(std::move(f));
    }
    st.done.store(true);
}

class LibavAlertPlayer final : public AlertPlayer {
public:
    ~LibavAlertPlayer() override {
        // The decoder ends by itself once it sees the stop and the reaper
        // joins it; it owns the state with us, so nothing here waits for it.
        st_->stop.store(true);
        st_->wake.notify_all();
    }

    void start(const std::string& video, const std::string& audio, bool primed) override {
        st_->primed.store(primed);
        Result<> started =
            mediaThreadReaper().run("alertdec", [st = st_, video, audio] { decodeLoop(*st, video, audio); });
        if (!started) {
            logLine("alert: decoder thread cannot start: %s", started.failure().reason.c_str());
            st_->setError(kOpenFailed + avErrorCode(-EAGAIN));
        }
    }

    void releaseHold() override {
        st_->primed.store(false);
        st_->wake.notify_all();
    }

    bool popDueFrames(int64_t due, VideoFrame& out) override {
        bool took = false;
        {
            std::lock_guard<std::mutex> lock(st_->mutex);
            while (!st_->frames.empty() && st_->frames.front().stamp <= due) {
                // The buffer of the picture replaced goes back to the decoder.
                if (!out.pixels.empty() && st_->spare.size() < kAhead) st_->spare.push_back(std::move(out.pixels));
                out = std::move(st_->frames.front());
                st_->frames.pop_front();
                took = true;
            }
        }
        if (took) st_->wake.notify_all();
        return took;
    }

    std::shared_ptr<const PcmClip> sound() override {
        std::lock_guard<std::mutex> lock(st_->mutex);
        return st_->sound;
    }
    std::string error() override {
        std::lock_guard<std::mutex> lock(st_->mutex);
        return st_->error;
    }
    bool ready() override {
        std::lock_guard<std::mutex> lock(st_->mutex);
        return !st_->frames.empty() || (st_->done.load() && !st_->failed.load());
    }
    bool finished() override {
        std::lock_guard<std::mutex> lock(st_->mutex);
        return st_->done.load() && st_->frames.empty();
    }
    bool failed() override { return st_->failed.load(); }
    double durationMs() override { return st_->durationMs.load(); }
    double firstFrameMs() override { return st_->firstFrameMs.load(); }
    int64_t decodedFrames() override { return st_->decoded.load(); }

private:
    std::shared_ptr<DecoderState> st_ = std::make_shared<DecoderState>();
};

}  // namespace

std::unique_ptr<AlertPlayer> makeAlertPlayer() { return std::make_unique<LibavAlertPlayer>(); }
