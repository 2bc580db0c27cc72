// Stand-ins for the engine's collaborators when a subsystem is tested on
// its own: the events it sends, and an audio engine (its clips, its push
// channels) that only records what it was asked.
#pragma once

#include "libs/common/json.h"
#include "core/events.h"
#include "libs/seams/audio_services.h"

#include <mutex>
#include <string>
#include <vector>

// Each access to the list takes the mutex and readers get a copy, so a test can walk the events
// while other threads go on emitting.
class CollectingEvents final : public EventSink {
public:
    void emit(const Json& event) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
    }
    std::vector<Json> all() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // The events of one name ("source.status", ...), in order.
    std::vector<Json> named(const std::string& ev) {
        std::vector<Json> out;
        // Filters the copy from all(), which takes the lock itself; holding the non-recursive
        // mutex here as well would deadlock. An event without a string "ev" counts as "" and so
        // matches no real name.
        for (const Json& e : all())
            if (e.get("ev").asString("") == ev) out.push_back(e);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<Json> events_;
};

class RecordingAudio final : public AudioSinkHost, public AudioClipPlayer {
public:
    // Sinks are dropped without being kept, so a sink added here never gets audio from this class.
    void addSink(AudioOutputSink*) override {}
    void removeSink(AudioOutputSink*) override {}
    struct Played {
        std::shared_ptr<const PcmClip> clip;
        int64_t startQpc;
        float gain;
        std::string owner, channel;
    };
    void playClip(std::shared_ptr<const PcmClip> clip, int64_t startQpc, float gain, const std::string& owner,
                  const std::string& channel) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The record shares the clip by pointer, which keeps it alive for as long as the record
        // exists.
        played_.push_back(Played{std::move(clip), startQpc, gain, owner, channel});
    }
    std::vector<Played> playedClips() {
        std::lock_guard<std::mutex> lock(mutex_);
        return played_;
    }
    // Only notes the owner: that owner's entries stay in played_, so a test sees both the play and
    // the stop.
    void stopClips(const std::string& owner) override {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_.push_back(owner);
    }
    std::vector<std::string> stoppedOwners() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopped_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> stopped_;
    std::vector<Played> played_;
};

// The audio engine's push channels, recording every push; no channel has a
// clock, so pictures run on their own.
class ScriptedPushTarget final : public AudioPushTarget {
public:
    struct Push {
        std::string id;
        uint64_t frames;
        int64_t generation;
        bool live;
        int liveMs;
    };
    // Ticks are 100 ns units, 10,000,000 to the second, turned into 48 kHz samples: 100,000 ticks
    // (10 ms) give 480. The product comes first because dividing first would lose every part of a
    // second.
    int64_t samplesAt(int64_t ticks) const override { return ticks * 48000 / 10000000; }
    int64_t mixerLag() override { return 0; }
    // The sample pointer is ignored; only the count and the flags are kept, so tests can check
    // timing and order but not the sound itself.
    void pushAudio(const std::string& id, const float*, uint64_t count, int64_t generation, bool live,
                   int liveMs) override {
        std::lock_guard<std::mutex> lock(mutex_);
        pushes_.push_back(Push{id, count, generation, live, liveMs});
    }
    int64_t pushBacklog(const std::string&) override { return 0; }
    int64_t resetPush(const std::string&) override { return 1; }
    void raiseLiveBuffer(const std::string&, int) override {}
    void restoreLiveBuffer(const std::string&, int) override {}
    // Leaves the double* output unwritten, so a caller has to go by the returned state.
    PushClockState channelClock(const std::string&, int64_t, double*) override { return PushClockState::NoChannel; }
    std::vector<Push> pushes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pushes_;
    }

private:
    std::mutex mutex_;
    std::vector<Push> pushes_;
};
