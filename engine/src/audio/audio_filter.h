// Filters of a mixer channel's chain: the factory and the shared parameter
// reader. The interface itself is a seam (libs/seams/audio_filter.h), since
// other subsystems make filters too.
#pragma once

#include "libs/common/json.h"
#include "libs/seams/audio_filter.h"

#include <functional>
#include <memory>
#include <string>

// Makes a filter of a kind that lives outside the audio engine. Called by
// makeAudioFilter on the command thread, under the channel's filter mutex.
using AudioFilterMaker = std::function<std::unique_ptr<AudioFilter>()>;

// The kinds the engine supplies at start-up (the audio engine's options
// carry them); a kind without a maker is refused like an unknown type.
struct AudioFilterMakers {
    AudioFilterMaker vst;  // "vst": a VST 3 effect of the VST host
};

// A new filter of the named type, or null for an unknown type.
std::unique_ptr<AudioFilter> makeAudioFilter(const std::string& type, const AudioFilterMakers& makers = {});

// A parameter as a number: the key's value read as a number (a bool as 0 or
// 1, a text as the number it begins with), the default when it has none or
// is not finite, then clamped to [lo, hi].
double filterParam(const Json& params, const char* key, double def, double lo, double hi);

// Bounds for the parameters that have no range of their own: wide enough
// for every setting that means something, narrow enough that a level in dB
// stays a finite float once linear and a time stays a finite frame count.
constexpr double kFilterMinDb = -200, kFilterMaxDb = 200;
constexpr double kFilterMaxMs = 60000;

// Milliseconds to frames at 48 kHz.
inline double msToFrames(double ms) { return ms * 0.001 * 48000.0; }
