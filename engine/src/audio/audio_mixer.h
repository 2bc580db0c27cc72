// AudioMixer: the audio engine. The engine object owns one; tests drive
// their own on a fake clock without threads.
#pragma once

#include "audio/audio_ring.h"
#include "audio/channel.h"
#include "audio/deferred_log.h"
#include "libs/common/clock.h"
#include "libs/common/json.h"
#include "libs/seams/audio_format.h"
#include "libs/seams/audio_services.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ClipPlay {
    std::shared_ptr<const PcmClip> clip;
    int64_t start = 0;
    float gain = 1;
    std::string owner;
    std::string channel;
};

class AudioMixer final : public AudioSinkHost, public AudioClipPlayer, public AudioPushTarget {
public:
    struct Options {
        Clock* clock = nullptr;      // the system clock when null
        bool startCaptures = true;   // tests make capture channels without threads
        CaptureBody captureBody{};   // the capture threads' body; captureLoop when empty (a test seam)
        AudioFilterMakers filterMakers{};  // filter kinds of other subsystems ("vst")
    };
    explicit AudioMixer(const Options& options);
    ~AudioMixer();

    // Threads: the mixer, the monitor output and the capture reaper.
    void startThreads();
    void stopThreads();

    // One wake of the mixer thread after its 5 ms wait: the stall hook, the
    // catch-up wait and every block due now. Mixer thread (or a test).
    void wake();

    // Channel list and settings (command thread).
    void setChannels(const Json& list);
    void configureChannel(const Json& settings);
    bool setMonitorDevice(const std::string& device);

    // Sample clock.
    int64_t startTicks() const { return startTicks_; }
    int64_t samplesAt(int64_t ticks) const override;
    int64_t produced() const { return produced_.load(); }
    int64_t mixerLag() override;

    // Pushed sound, clocks and clips (any thread).
    void pushAudio(const std::string& id, const float* frames, uint64_t count, int64_t generation, bool live,
                   int liveMs) override;
    int64_t pushBacklog(const std::string& id) override;
    int64_t resetPush(const std::string& id) override;
    void raiseLiveBuffer(const std::string& id, int ms) override;
    void restoreLiveBuffer(const std::string& id, int pauseMs) override;
    PushClockState channelClock(const std::string& id, int64_t now, double* out) override;
    void playClip(std::shared_ptr<const PcmClip> clip, int64_t startQpc, float gain, const std::string& owner,
                  const std::string& channel) override;
    void stopClips(const std::string& owner) override;

    void addSink(AudioOutputSink* sink) override;
    void removeSink(AudioOutputSink* sink) override;
    void requestStall(int ms) { stallMs_.exchange(ms); }

    Json takeLevels();
    Json statusJson();

    // Monitor output (monitor_output.cpp reads these).
    AudioRing monitorRing{24000};
    std::atomic<bool> monitorStop{false};
    std::atomic<bool> monitorActive{false};
    std::atomic<bool> deviceChanged{false};
    // Monitor thread: waits up to ms while no channel is monitored; woken at
    // once when one is, or on stop.
    void waitWhileMonitorIdle(int ms);
    std::string monitorDevice();
    Clock& clock() { return *clock_; }

    int64_t lateBlocks() const { return lateBlocks_.load(); }
    // Writes the mixer's waiting log lines (monitor thread, or a test).
    void flushLog();
    std::shared_ptr<Channel> findChannel(const std::string& id);

private:
    using ChannelPtr = std::shared_ptr<Channel>;
    void mixLoop();
    void produceBlock(int64_t pos);
    void mixChannel(Channel& ch, int64_t blockStart, int64_t pos, bool* anyMonitor);
    void readSource(Channel& ch, int64_t blockStart, int64_t pos);
    void addClips(Channel& ch, int64_t blockStart);
    bool waitForMedia(int64_t need);
    void recordPeak(const std::string& id, float l, float r);
    ChannelPtr findLocked(const std::string& id);
    void updateMonitorActiveLocked();
    void reapLoop();
    void reap(std::vector<ChannelPtr> dropped);

    Clock* clock_;
    const bool startCaptures_;
    const CaptureBody captureBody_;
    const AudioFilterMakers filterMakers_;  // called on the command thread only
    const int64_t startTicks_;

    // listMutex guards channels_ and pushGenerations_. The one audio mutex
    // held while another is taken: under it one ring mutex or one channel's
    // clock mutex, never both, never anything else.
    std::mutex listMutex_;
    std::vector<ChannelPtr> channels_;
    std::atomic<bool> hasChannels_{false};  // !channels_.empty(), read by the mixer without the lock
    std::map<std::string, int64_t> pushGenerations_;

    std::thread mixerThread_;
    std::thread monitorThread_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> produced_{0};
    std::atomic<int64_t> lateBlocks_{0};
    std::atomic<int> stallMs_{0};

    // clipsMutex guards clips_ (a leaf lock; the mixer holds it while it adds
    // one channel's clips).
    std::mutex clipsMutex_;
    std::vector<ClipPlay> clips_;

    // sinksMutex guards sinks_; the mixer calls every sink under it, so a sink
    // must not add or remove sinks from onAudio. A leaf lock.
    std::mutex sinksMutex_;
    std::vector<AudioOutputSink*> sinks_;
    std::atomic<int> sinkCount_{0};  // sinks_.size(), read by the mixer without the lock

    // levelsMutex guards levels_ and masterPeak_ (a leaf lock). Entries are
    // kept across takes (marked absent) so the mixer does not allocate for a
    // channel it has seen before.
    struct Level {
        std::string id;
        float left = 0, right = 0;
        bool present = false;
    };
    std::mutex levelsMutex_;
    std::vector<Level> levels_;
    float masterPeak_ = 0;

    // monitorWakeMutex pairs with monitorWake_ for the idle monitor thread's
    // wait (a leaf lock, never taken by the mixer).
    void wakeMonitor();
    std::mutex monitorWakeMutex_;
    std::condition_variable monitorWake_;

    // monitorDeviceMutex guards monitorDevice_ (a leaf lock).
    std::mutex monitorDeviceMutex_;
    std::string monitorDevice_;

    // reapMutex_ guards reapQueue_ and reaperRunning_ (a leaf lock). Dropped
    // capture channels wait here, their stop flags already set, until the
    // reaper thread joins their capture threads: a join waits for the
    // thread's next wake, which the command (render) thread must not do.
    std::mutex reapMutex_;
    std::condition_variable reapWake_;
    std::vector<ChannelPtr> reapQueue_;
    bool reaperRunning_ = false;
    bool reaperStop_ = false;
    std::thread reaperThread_;

    DeferredLog mixerLog_;  // lines of the mixer thread, written by the monitor thread

    // Mixer thread only: buffers allocated once, the list snapshot and the
    // block's peaks, all reused from block to block.
    std::vector<float> program_, monitorBus_, channelBuf_;
    bool programSilent_ = false;  // program_ holds only zeros
    int64_t lastWake_ = 0;        // the clock when the last wake looked at it
    std::vector<ChannelPtr> snapshot_;
    struct BlockPeak {
        const std::string* id;
        float left, right;
    };
    std::vector<BlockPeak> blockPeaks_;
};

// The monitor thread's body (monitor_output.cpp).
void monitorLoop(AudioMixer& mixer);
