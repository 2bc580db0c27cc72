#include "audio/audio_engine.h"

#include "common/clock.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace {

std::atomic<int64_t> engineStartTicks{0};
std::mutex sinksMutex;  // guards sinks; the mixer calls sinks under it
std::vector<AudioOutputSink*> sinks;

}  // namespace

namespace AudioEngine {

bool start() {
    engineStartTicks.store(qpcNow());
    return true;
}

void stop() {}

int64_t startTicks() { return engineStartTicks.load(); }

int64_t samplesAt(int64_t t) { return (t - engineStartTicks.load()) * kSampleRate / qpcFrequency(); }

void addSink(AudioOutputSink* sink) {
    std::lock_guard<std::mutex> lock(sinksMutex);
    sinks.push_back(sink);
}

void removeSink(AudioOutputSink* sink) {
    std::lock_guard<std::mutex> lock(sinksMutex);
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
}

Json takeLevels() { return Json::object().set("_master", 0); }

Json statusJson() { return Json::object().set("channels", Json::object()).set("lateBlocks", 0); }

}  // namespace AudioEngine
