// The alerts runtime: the per-source queue of "alert.play" requests, the
// once-per-frame run that starts, advances and ends the alert on show, the
// cache of primed players, "alert.dropped", "alert.started", "alert.ended"
// and the alert figures of "stats". Everything here runs on the render
// thread; the queues and the alert on show belong to their Source and are
// touched under the scene's stateMutex, the prime cache and the figures
// only on the render thread (no lock).
#pragma once

#include "libs/common/json.h"
#include "libs/media/alert_player.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class AudioClipPlayer;
class EventSink;
class Scene;
struct Source;

// One queued "alert.play".
struct AlertRequest {
    std::string eventId;
    std::string label;
    std::string video;  // path or URL
    std::string audio;  // WAV path, may be empty
    bool alpha = false;  // pictures stacked: colour on top, opacity in the green of the bottom half
    bool test = false;
    double at = 0;         // origin of the event, wall-clock ms since 1970 (0: unknown)
    double recvEpoch = 0;  // when the event was received, wall-clock ms since 1970
};

// The alert on show.
struct ActiveAlert {
    std::unique_ptr<AlertPlayer> player;
    AlertRequest request;
    bool started = false;  // first picture ready, sound scheduled, "alert.started" sent
    bool primed = false;   // the player came from the prime cache
    int64_t startTime = 0;  // engine ticks
    int64_t lastFrameTime = 0;  // stamp of the newest picture shown (100 ns units)
    VideoFrame frame;  // the buffer pictures are taken into (kept for its memory)
};

// The alert state of an alert widget source (guarded by stateMutex).
struct SourceAlerts {
    static constexpr size_t kMaxQueued = 10;
    std::deque<AlertRequest> queue;
    std::unique_ptr<ActiveAlert> active;
    int64_t nextAlertAt = 0;  // engine ticks before which no new alert starts
};

// Whether a source type shows alerts.
bool isAlertType(const std::string& type);

class AlertsRuntime {
public:
    static constexpr size_t kMaxPrimed = 8;

    // An empty factory makes every alert fail.
    AlertsRuntime(EventSink& events, AudioClipPlayer& clips, AlertPlayerFactory players);
    AlertsRuntime(const AlertsRuntime&) = delete;
    AlertsRuntime& operator=(const AlertsRuntime&) = delete;

    // "alert.play" (takes stateMutex): queues the request, replies, or
    // drops it with "alert.dropped" when 10 wait.
    void play(Scene& scene, const Json& cmd);
    // "alert.prime": rebuilds the prime cache from "list"; the reply payload.
    Json prime(const Json& cmd);
    // "alert.clear" (takes stateMutex): empties the source's queue, drops
    // its alert on show and stops its clips. No reply.
    void clear(Scene& scene, const Json& cmd);

    // Once per frame for every alert source, with the frame's due time.
    // Caller holds stateMutex.
    void run(Source& s, int64_t now);
    // Drops the alert on show and its picture (no event). Caller holds
    // stateMutex.
    static void dropActive(Source& s);

    // "alerts" of "stats": {"played", "avgLatencyMs", "primed"}.
    Json stats() const;
    size_t primedCount() const { return cache_.size(); }

    // Wall clock in ms since 1970 (latencies); tests set a fake one.
    std::function<double()> wallClockMs;

private:
    struct PrimedEntry {
        std::string video, audio;
        std::unique_ptr<AlertPlayer> player;  // may be null
    };

    std::unique_ptr<AlertPlayer> makePlayer(const std::string& video, const std::string& audio, bool primed);
    // The primed player of exactly this pair (a fresh one is primed in its
    // place), or null.
    std::unique_ptr<AlertPlayer> takePrimed(const std::string& video, const std::string& audio);
    void end(Source& s, const Json& event);

    EventSink& events_;
    AudioClipPlayer& clips_;
    AlertPlayerFactory players_;
    std::vector<PrimedEntry> cache_;
    int64_t played_ = 0;
    // A running sum: the average is asked for once a second for the life
    // of the engine, so no list of every latency is kept.
    double latencySum_ = 0;
    int64_t latencyCount_ = 0;
};
