// The one AudioMixer of the engine behind the AudioEngine operations.
#include "audio/audio_engine.h"

#include "audio/audio_mixer.h"
#include "common/clock.h"

#include <atomic>

namespace {

// Made once by start and never freed: threads of other subsystems may still
// call in while the process ends.
std::atomic<AudioMixer*> engine{nullptr};

// Null until the first start, which every function below checks for. The acquire load pairs with
// the release store in start, so a thread that sees the pointer also sees a fully constructed
// mixer.
AudioMixer* mixer() { return engine.load(std::memory_order_acquire); }

}  // namespace

namespace AudioEngine {

// Later calls find the mixer and return true without touching its threads. This also holds after
// stop, which leaves the pointer set. The check and the store are separate steps, so first calls
// must not overlap.
bool start() {
    if (mixer()) return true;
    auto* m = new AudioMixer(AudioMixer::Options{});
    // Published before the threads run. The sample clock is already fixed by the constructor, so a
    // call arriving in between gets valid times.
    engine.store(m, std::memory_order_release);
    m->startThreads();
    return true;
}

void stop() {
    if (AudioMixer* m = mixer()) m->stopThreads();
}

int64_t startTicks() {
    AudioMixer* m = mixer();
    return m ? m->startTicks() : 0;
}

int64_t samplesAt(int64_t t) {
    AudioMixer* m = mixer();
    // Without a mixer the clock counts from tick 0. The product with 48000 leaves 64 bits once t
    // passes about 1.9e14, hence the 128-bit step before the division.
    return m ? m->samplesAt(t) : static_cast<int64_t>(static_cast<__int128>(t) * kSampleRate / qpcFrequency());
}

void addSink(AudioOutputSink* sink) {
    if (AudioMixer* m = mixer()) m->addSink(sink);
}

void removeSink(AudioOutputSink* sink) {
    if (AudioMixer* m = mixer()) m->removeSink(sink);
}

Json takeLevels() {
    AudioMixer* m = mixer();
    // Keeps the "_master" key present, so a reader needs no special case before start.
    return m ? m->takeLevels() : Json::object().set("_master", 0);
}

Json statusJson() {
    AudioMixer* m = mixer();
    return m ? m->statusJson() : Json::object().set("channels", Json::object()).set("lateBlocks", 0);
}

void setChannels(const Json& channels) {
    if (AudioMixer* m = mixer()) m->setChannels(channels);
}

void configureChannel(const Json& settings) {
    if (AudioMixer* m = mixer()) m->configureChannel(settings);
}

bool setMonitorDevice(const std::string& device) {
    AudioMixer* m = mixer();
    return m ? m->setMonitorDevice(device) : false;
}

void requestStall(int ms) {
    if (AudioMixer* m = mixer()) m->requestStall(ms);
}

void pushAudio(const std::string& channel, const float* frames, uint64_t count, int64_t generation, bool live,
               int liveMs) {
    if (AudioMixer* m = mixer()) m->pushAudio(channel, frames, count, generation, live, liveMs);
}

int64_t pushBacklog(const std::string& channel) {
    AudioMixer* m = mixer();
    return m ? m->pushBacklog(channel) : -1;
}

int64_t mixerLag() {
    AudioMixer* m = mixer();
    return m ? m->mixerLag() : 0;
}

int64_t resetPush(const std::string& channel) {
    AudioMixer* m = mixer();
    return m ? m->resetPush(channel) : 0;
}

void raiseLiveBuffer(const std::string& channel, int ms) {
    if (AudioMixer* m = mixer()) m->raiseLiveBuffer(channel, ms);
}

void restoreLiveBuffer(const std::string& channel, int pauseMs) {
    if (AudioMixer* m = mixer()) m->restoreLiveBuffer(channel, pauseMs);
}

int channelClock(const std::string& channel, int64_t now, double* played) {
    AudioMixer* m = mixer();
    // Without a mixer the answer is the same as for an unknown channel, and *played is not
    // written.
    return m ? m->channelClock(channel, now, played) : -1;
}

void playClip(std::shared_ptr<const PcmClip> clip, int64_t startQpc, float gain, const std::string& owner,
              const std::string& channel) {
    if (AudioMixer* m = mixer()) m->playClip(std::move(clip), startQpc, gain, owner, channel);
}

void stopClips(const std::string& owner) {
    if (AudioMixer* m = mixer()) m->stopClips(owner);
}

}  // namespace AudioEngine
