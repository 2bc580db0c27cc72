// The captured pictures of one page and the paced page-video mode: while a
// page reports that a video plays, pictures are queued with their arrival
// times and each render tick shows the newest one that arrived at least a
// display offset before it; when the canvas and video rates are near-whole
// multiples the offset is phase-locked to the page's video clock. Times are
// engine milliseconds (ticksToMs of the engine clock), passed in by the
// callers, so the logic runs on any clock.
//
// Threads: onPicture and setVideoTiming on the browser host thread, take
// and takeCounters on the render thread. `mutex_` guards everything; the
// ArrivalShift's mutex is taken inside it, never the other way round.
#pragma once

#include "libs/seams/page_services.h"

#include <cstdint>
#include <deque>
#include <mutex>

// How late pictures arrive relative to the phase pages report, learned
// from steady streams; shared by every page capture of the engine.
class ArrivalShift {
public:
    double value() const;
    // Adds sum * 0.05 / 12, kept within -25..+25.
    void learn(double residualSum);

private:
    mutable std::mutex mutex_;  // leaf
    double shiftMs_ = 4.0;
};

class PageCapture {
public:
    PageCapture(ArrivalShift& shift, const char* id) : shift_(shift), id_(id) {}

    // A decoded picture that arrived at arrivalMs.
    void onPicture(PagePicture&& picture, double arrivalMs);
    // The page's report: a frame interval in ms (5 < interval < 200) and a
    // time at which the page video presents a frame (engine ms), or (0, 0)
    // when a video is about to start. nowMs: the engine's time now.
    void setVideoTiming(double intervalMs, double phaseMs, double nowMs);
    // Render thread, once per tick: the picture of the tick at nowMs into
    // `out` (its old buffer is kept for reuse). canvasFps as configured.
    bool take(double nowMs, int canvasFps, PagePicture& out);
    void takeCounters(uint32_t& arrived, uint32_t& drawn);

    // For tests and the log.
    struct Snapshot {
        bool paced = false;
        bool phaseLocked = false;
        double displayOffsetMs = 0;
        double videoIntervalMs = 0;
        size_t queued = 0;
        uint32_t pacedTicks = 0, newPictures = 0, passedOver = 0;
    };
    Snapshot snapshot() const;

private:
    struct Queued {
        PagePicture picture;
        double arrivalMs = 0;
    };
    void pacingTick(double nowMs, int canvasFps);  // mutex_ held
    void estimateArrivalShift();                    // mutex_ held
    void pruneQueue();                              // mutex_ held

    ArrivalShift& shift_;
    const char* id_;  // the page's id, for the log; outlives the capture
    mutable std::mutex mutex_;
    bool hasLatest_ = false;
    PagePicture latest_;  // direct mode: newest picture not yet taken
    uint32_t arrived_ = 0, drawn_ = 0;

    bool paced_ = false;
    double pacedUntilMs_ = 0;
    double videoIntervalMs_ = 0;
    double videoPhaseMs_ = 0;
    std::deque<Queued> queue_;
    std::deque<double> arrivals_;
    double tickIntervalMs_ = 0;
    double tickTimeMs_ = 0;
    double displayOffsetMs_ = 0;
    bool phaseLocked_ = false;
    uint32_t pacedTicks_ = 0, newPictures_ = 0, passedOver_ = 0;
    double lastPictureMs_ = 0;
    double loggedIntervalMs_ = 0;
    int loggedFps_ = 0;
};
