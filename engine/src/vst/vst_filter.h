// The "vst" audio filter: one VST 3 effect in a channel's chain, loaded by
// its host. Loading, restoring and unloading go to the plug-in thread and
// are never waited for; while the plug-in loads, or after it failed, sound
// passes through. A filter must end before its host.
#pragma once

#include "libs/seams/audio_filter.h"

#include <memory>
#include <string>

class Instance;
class VstHost;

class VstFilter final : public AudioFilter {
public:
    explicit VstFilter(VstHost& host) : host_(host) {}
    ~VstFilter() override;

    void bind(const std::string& channelId, const std::string& filterId) override;
    void configure(const Json& params) override;
    // Mixer thread: see AudioFilter::process. Takes no lock and calls the
    // plug-in's process only, apart from the fault path.
    void process(float* interleaved, int frames) override;
    Json stats() override;

private:
    void drop();

    VstHost& host_;
    std::shared_ptr<Instance> instance_;
    std::string key_;
};
