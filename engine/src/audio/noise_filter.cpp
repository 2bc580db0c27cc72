// Noise suppression with SpeexDSP's preprocessor, one denoiser per side on
// 480-sample frames.
#include "audio/audio_filter.h"

#include <algorithm>
#include <speex/speex_preprocess.h>

namespace {

constexpr int kFrame = 480;

class Noise final : public AudioFilter {
public:
    Noise() {
        for (auto& st : states_) {
            st = speex_preprocess_state_init(kFrame, 48000);
            // A side that failed stays null, and process then leaves both sides untouched.
            if (!st) continue;
            int on = 1;
            speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
        }
    }
    ~Noise() override {
        for (auto* st : states_)
            if (st) speex_preprocess_state_destroy(st);
    }
    void configure(const Json& p) override { mix_ = float(filterParam(p, "mix", 1, 0, 1)); }
    void process(float* s, int frames) override {
        // A block of another length passes through unfiltered, and voice_ keeps its last value.
        if (frames != kFrame || !states_[0] || !states_[1]) return;
        float voice = 0;
        for (int side = 0; side < 2; ++side) {
            for (int i = 0; i < kFrame; ++i) {
                // The denoiser works on 16-bit samples: scale, and keep a hot
                // signal from wrapping around.
                float v = s[2 * i + side] * 32768.0f;
                // Full scale 1.0 becomes 32768, one past the 16-bit maximum, and is held at 32767.
                pcm_[i] = spx_int16_t(std::clamp(v, -32768.0f, 32767.0f));
            }
            // Denoises pcm_ in place; s still holds the unprocessed samples for the blend below.
            speex_preprocess_run(states_[side], pcm_);
            spx_int32_t prob = 0;
            speex_preprocess_ctl(states_[side], SPEEX_PREPROCESS_GET_PROB, &prob);
            // The library reports percent and the higher side wins, so 40 and 85 give 0.85.
            voice = std::max(voice, float(prob) / 100.0f);
            const float m = mix_;
            for (int i = 0; i < kFrame; ++i) {
                float& x = s[2 * i + side];
                // With a mix of 0.25, an input of 0.8 and a denoised 0.4 give 0.6 + 0.1 = 0.7.
                x = (1 - m) * x + m * (float(pcm_[i]) / 32768.0f);
            }
        }
        voice_ = voice;
    }
    Json stats() override { return Json::object().set("voice", double(voice_)); }

private:
    SpeexPreprocessState* states_[2] = {nullptr, nullptr};
    float mix_ = 1, voice_ = 0;
    // Scratch for one side at a time, refilled before each run.
    spx_int16_t pcm_[kFrame];
};

}  // namespace

std::unique_ptr<AudioFilter> makeNoiseFilter() { return std::make_unique<Noise>(); }
