// The built-in filters: gain, polarity, gate, compressor and expander,
// limiter, three-band equaliser and high-pass. Noise suppression lives in
// noise_filter.cpp.
#include "audio/audio_filter.h"
#include "audio/biquad.h"
#include "audio/dsp_math.h"

#include "libs/seams/audio_format.h"

#include <algorithm>
#include <cmath>
#include <cstring>

std::unique_ptr<AudioFilter> makeNoiseFilter();  // noise_filter.cpp

double filterParam(const Json& params, const char* key, double def, double lo, double hi) {
    // A text such as "inf" or "nan" reads as a number that no filter can use.
    return params.get(key).asClamped(def, lo, hi);
}

namespace {

// The louder side decides, and callers apply one gain to both sides, so the stereo balance does
// not shift.
inline float frameLevel(const float* f) { return std::max(std::fabs(f[0]), std::fabs(f[1])); }

inline double dbToLinear(double db) { return std::pow(10.0, db / 20.0); }

// Per-frame smoothing coefficient of a time constant; 0 (instant) for none.
inline double timeCoefficient(double ms) {
    // After this many frames the remaining distance to a steady target has shrunk to 1/e, about 37
    // %.
    double frames = msToFrames(ms);
    return ms > 0 ? std::exp(-1.0 / frames) : 0.0;
}

// Has no smoothing: a new setting applies in full from the next process call. The range of -30 to
// 30 dB is a factor of about 0.032 to 31.6.
class Gain final : public AudioFilter {
public:
    void configure(const Json& p) override { gain_ = float(dbToLinear(filterParam(p, "db", 0, -30, 30))); }
    void process(float* s, int frames) override {
        const float g = gain_;
        for (int i = 0; i < 2 * frames; ++i) s[i] *= g;
    }

private:
    float gain_ = 1;
};

class Invert final : public AudioFilter {
public:
    void configure(const Json&) override {}
    void process(float* s, int frames) override {
        // The sign bit itself, so silence becomes -0 exactly.
        for (int i = 0; i < 2 * frames; ++i) s[i] = -s[i];
    }
};

// Mutes sound below a threshold. A peak envelope drives an open or closed decision with two
// thresholds and a hold time, and the gain then ramps linearly towards 1 or 0. configure leaves
// the envelope, gain and hold count alone, so a settings change during playback continues from the
// current state.
class Gate final : public AudioFilter {
public:
    void configure(const Json& p) override {
        const double open = filterParam(p, "open", -26, kFilterMinDb, kFilterMaxDb);
        const double close = filterParam(p, "close", -32, kFilterMinDb, kFilterMaxDb);
        openLevel_ = float(dbToLinear(open));
        // The closing level can't lie above the opening one: open -40 with close -32 gives -40 for
        // both. Otherwise an envelope between them could open the gate and count towards closing
        // it.
        closeLevel_ = float(dbToLinear(std::min(open, close)));
        // At least one frame, so a time of 0 ms gives a step of 1, a full swing within one frame,
        // instead of a division by zero.
        attackStep_ = float(1.0 / std::max(msToFrames(filterParam(p, "attack", 25, 0, kFilterMaxMs)), 1.0));
        releaseStep_ = float(1.0 / std::max(msToFrames(filterParam(p, "release", 150, 0, kFilterMaxMs)), 1.0));
        holdLength_ = float(msToFrames(filterParam(p, "hold", 200, 0, kFilterMaxMs)));
        decay_ = float(std::exp(-1.0 / 480.0));
    }
    void process(float* s, int frames) override {
        // State in locals: the sample pointer could alias the members, which
        // would force a store and a load per frame otherwise.
        float envelope = envelope_, gain = gain_, holdCount = holdCount_;
        bool open = open_;
        for (int i = 0; i < frames; ++i) {
            float* f = s + 2 * i;
            const float x = frameLevel(f);
            // Rises at once to a new peak and decays by a fixed factor per frame, so the dips
            // within a waveform's cycle don't look like silence.
            envelope = x > envelope ? x : envelope * decay_;
            if (envelope > openLevel_) {
                open = true;
                holdCount = 0;
            } else if (open && envelope < closeLevel_) {
                // The hold time is counted in frames spent below the closing level; with a hold of
                // 0 the first such frame closes the gate.
                holdCount += 1;
                if (holdCount > holdLength_) open = false;
            } else {
                // Between the two levels the count restarts, so only an unbroken run below the
                // closing level can close the gate.
                holdCount = 0;
            }
            // Both ramps start from the current gain, so a gate that reopens halfway through its
            // release climbs from there without a jump.
            gain = open ? std::min(gain + attackStep_, 1.0f) : std::max(gain - releaseStep_, 0.0f);
            f[0] *= gain;
            f[1] *= gain;
        }
        envelope_ = envelope;
        gain_ = gain;
        holdCount_ = holdCount;
        open_ = open;
    }
    // Reports the decision, not the gain, which may still be ramping.
    Json stats() override { return Json::object().set("open", open_); }

private:
    // The same levels as configure's defaults: -26 / 20 = -1.3 here and -32 / 20 = -1.6 below.
    float openLevel_ = float(std::pow(10.0, -1.3));
    float closeLevel_ = float(std::pow(10.0, -1.6));
    float attackStep_ = 0, releaseStep_ = 0, holdLength_ = 0;
    // The gain starts at 0 and the steps are 0 until configure sets them, so configure must run
    // before any sound can pass.
    float envelope_ = 0, gain_ = 0, decay_ = 0;
    bool open_ = false;
    float holdCount_ = 0;
};

// Compressor, or expander when `expander` is set.
class Dyn final : public AudioFilter {
public:
    explicit Dyn(bool expander) : expander_(expander) {}
    void configure(const Json& p) override {
        if (expander_) {
            // A ratio of at least 1 keeps both gain formulas in processChunk from boosting; at
            // exactly 1 the filter changes no levels.
            ratio_ = float(filterParam(p, "ratio", 2, 1, 32));
            threshold_ = float(filterParam(p, "threshold", -40, -60, 0));
            // In both modes attack is used while the gain falls and release while it recovers. For
            // the expander this means attack shapes the fade down as the sound gets quieter.
            attack_ = float(timeCoefficient(filterParam(p, "attack", 10, 0, kFilterMaxMs)));
            release_ = float(timeCoefficient(filterParam(p, "release", 50, 0, kFilterMaxMs)));
        } else {
            ratio_ = float(filterParam(p, "ratio", 4, 1, 32));
            threshold_ = float(filterParam(p, "threshold", -18, -60, 0));
            attack_ = float(timeCoefficient(filterParam(p, "attack", 6, 0, kFilterMaxMs)));
            release_ = float(timeCoefficient(filterParam(p, "release", 60, 0, kFilterMaxMs)));
        }
        makeup_ = float(dbToLinear(filterParam(p, "output", 0, -32, 32)));
    }
    void process(float* s, int frames) override {
        // Collects the deepest gain change of the whole call in decibels, 0 or below; makeup gain
        // is not part of it.
        float reduction = 0;
        for (int at = 0; at < frames; at += kChunk) processChunk(s + 2 * at, std::min(kChunk, frames - at), reduction);
        reduction_ = reduction;
    }
    Json stats() override { return Json::object().set("reductionDb", double(reduction_)); }

private:
    // Must be a multiple of four, because processChunk rounds n up to one and writes that far into
    // work_: 6 frames use 8 entries.
    static constexpr int kChunk = kBlockFrames;

    // Four passes per chunk, so the two serial recursions (envelope, gain
    // change) stay short and the decibel conversions run as plain loops the
    // compiler can vectorise. Per frame the arithmetic is unchanged.
    void processChunk(float* s, int n, float& reduction) {
        float* w = work_;
        float envelope = envelope_;
        const float c = envCoef_;
        for (int i = 0; i < n; ++i) {
            const float x = frameLevel(s + 2 * i);
            // The max makes the envelope jump to a louder frame at once, while a quieter one only
            // pulls it down gradually.
            envelope = std::max(x, c * envelope + (1 - c) * x);
            w[i] = envelope;
        }
        envelope_ = envelope;

        // The conversions run on groups of four (the work array is padded
        // with harmless values that never reach a sample).
        const int padded = (n + 3) & ~3;
        for (int i = n; i < padded; ++i) w[i] = 1.0f;
        // 1e-9 is -180 dB, the value chosen for anything at or below it, so the logarithm of zero
        // never reaches the gain.
        const V4f threshold = splat(threshold_), floor = splat(1e-9f);
        const float ratio = ratio_;
        for (int g = 0; g < padded; g += 4) {
            V4f env;
            // Copied rather than cast, since work_ is only guaranteed the alignment of a float.
            __builtin_memcpy(&env, w + g, sizeof env);
            const V4f level = select(env > floor, linearToDb(env), splat(-180.0f));
            V4f target;
            if (expander_) {
                // With ratio 2 and threshold -40, a level of -50 gives -10 dB. The cut stops at
                // -60 dB, so near silence can't drive it without limit.
                V4f down = (ratio - 1) * (level - threshold);
                down = select(down < splat(-60.0f), splat(-60.0f), down);
                target = select(level < threshold, down, splat(0.0f));
            } else {
                // With ratio 4 and threshold -18, a level of -6 gives 0.75 * -12 = -9 dB, so it
                // comes out at -15, a quarter of its former excess over the threshold.
                target = select(level > threshold, (1 - 1 / ratio) * (threshold - level), splat(0.0f));
            }
            __builtin_memcpy(w + g, &target, sizeof target);
        }

        float gainChange = gainChange_;
        const float attack = attack_, release = release_;
        for (int i = 0; i < n; ++i) {
            // (g − t)·k + t written as k·g + (1 − k)·t, with both candidates
            // computed beside the comparison: the recursion waits on one
            // multiply-add and a select instead of five dependent steps.
            const float target = w[i];
            const float falling = attack * gainChange + (1 - attack) * target;
            const float rising = release * gainChange + (1 - release) * target;
            gainChange = gainChange > target ? falling : rising;
            reduction = std::min(reduction, gainChange);
            w[i] = gainChange;
        }
        gainChange_ = gainChange;

        const float makeup = makeup_;
        for (int g = 0; g < padded; g += 4) {
            V4f change;
            __builtin_memcpy(&change, w + g, sizeof change);
            const V4f gain = dbToGain(change) * makeup;  // exactly makeup at 0 dB
            __builtin_memcpy(w + g, &gain, sizeof gain);
        }
        for (int i = 0; i < n; ++i) {
            s[2 * i] *= w[i];
            s[2 * i + 1] *= w[i];
        }
    }

    bool expander_;
    // Scratch space that holds, in turn, the envelope, the target change, the smoothed change and
    // the linear gain. Each chunk fills it before reading it, so nothing carries over.
    float work_[kChunk];
    float ratio_ = 4, threshold_ = -18, attack_ = 0, release_ = 0, makeup_ = 1;
    // These two carry over between chunks and calls, so splitting the sound differently does not
    // restart the smoothing.
    float gainChange_ = 0, envelope_ = 0;
    float envCoef_ = float(std::exp(-1.0 / 240.0));
    float reduction_ = 0;
};

// Keeps peaks at the ceiling without look-ahead or added delay: the gain drops within the very
// frame that is too loud, then recovers linearly.
class Limiter final : public AudioFilter {
public:
    void configure(const Json& p) override {
        ceiling_ = float(dbToLinear(filterParam(p, "threshold", -6, -60, 0)));
        releaseStep_ = float(1.0 / std::max(msToFrames(filterParam(p, "release", 60, 0, kFilterMaxMs)), 1.0));
    }
    void process(float* s, int frames) override {
        float gain = gain_;
        const float ceiling = ceiling_, step = releaseStep_;
        for (int i = 0; i < frames; ++i) {
            float* f = s + 2 * i;
            const float x = frameLevel(f);
            // With a ceiling of 0.5, a peak of 2 gives 0.25 and leaves at 0.5. Silence takes the
            // other branch, so there is no division by zero.
            const float target = x > ceiling ? ceiling / x : 1.0f;
            // Recovery is capped at the target, so the gain can't climb past what the current
            // frame allows. The release time is that of a full climb from 0 to 1; from 0.5 it
            // takes half as long.
            gain = gain > target ? target : std::min(gain + step, target);
            f[0] *= gain;
            f[1] *= gain;
        }
        gain_ = gain;
    }
    Json stats() override {
        // The gain after the last frame, not the deepest one of the call as in Dyn. The -180 floor
        // keeps the logarithm away from zero.
        return Json::object().set("reductionDb", gain_ <= 1e-9f ? -180.0 : 20.0 * std::log10(double(gain_)));
    }

private:
    float ceiling_ = float(std::pow(10.0, -0.3));
    float gain_ = 1, releaseStep_ = 0;
};

class Eq3 final : public AudioFilter {
public:
    void configure(const Json& p) override {
        const double low = filterParam(p, "low", 0, -20, 20);
        const double mid = filterParam(p, "mid", 0, -20, 20);
        const double high = filterParam(p, "high", 0, -20, 20);
        // Only coefficients are replaced; each band keeps its filter state, so its recursion
        // continues through a settings change.
        designBiquad(bands_[0], BiquadShape::LowShelf, 200, 0.707, low);
        designBiquad(bands_[1], BiquadShape::Peaking, 1000, 0.8, mid);
        designBiquad(bands_[2], BiquadShape::HighShelf, 4000, 0.707, high);
        // At 0 dB a band's numerator and denominator are equal and it would pass sound unchanged,
        // so it is left out to save work.
        run_[0] = low != 0;
        run_[1] = mid != 0;
        run_[2] = high != 0;
        gather();
    }
    void process(float* s, int frames) override {
        if (running_ > 0) runBiquads(active_, running_, s, frames);
    }

private:
    // The running bands, low to high, for one pass over the block.
    void gather() {
        running_ = 0;
        // With low and high set and mid at 0, active_ holds bands 0 and 2 and running_ is 2;
        // entries beyond running_ may be stale.
        for (int b = 0; b < 3; ++b)
            if (run_[b]) active_[running_++] = &bands_[b];
    }
    Biquad bands_[3];
    // Points into this object's own bands_, so a copied or moved Eq3 would still refer to the old
    // object.
    Biquad* active_[3] = {nullptr, nullptr, nullptr};
    int running_ = 0;
    bool run_[3] = {false, false, false};
};

class HighPass final : public AudioFilter {
public:
    void configure(const Json& p) override {
        const double cutoff = filterParam(p, "cutoff", 80, 20, 1000);
        // Two second-order sections in series give a fourth-order slope. At the cutoff each has a
        // gain equal to its Q, and 0.5412 * 1.3066 is about 0.707, or -3 dB.
        designBiquad(sections_[0], BiquadShape::HighPass, cutoff, 0.5412, 0);
        designBiquad(sections_[1], BiquadShape::HighPass, cutoff, 1.3066, 0);
    }
    void process(float* s, int frames) override {
        Biquad* both[2] = {&sections_[0], &sections_[1]};
        runBiquads(both, 2, s, frames);
    }

private:
    Biquad sections_[2];
};

}  // namespace

// Returns a filter still at its member defaults, so the caller has to configure it. The result is
// null for an unknown type, and for "vst" when no maker was supplied.
std::unique_ptr<AudioFilter> makeAudioFilter(const std::string& type, const AudioFilterMakers& makers) {
    if (type == "gain") return std::make_unique<Gain>();
    if (type == "invert") return std::make_unique<Invert>();
    if (type == "gate") return std::make_unique<Gate>();
    if (type == "compressor") return std::make_unique<Dyn>(false);
    if (type == "expander") return std::make_unique<Dyn>(true);
    if (type == "limiter") return std::make_unique<Limiter>();
    if (type == "eq3") return std::make_unique<Eq3>();
    if (type == "highpass") return std::make_unique<HighPass>();
    if (type == "noise") return makeNoiseFilter();
    if (type == "vst") return makers.vst ? makers.vst() : nullptr;
    return nullptr;
}
