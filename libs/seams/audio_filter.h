// One filter of a mixer channel's chain: the contract between the audio
// engine, which runs chains, and the subsystems that make filters of their
// own (the VST 3 host's "vst" filter).
#pragma once

#include "libs/common/json.h"

#include <string>

// Every operation of one filter is called under its channel's filter mutex
// (Channel::filterMutex), so they never overlap: creation, bind and
// configure on the command thread, process on the mixer thread, stats on the
// status reader's thread. A filter the chain drops is destroyed there too,
// on the command thread; one whose whole channel goes is destroyed with the
// channel, without the mutex, on whichever thread lets go of the channel
// last (the mixer's snapshot included).
class AudioFilter {
public:
    virtual ~AudioFilter() = default;
    // Parameters object, or null when the slot has none. Bad or missing
    // values become the defaults; running state (envelopes, gains, filter
    // memories) is kept.
    virtual void configure(const Json& params) = 0;
    // Mixer thread, once per block (frames is kBlockFrames), in place over
    // interleaved stereo floats at 48 kHz. The mixer holds this channel's
    // filter mutex around the whole chain (and the channel's delay line),
    // and no other lock. That mutex is not the mixer's alone: the command
    // thread holds it while it rebuilds the chain (creating, configuring and
    // freeing filters, with allocation) or resizes the delay line, the
    // status reader while it collects every filter's stats; the mixer waits
    // for them meanwhile, so configure, bind, stats, construction and
    // destruction must stay short.
    // Real-time contract for process itself: no allocation (after a
    // filter's first block), no locks, no I/O, no call into the audio engine.
    virtual void process(float* interleaved, int frames) = 0;
    // Figures for the audio status; null when the filter has none.
    virtual Json stats() { return Json(); }
    virtual void bind(const std::string& channelId, const std::string& filterId) {
        (void)channelId;
        (void)filterId;
    }
};
