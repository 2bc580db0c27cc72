// The ALSA capture plug-in loaded by alsa-lib, as a recording program loads
// it, against the engine's real writer fed with a 440 Hz tone: its formats,
// period sizes and the sound it delivers.
#include "libs/common/clock.h"
#include "libs/protocol/virtual_audio_shm.h"
#include "libs/protocol/protocol_test_util.h"

#include <alsa/asoundlib.h>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

namespace {

// The engine's side: a 440 Hz tone of amplitude 0.5 written block by block
// on its sample clock as real time passes.
class ToneWriter {
public:
    // start_ is declared before shm_ and so is set first; the block and run() then count frames
    // from the same tick. The thread starts last, when everything it uses exists.
    explicit ToneWriter(const std::string& name) : start_(monotonicTicks()), shm_(systemClock(), name, start_) {
        shm_.setActive(true);
        thread_ = std::thread([this] { run(); });
    }
    ~ToneWriter() {
        stop_.store(true);
        // The thread writes through shm_, so it has to end before the members are destroyed.
        thread_.join();
    }

private:
    void run() {
        int64_t next = 0;
        float block[960];
        while (!stop_.load()) {
            // The frames due come from the total time elapsed, so uneven sleeps add no drift.
            // After 23 ms 1104 frames are due: two blocks of 480 are written and 144 frames wait
            // for a later round.
            const int64_t until = (monotonicTicks() - start_) * 48000 / ticksPerSecond();
            while (next + 480 <= until) {
                for (int i = 0; i < 480; ++i) {
                    // The phase follows the absolute frame position. A block holds 4.4 cycles, so
                    // restarting at each block would break the tone.
                    const float v = 0.5f * float(std::sin(2 * M_PI * 440.0 * double(next + i) / 48000.0));
                    block[2 * i] = block[2 * i + 1] = v;
                }
                shm_.onAudio(block, 480, next);
                next += 480;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    int64_t start_;
    VirtualAudioShm shm_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Builds a private configuration in memory that defines the plug-in type by its library path and a
// device "mic" using it, so the machine's ALSA configuration plays no part. Returns null on
// failure; the caller closes the device.
snd_pcm_t* openPlugin() {
    const std::string text = std::string("pcm_type.mivora_studio { lib \"") + MIVORA_ALSA_PLUGIN_PATH +
                             "\" }\npcm.mic { type mivora_studio }\n";
    snd_config_t* config = nullptr;
    snd_input_t* in = nullptr;
    if (snd_config_top(&config) < 0 || snd_input_buffer_open(&in, text.c_str(), ssize_t(text.size())) < 0)
        return nullptr;
    const int err = snd_config_load(config, in);
    snd_input_close(in);
    snd_pcm_t* pcm = nullptr;
    if (err < 0 || snd_pcm_open_lconf(&pcm, "mic", SND_PCM_STREAM_CAPTURE, 0, config) < 0) pcm = nullptr;
    snd_config_delete(config);
    return pcm;
}

}  // namespace

TEST(AlsaPlugin, DeliversTheEnginesToneInBothFormatsAndThePeriodSizesAsked) {
    TestShmNames unused("alsa");
    const std::string tag = "alsa" + std::to_string(getpid());
    // Set before the shared memory name is derived and before a device is opened. The process id
    // keeps the tags of parallel runs apart.
    setenv("MIVORA_VAUDIO_TAG", tag.c_str(), 1);
    ToneWriter writer(vaudioShmNameFromEnv());

    struct Case {
        snd_pcm_format_t format;
        snd_pcm_uframes_t period;
    };
    for (const Case& c : {Case{SND_PCM_FORMAT_S16_LE, 480}, Case{SND_PCM_FORMAT_FLOAT_LE, 240},
                          Case{SND_PCM_FORMAT_FLOAT_LE, 4800}}) {
        SCOPED_TRACE(testing::Message() << snd_pcm_format_name(c.format) << " " << c.period);
        snd_pcm_t* pcm = openPlugin();
        ASSERT_NE(pcm, nullptr);
        snd_pcm_hw_params_t* hw;
        snd_pcm_hw_params_alloca(&hw);
        // Starts from everything the plug-in supports. The test calls below only ask whether a
        // value is possible and narrow nothing; the set calls do.
        ASSERT_GE(snd_pcm_hw_params_any(pcm, hw), 0);
        // Only stereo at 48 kHz.
        EXPECT_LT(snd_pcm_hw_params_test_rate(pcm, hw, 44100, 0), 0);
        EXPECT_LT(snd_pcm_hw_params_test_channels(pcm, hw, 1), 0);
        EXPECT_LT(snd_pcm_hw_params_test_format(pcm, hw, SND_PCM_FORMAT_S24_LE), 0);
        ASSERT_GE(snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED), 0);
        ASSERT_GE(snd_pcm_hw_params_set_format(pcm, hw, c.format), 0);
        ASSERT_GE(snd_pcm_hw_params_set_channels(pcm, hw, 2), 0);
        ASSERT_GE(snd_pcm_hw_params_set_rate(pcm, hw, 48000, 0), 0);
        snd_pcm_uframes_t period = c.period;
        int dir = 0;
        // May settle on a neighbouring size and writes it back to `period`, hence the comparison
        // with the size asked for further down.
        ASSERT_GE(snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir), 0);
        // 16 periods make a buffer of 7680, 3840 or 76800 frames in the three cases, that is 160
        // ms, 80 ms or 1.6 s.
        ASSERT_GE(snd_pcm_hw_params_set_periods(pcm, hw, 16, 0), 0);
        ASSERT_GE(snd_pcm_hw_params(pcm, hw), 0);
        EXPECT_EQ(period, c.period);

        // 0.4 s of sound (after the first 0.1 s, which may be silent while
        // the plug-in finds the block).
        const int frames = 48000 * 5 / 10;
        std::vector<float> left;
        // Both buffers hold one period of stereo, two samples a frame.
        std::vector<int16_t> s16(size_t(c.period) * 2);
        std::vector<float> f32(size_t(c.period) * 2);
        while (int(left.size()) < frames) {
            const bool isFloat = c.format == SND_PCM_FORMAT_FLOAT_LE;
            const snd_pcm_sframes_t n =
                snd_pcm_readi(pcm, isFloat ? static_cast<void*>(f32.data()) : s16.data(), c.period);
            ASSERT_GT(n, 0) << snd_strerror(int(n));
            for (snd_pcm_sframes_t i = 0; i < n; ++i)
                left.push_back(isFloat ? f32[size_t(2 * i)] : float(s16[size_t(2 * i)]) / 32767.0f);
        }
        float peak = 0;
        int crossings = 0;
        // Skips the first 4800 frames; the extra 1 keeps left[i - 1] out of them too.
        for (size_t i = 4800 + 1; i < left.size(); ++i) {
            peak = std::max(peak, std::fabs(left[i]));
            if ((left[i - 1] < 0) != (left[i] < 0)) ++crossings;
        }
        EXPECT_NEAR(peak, 0.5f, 0.01f);
        // A 440 Hz tone changes sign twice a cycle, so 880 times a second. Over the 19199 frames
        // counted when exactly 24000 were read, that is about 352 crossings, and the tolerance
        // allows about 8 either way.
        EXPECT_NEAR(crossings / (double(left.size() - 4801) / 48000.0), 880, 20);
        snd_pcm_close(pcm);
    }
}
