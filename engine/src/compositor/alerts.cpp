/*
 * Queues alert requests per source and plays them one at a time, drawing pictures into the
 * source's texture and handing sound to the clip player. A command puts a request in the source's
 * queue; the per-frame run step takes the front one, gives it a player opened ahead of time or a
 * new one, waits until that player is ready, then shows its due frames until it ends or fails.
 * Players opened ahead live in a cache keyed by the video and audio pair, which is refilled
 * whenever one is taken. The queue and active alert belong to the source; the cache and latency
 * totals belong to the runtime.
 */
#include "compositor/alerts.h"

#include "libs/protocol/engine_events.h"

#include "libs/common/clock.h"
#include "libs/common/log.h"
#include "compositor/scene.h"
#include "core/events.h"
#include "libs/seams/audio_services.h"

#include <mutex>

namespace {

constexpr int64_t kEndHold = 400000;  // the last picture stays 40 ms (100 ns units)

// A player that failed before it could start: no decoder exists.
class NoAlertPlayer final : public AlertPlayer {
public:
    void start(const std::string&, const std::string&, bool) override {}
    void releaseHold() override {}
    bool popDueFrames(int64_t, VideoFrame&) override { return false; }
    std::shared_ptr<const PcmClip> sound() override { return nullptr; }
    std::string error() override { return "تعذر فتح ملف الأليرت"; }
    // Never becoming ready does not stall the queue, because run() tests failed() before ready()
    // and ends the alert there.
    bool ready() override { return false; }
    bool finished() override { return true; }
    bool failed() override { return true; }
    double durationMs() override { return 0; }
    double firstFrameMs() override { return 0; }
    int64_t decodedFrames() override { return 0; }
};

}  // namespace

bool isAlertType(const std::string& type) { return type == "mivora-alert" || type == "mivora-actions"; }

AlertsRuntime::AlertsRuntime(EventSink& events, AudioClipPlayer& clips, AlertPlayerFactory players)
    : wallClockMs(epochMs), events_(events), clips_(clips), players_(std::move(players)) {}

std::unique_ptr<AlertPlayer> AlertsRuntime::makePlayer(const std::string& video, const std::string& audio,
                                                       bool primed) {
    // The factory may be empty or return null; both end in a player that reports failure, so
    // callers can use the result without a null check.
    std::unique_ptr<AlertPlayer> p = players_ ? players_() : nullptr;
    if (!p) p = std::make_unique<NoAlertPlayer>();
    p->start(video, audio, primed);
    return p;
}

void AlertsRuntime::play(Scene& scene, const Json& cmd) {
    std::lock_guard<std::mutex> lock(scene.stateMutex);
    const std::string id = cmd.get("source").asString("");
    Source* s = scene.find(id);
    if (!s || !isAlertType(s->type) || !s->alerts) {
        events_.reply(cmd, Json::object().set("ok", false).set("error", "المصدر غير موجود في المشهد النشط"));
        return;
    }
    SourceAlerts& st = *s->alerts;
    if (st.queue.size() >= SourceAlerts::kMaxQueued) {
        // The id goes back as it came (a number stays a number).
        events_.emit(Json::object()
                         .set("ev", engine_events::kAlertDropped)
                         .set("source", id)
                         .set("eventId", cmd.get("eventId"))
                         .set("reason", "queue-full"));
        return;
    }
    AlertRequest r;
    r.eventId = cmd.get("eventId").asString("");
    r.label = cmd.get("label").asString("");
    r.video = cmd.get("video").asString("");
    r.audio = cmd.get("audio").asString("");
    r.alpha = cmd.get("alpha").asBool(false);
    r.test = cmd.get("test").asBool(false);
    // A missing or non-finite time becomes 0, which run() takes as no server time and reports as
    // -1.
    r.at = finiteOr(cmd.get("at").asNumber(0), 0);
    const double now = wallClockMs();
    r.recvEpoch = cmd.has("recvEpoch") ? finiteOr(cmd.get("recvEpoch").asNumber(now), now) : now;
    st.queue.push_back(std::move(r));
    // The count includes this request but not the alert on show: a request added to an empty queue
    // answers 1 even while another alert plays.
    events_.reply(cmd, Json::object().set("ok", true).set("queued", static_cast<int64_t>(st.queue.size())));
}

Json AlertsRuntime::prime(const Json& cmd) {
    std::vector<PrimedEntry> next;
    const Json& list = cmd.get("list");
    if (list.isArray()) {
        for (const Json& el : list.items()) {
            if (next.size() >= kMaxPrimed) break;
            if (!el.isObject()) continue;
            std::string video = el.get("video").asString("");
            std::string audio = el.get("audio").asString("");
            if (video.empty()) continue;
            bool seen = false;
            // The video and audio together are the key, so one video with two different sounds
            // takes two entries, while an exact repeat is skipped and does not use up a place.
            for (const PrimedEntry& e : next) seen = seen || (e.video == video && e.audio == audio);
            if (seen) continue;
            PrimedEntry entry{video, audio, nullptr};
            // A pair primed before keeps its player: no second open.
            for (PrimedEntry& old : cache_)
                if (old.player && old.video == video && old.audio == audio && !old.player->failed()) {
                    entry.player = std::move(old.player);
                    break;
                }
            if (!entry.player) entry.player = makePlayer(video, audio, true);
            next.push_back(std::move(entry));
        }
    }
    cache_ = std::move(next);  // the left-over players stop on their own threads
    return Json::object().set("ok", true).set("primed", static_cast<int64_t>(cache_.size()));
}

std::unique_ptr<AlertPlayer> AlertsRuntime::takePrimed(const std::string& video, const std::string& audio) {
    for (PrimedEntry& e : cache_) {
        // Exact comparison: paths differing in letter case are other files here.
        if (e.video != video || e.audio != audio) continue;
        // Taking the player leaves the entry empty, so the next line refills it at once. A failed
        // player is replaced the same way, and the null result makes run() open an unprimed one
        // for this alert.
        std::unique_ptr<AlertPlayer> p = std::move(e.player);
        e.player = makePlayer(video, audio, true);  // primed again for the next one
        if (!p || p->failed()) return nullptr;
        p->releaseHold();
        return p;
    }
    return nullptr;
}

void AlertsRuntime::clear(Scene& scene, const Json& cmd) {
    std::lock_guard<std::mutex> lock(scene.stateMutex);
    Source* s = scene.find(cmd.get("source").asString(""));
    if (!s) return;
    // The queue is emptied along with the active alert, otherwise the next tick could start a
    // waiting one. The clips are stopped by source id, the same id run() gives to playClip().
    if (s->alerts) s->alerts->queue.clear();
    dropActive(*s);
    clips_.stopClips(s->id);
}

void AlertsRuntime::dropActive(Source& s) {
    if (s.alerts) s.alerts->active.reset();
    // The picture is cleared only for alert sources; a source of another type keeps its own
    // texture.
    if (isAlertType(s.type)) {
        s.hasPicture = false;
        s.texture.release();
    }
}

void AlertsRuntime::end(Source& s, const Json& event) {
    // The event goes out before the alert is destroyed. After this call the caller's references to
    // the active alert and its player are dangling.
    events_.emit(event);
    dropActive(s);
}

void AlertsRuntime::run(Source& s, int64_t now) {
    if (!s.alerts) return;
    SourceAlerts& st = *s.alerts;
    if (!st.active) {
        if (st.queue.empty() || now < st.nextAlertAt) return;
        auto a = std::make_unique<ActiveAlert>();
        a->request = std::move(st.queue.front());
        st.queue.pop_front();
        a->player = takePrimed(a->request.video, a->request.audio);
        // Must be set before the fallback below fills the player, or every alert would be reported
        // as primed.
        a->primed = a->player != nullptr;
        if (!a->player) a->player = makePlayer(a->request.video, a->request.audio, false);
        st.active = std::move(a);
    }
    ActiveAlert& a = *st.active;
    AlertPlayer& p = *a.player;

    if (p.failed()) {
        // No gap: the next queued alert may start on the next frame.
        std::string text = p.error();  // the decoder logged why
        logLine("alert[%s]: the alert failed and ends", s.id.c_str());
        end(s, Json::object()
                   .set("ev", engine_events::kAlertEnded)
                   .set("source", s.id)
                   .set("eventId", a.request.eventId)
                   .set("error", text));
        return;
    }

    if (!a.started) {
        // The alert stays active and is tried again on the next tick. Its clock has not started,
        // so a slow open does not cut off the first pictures.
        if (!p.ready()) return;
        a.started = true;
        a.startTime = now;
        s.drawMode = a.request.alpha ? kDrawStackedAlpha : kDrawOpaque;
        // The clip gets the same `now` that was stored as the start time, so sound and pictures
        // count from one moment. A null clip means the alert plays silently.
        if (std::shared_ptr<const PcmClip> clip = p.sound())
            clips_.playClip(std::move(clip), now, 1.0f, s.id, s.config.get("audioChannel").asString("alerts"));
        const double wall = wallClockMs();
        const double engineLatencyMs = wall - a.request.recvEpoch;
        const double serverToScreenMs = a.request.at > 0 ? wall - a.request.at : -1;
        ++played_;
        latencySum_ += engineLatencyMs;
        ++latencyCount_;
        events_.emit(Json::object()
                         .set("ev", engine_events::kAlertStarted)
                         .set("source", s.id)
                         .set("eventId", a.request.eventId)
                         .set("test", a.request.test)
                         .set("engineLatencyMs", engineLatencyMs)
                         .set("serverToScreenMs", serverToScreenMs)
                         .set("openMs", p.firstFrameMs())
                         .set("primed", a.primed)
                         .set("label", a.request.label));
    }

    // Milliseconds times 10000 gives 100 ns units, the unit of kEndHold: 16 ms after the start is
    // 160000.
    const int64_t elapsed = static_cast<int64_t>(ticksToMs(now - a.startTime) * 10000.0);
    if (p.popDueFrames(elapsed, a.frame)) {
        const VideoFrame& f = a.frame;
        // The upload is given only a pointer and a size, so the buffer must hold four bytes per
        // pixel: 1920x1080 needs 8294400. Widening to size_t first keeps the product from
        // overflowing int.
        const bool sane = f.width > 0 && f.height > 0 &&
                          f.pixels.size() >= static_cast<size_t>(f.width) * static_cast<size_t>(f.height) * 4;
        if (sane && s.texture.uploadBgra(f.pixels.data(), f.width, f.height)) {
            s.hasPicture = true;
        } else {
            logLine("alert[%s]: a picture of %dx%d cannot be shown", s.id.c_str(), f.width, f.height);
        }
        a.lastFrameTime = f.stamp;
    }

    // With a last stamp of 50000000 (5 s), the alert ends on the first tick whose elapsed time is
    // above 50400000.
    if (p.finished() && a.lastFrameTime + kEndHold < elapsed) {
        // Read before end(), which destroys the player.
        const int64_t decoded = p.decodedFrames();
        end(s, Json::object()
                   .set("ev", engine_events::kAlertEnded)
                   .set("source", s.id)
                   .set("eventId", a.request.eventId)
                   .set("decoded", decoded));
        // A quarter of a second passes before the next queued alert may start. `st` is still valid
        // here, since end() resets only its active alert.
        st.nextAlertAt = now + ticksPerSecond() / 4;
    }
}

Json AlertsRuntime::stats() const {
    return Json::object()
        .set("played", played_)
        .set("avgLatencyMs", latencyCount_ > 0 ? latencySum_ / static_cast<double>(latencyCount_) : 0.0)
        .set("primed", static_cast<int64_t>(cache_.size()));
}
