/*
 * Hands captured pictures from the thread that receives them to the render tick, either directly,
 * where the newest replaces the one before, or through a short queue timed against the page's
 * video. setVideoTiming only stores the timing and extends a deadline; the mode switches in
 * pacingTick at the start of take, so it cannot change between ticks. While paced, arrival times
 * feed estimateArrivalShift, and what it learns moves the phase from the next timing report on.
 * pruneQueue drops pictures that no predicted tick would show.
 */
#include "browser/page_capture.h"

#include "libs/common/log.h"

#include <algorithm>
#include <cmath>

double ArrivalShift::value() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shiftMs_;
}

void ArrivalShift::learn(double residualSum) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The sum covers twelve arrivals, so this adds a twentieth of their mean: a sum of 24 ms, or 2
    // ms each, moves the shift by 0.1 ms.
    shiftMs_ = std::clamp(shiftMs_ + residualSum * 0.05 / 12, -25.0, 25.0);
}

void PageCapture::onPicture(PagePicture&& picture, double arrivalMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++arrived_;
    if (!paced_) {
        latest_ = std::move(picture);
        hasLatest_ = true;
        return;
    }
    queue_.push_back(Queued{std::move(picture), arrivalMs});
    arrivals_.push_back(arrivalMs);
    estimateArrivalShift();
    pruneQueue();
}

void PageCapture::setVideoTiming(double intervalMs, double phaseMs, double nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (intervalMs <= 0) {
        pacedUntilMs_ = std::max(pacedUntilMs_, nowMs + 3000);
        // While paced, the running video's interval stays; otherwise an earlier video's interval
        // is cleared, so pacing starts with no rate to lock to.
        if (!paced_) videoIntervalMs_ = 0;
        return;
    }
    videoIntervalMs_ = intervalMs;
    videoPhaseMs_ = shift_.value() + phaseMs;
    pacedUntilMs_ = std::max(pacedUntilMs_, nowMs + 700);
}

void PageCapture::pacingTick(double nowMs, int canvasFps) {
    const int fps = std::max(canvasFps, 10);
    if (pacedUntilMs_ > nowMs && !paced_) {
        paced_ = true;
        phaseLocked_ = false;
        displayOffsetMs_ = 1.0;
        arrivals_.clear();
        pacedTicks_ = newPictures_ = passedOver_ = 0;
        lastPictureMs_ = 0;
        loggedIntervalMs_ = 0;
        hasLatest_ = false;
    } else if (pacedUntilMs_ <= nowMs && paced_) {
        paced_ = false;
        if (loggedIntervalMs_ > 0)
            logLine("page video: %.1f ms a frame, canvas %.0f fps, %u ticks, %u new pictures, %u frames passed over, "
                    "shift %.1f",
                    loggedIntervalMs_, double(fps), pacedTicks_, newPictures_, passedOver_, shift_.value());
        // The newest queued picture becomes the direct one, so the last frame before the switch
        // can still be drawn.
        if (!queue_.empty()) {
            latest_ = std::move(queue_.back().picture);
            hasLatest_ = true;
        }
        queue_.clear();
    }
    if (!paced_) return;
    tickIntervalMs_ = 1000.0 / fps;
    tickTimeMs_ = nowMs;
    const double v = videoIntervalMs_;
    if (v > 0) {
        double r = v / tickIntervalMs_;
        if (r < 1) r = 1 / r;
        const double n = std::round(r);
        if (std::fabs(r - n) < 0.02 * n) {
            const double m = std::min(tickIntervalMs_, v);
            // err is the signed distance of the display time from the midpoint between two phase
            // points, where early or late arrivals are least likely to change sides. With m 20,
            // phase 0, offset 1 and nowMs 1000 it is 9, so the first lock makes the offset 10 and
            // the display time 990.
            double err = std::fmod(nowMs - displayOffsetMs_ - videoPhaseMs_ - m / 2, m);
            if (err < 0) err += m;
            if (err > m / 2) err -= m;
            if (!phaseLocked_) {
                displayOffsetMs_ += err;
                while (displayOffsetMs_ < 1.0) displayOffsetMs_ += m;
                phaseLocked_ = true;
            } else {
                // Small steps keep jitter in the reports from moving the picture choice. Shifting
                // by a whole m keeps the phase, and the 4 ms margin stops the offset from flipping
                // back and forth at the border.
                displayOffsetMs_ += std::clamp(err, -0.25, 0.25);
                if (displayOffsetMs_ < 0)
                    displayOffsetMs_ += m;
                else if (displayOffsetMs_ > m + 4)
                    displayOffsetMs_ -= m;
            }
        } else {
            displayOffsetMs_ = std::min(displayOffsetMs_, 1.0);
        }
    }
}

void PageCapture::estimateArrivalShift() {
    while (arrivals_.size() > 12) arrivals_.pop_front();
    if (arrivals_.size() < 12) return;
    const double v = videoIntervalMs_;
    if (v <= 0) return;
    for (size_t i = 1; i < arrivals_.size(); ++i) {
        double d = arrivals_[i] - arrivals_[i - 1];
        // One gap outside the range, as after a skipped picture, rejects the window: at 40 ms,
        // gaps of 24 to 60 pass.
        if (d < 0.6 * v || d > 1.5 * v) return;
    }
    double sum = 0;
    for (double t : arrivals_) {
        double g = std::fmod(t - videoPhaseMs_, v);
        if (g < 0) g += v;
        if (g > v / 2) g -= v;
        sum += g;
    }
    shift_.learn(sum);
    arrivals_.clear();
}

void PageCapture::pruneQueue() {
    if (queue_.size() >= 2) {
        const double base = tickTimeMs_ - displayOffsetMs_;
        const double b = tickIntervalMs_;
        size_t i = 0;
        while (i + 1 < queue_.size()) {
            bool keep = false;
            if (b > 0) {
                // slot is the first predicted display time at or after this arrival. With base 100
                // and b 20, an arrival at 105 gets slot 120; a next arrival at 118 replaces it,
                // one at 125 does not.
                double slot = base + b * std::max(std::ceil((queue_[i].arrivalMs - base) / b), 0.0);
                keep = slot >= queue_[i].arrivalMs && queue_[i + 1].arrivalMs > slot;
            }
            if (keep)
                ++i;
            else
                queue_.erase(queue_.begin() + static_cast<long>(i));
        }
    }
    while (queue_.size() > 4) queue_.pop_front();
}

bool PageCapture::take(double nowMs, int canvasFps, PagePicture& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    pacingTick(nowMs, canvasFps);
    if (!paced_) {
        if (!hasLatest_) return false;
        std::swap(out, latest_);
        hasLatest_ = false;
        ++drawn_;
        return true;
    }
    const double display = tickTimeMs_ - displayOffsetMs_;
    bool have = false;
    PagePicture candidate;
    double candidateArrival = 0;
    while (!queue_.empty() && queue_.front().arrivalMs <= display) {
        candidate = std::move(queue_.front().picture);
        candidateArrival = queue_.front().arrivalMs;
        queue_.pop_front();
        have = true;
    }
    if (videoIntervalMs_ > 0) {
        ++pacedTicks_;
        loggedIntervalMs_ = videoIntervalMs_;
        if (have) {
            // A long gap counts once, however many frames it spans; with 20 ms ticks and 40 ms
            // video it must exceed 64 ms.
            if (lastPictureMs_ != 0 &&
                candidateArrival - lastPictureMs_ > 1.6 * std::max(tickIntervalMs_, videoIntervalMs_))
                ++passedOver_;
            lastPictureMs_ = candidateArrival;
            ++newPictures_;
        }
    }
    tickTimeMs_ += tickIntervalMs_;
    pruneQueue();
    if (!have) return false;
    std::swap(out, candidate);
    ++drawn_;
    return true;
}

void PageCapture::takeCounters(uint32_t& arrived, uint32_t& drawn) {
    std::lock_guard<std::mutex> lock(mutex_);
    arrived = arrived_;
    drawn = drawn_;
    // Reset under the same lock as the read, so a picture counted in between is not lost.
    arrived_ = drawn_ = 0;
}

PageCapture::Snapshot PageCapture::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Snapshot s;
    s.paced = paced_;
    s.phaseLocked = phaseLocked_;
    s.displayOffsetMs = displayOffsetMs_;
    s.videoIntervalMs = videoIntervalMs_;
    s.queued = queue_.size();
    s.pacedTicks = pacedTicks_;
    s.newPictures = newPictures_;
    s.passedOver = passedOver_;
    return s;
}
