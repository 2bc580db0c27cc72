/*
 * Mixes all channels into a program bus and a monitor bus, one 480-frame block at a time, on a
 * thread that follows the sample clock. Each wake produces the whole blocks that are due: a block
 * snapshots the channel list, reads each channel's ring or clips, applies delay, filters and gain,
 * then hands the result to the sinks and the monitor ring. Other threads change the list, push
 * sound and read levels under separate mutexes, held briefly because the mixer takes them too.
 * Captures of removed channels are joined on a reaper thread, so replacing the list does not wait
 * for them.
 */
#include "audio/audio_mixer.h"

#include "libs/common/log.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace {

// A 64-bit copy of the block size, so arithmetic with sample positions stays in 64 bits.
constexpr int64_t kBlock = kBlockFrames;
constexpr int kMaxLiveBuffer = 24000;  // 500 ms

// The mixer's real clock: the engine clock, with plain sleeps (no spinning:
// the mixer wakes at 5 ms steps and needs no finer precision).
class SleepClock final : public Clock {
public:
    int64_t now() override { return monotonicTicks(); }
    void sleepUntil(int64_t ticks) override {
        // Ticks are 100 ns: 12,345,678 ticks become 1 s and 234,567,800 ns.
        timespec ts{static_cast<time_t>(ticks / 10000000), static_cast<long>((ticks % 10000000) * 100)};
        // The deadline is absolute, so repeating the call after a signal does not lengthen the
        // sleep. The function returns its error number directly and does not set errno.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }
};

SleepClock& sleepClock() {
    static SleepClock clock;
    return clock;
}

// Sleeps through the given clock, so a clock passed in the options governs these waits as well.
void sleepMs(Clock& clock, int ms) { clock.sleepUntil(clock.now() + int64_t(ms) * (ticksPerSecond() / 1000)); }

constexpr int64_t kWakePeriod = 50000;  // 5 ms in clock ticks

// Real-time scheduling for the mixer, best effort: SCHED_FIFO where the
// system grants it, else a high nice value.
void raiseMixerPriority() {
    sched_param sp{};
    sp.sched_priority = std::min(10, sched_get_priority_max(SCHED_FIFO));
    // Returns an error number when the system refuses, and only then is the nice value tried.
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0) return;
    // Linux keeps a nice value per thread, so passing the thread id raises this thread alone. The
    // result is ignored: on failure the mixer runs at its normal priority.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -11);
}

}  // namespace

// The start time is read from clock_, so clock_ must be declared before startTicks_ in the class;
// members are initialized in declaration order. Each bus holds 960 floats, one stereo block.
AudioMixer::AudioMixer(const Options& options)
    : clock_(options.clock ? options.clock : &sleepClock()),
      startCaptures_(options.startCaptures),
      captureBody_(options.captureBody),
      filterMakers_(options.filterMakers),
      startTicks_(clock_->now()),
      program_(2 * kBlock, 0.0f),
      monitorBus_(2 * kBlock, 0.0f),
      channelBuf_(2 * kBlock, 0.0f) {
    // Room for 64 channels up front, so the mixer thread does not allocate for these lists until
    // there are more.
    snapshot_.reserve(64);
    blockPeaks_.reserve(64);
    levels_.reserve(64);
}

// Destroying a std::thread that is still joinable ends the process, so the threads are joined here
// even if nobody called stopThreads.
AudioMixer::~AudioMixer() { stopThreads(); }

void AudioMixer::startThreads() {
    if (mixerThread_.joinable()) return;
    {
        // Set before the threads exist, so a reap from now on queues its channels. A reaper that
        // found reaperStop_ still set would return at once on an empty queue.
        std::lock_guard<std::mutex> lock(reapMutex_);
        reaperRunning_ = true;
        reaperStop_ = false;
    }
    reaperThread_ = std::thread(&AudioMixer::reapLoop, this);
    mixerThread_ = std::thread(&AudioMixer::mixLoop, this);
    monitorThread_ = std::thread([this] { monitorLoop(*this); });
}

// The order matters: the mixer and monitor threads end first, then the channel list is emptied,
// and the reaper ends last so that it can still join what was queued earlier.
void AudioMixer::stopThreads() {
    stop_.store(true);
    monitorStop.store(true);
    wakeMonitor();
    if (mixerThread_.joinable()) mixerThread_.join();
    if (monitorThread_.joinable()) monitorThread_.join();
    // The mixer thread has been joined, so no further line of its own can arrive after this drain.
    flushLog();
    std::vector<ChannelPtr> dropped;
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        // Swapped out under the lock but destroyed after it, so joining captures does not hold up
        // threads that need the list.
        dropped.swap(channels_);
        hasChannels_.store(false, std::memory_order_release);
    }
    // Channels nobody else holds go now, which joins their captures; all are
    // told to stop first so they wind down together.
    for (const ChannelPtr& ch : dropped)
        if (ch->capture) ch->capture->stop.store(true);
    dropped.clear();
    {
        std::lock_guard<std::mutex> lock(reapMutex_);
        // From here on reap no longer queues, and its callers join their captures themselves.
        reaperStop_ = true;
    }
    reapWake_.notify_one();
    // The reaper joins everything still queued before it ends.
    if (reaperThread_.joinable()) reaperThread_.join();
    std::lock_guard<std::mutex> lock(reapMutex_);
    reaperRunning_ = false;
}

// Every channel passed in must have a capture, since the pointer is used unchecked; setChannels
// selects only such channels.
void AudioMixer::reap(std::vector<ChannelPtr> dropped) {
    // Every capture is told to stop first, so they all wind down together.
    for (const ChannelPtr& ch : dropped) ch->capture->stop.store(true);
    {
        std::lock_guard<std::mutex> lock(reapMutex_);
        // Tested and queued under one lock. The reaper returns only when it sees the stop flag and
        // an empty queue under that same lock, so whatever is queued here is still joined.
        if (reaperRunning_ && !reaperStop_) {
            for (ChannelPtr& ch : dropped) reapQueue_.push_back(std::move(ch));
            dropped.clear();
        }
    }
    reapWake_.notify_one();
    // Without a reaper (a test that runs no threads, or after the stop) the
    // caller joins them itself.
    for (const ChannelPtr& ch : dropped) ch->capture->stopAndJoin();
}

void AudioMixer::reapLoop() {
    pthread_setname_np(pthread_self(), "audio-reaper");
    std::unique_lock<std::mutex> lock(reapMutex_);
    for (;;) {
        // A stop with channels still queued passes through the join below first, and the loop
        // returns on the next round, when the queue is empty.
        reapWake_.wait(lock, [this] { return reaperStop_ || !reapQueue_.empty(); });
        if (reapQueue_.empty()) return;  // stopping, and nothing left to join
        std::vector<ChannelPtr> batch;
        // Takes the whole queue and releases the mutex, so reap can add more while these joins
        // block.
        batch.swap(reapQueue_);
        lock.unlock();
        for (const ChannelPtr& ch : batch) ch->capture->stopAndJoin();
        // The last reference may be the mixer's snapshot; the channel is then
        // freed there, with its capture already joined.
        batch.clear();
        lock.lock();
    }
}

// Converts clock ticks to frames since the start: 1,000,000 ticks (100 ms) after it give 1,000,000
// * 3 / 625 = 4800. Division truncates toward zero, so times just before the start also give 0,
// and earlier ones are negative.
int64_t AudioMixer::samplesAt(int64_t ticks) const {
    // 48000 / 10,000,000 reduced to 3 / 625: the 64-bit product holds for
    // thousands of years around the start; beyond, a 128-bit one.
    static_assert(kSampleRate == 48000, "the reduced ratio below is 48 kHz on 100 ns ticks");
    // The subtraction itself can overflow for extreme ticks. That case, and a difference too large
    // to multiply by 3, goes to the 128-bit path.
    int64_t d64;
    if (!__builtin_sub_overflow(ticks, startTicks_, &d64) && d64 < INT64_MAX / 3 && d64 > INT64_MIN / 3)
        return d64 * 3 / 625;
    __int128 d = static_cast<__int128>(ticks) - startTicks_;
    __int128 s = d * kSampleRate / ticksPerSecond();
    // Results beyond 64 bits saturate, so the final cast cannot wrap round.
    if (s > INT64_MAX) return INT64_MAX;
    if (s < INT64_MIN) return INT64_MIN;
    return static_cast<int64_t>(s);
}

// Only whole blocks are produced, so a small lag is normal: at sample 5000 with 4800 produced it
// is 200.
int64_t AudioMixer::mixerLag() {
    int64_t lag = samplesAt(clock_->now()) - produced_.load();
    return std::max<int64_t>(lag, 0);
}

// ---------------------------------------------------------------- mixer

void AudioMixer::mixLoop() {
    pthread_setname_np(pthread_self(), "mixer");
    raiseMixerPriority();
#if defined(__SSE__)
    // Flush denormals to zero: decaying filter memories must not slow the
    // real-time thread down.
    _mm_setcsr(_mm_getcsr() | 0x8040);
#endif
    // Wakes on a fixed 5 ms grid: one clock read per wake (the wake's own).
    // A wake that ends past the next step (a stall) starts a new grid.
    int64_t next = clock_->now();
    while (!stop_.load()) {
        // Steps from the previous deadline and not from the current time, so the time spent mixing
        // does not add up as drift.
        next += kWakePeriod;
        clock_->sleepUntil(next);
        wake();
        const int64_t now = lastWake_;
        // With next at 100,000 and a wake at 180,000, the grid restarts at 180,000 and the next
        // deadline is 230,000. Otherwise the loop would run through the missed deadlines without
        // sleeping.
        if (now - next >= kWakePeriod) next = now;
    }
}

void AudioMixer::wake() {
    // The exchange consumes the request, so one requestStall causes one sleep.
    int stall = stallMs_.exchange(0);
    if (stall > 0) sleepMs(*clock_, stall);
    lastWake_ = clock_->now();
    int64_t pos = samplesAt(lastWake_);
    int64_t behind = pos - produced_.load();
    // More than 2400 frames (50 ms) behind counts as a stall. The need passed on is capped at
    // 72000 frames, 1.5 s of sound.
    if (behind > 2400) {
        waitForMedia(std::min<int64_t>(behind, 72000));
        // The wait took time itself, so the position is read again; otherwise the blocks that fell
        // due meanwhile would be left for the next wake.
        lastWake_ = clock_->now();
        pos = samplesAt(lastWake_);
    }
    int n = 0;
    // Only complete blocks are made: with 0 produced and pos at 1000, two blocks run and 40 frames
    // stay for a later wake. A stop ends the catching up between blocks.
    while (produced_.load() + kBlock <= pos && !stop_.load()) {
        // A 5 ms wake normally owes at most one block. Counting starts with the fourth, so
        // catching up ten blocks adds 7.
        if (++n > 3) lateBlocks_.fetch_add(1);
        produceBlock(pos);
        produced_.fetch_add(kBlock);
    }
}

// After a stall, gives playing media channels up to 30 ms to refill, so a
// late mixer does not play them dry.
bool AudioMixer::waitForMedia(int64_t need) {
    // Returns true if a channel was still short of `need` frames at the deadline. Live channels
    // are passed over, as are channels that are not playing, since their listeners already hear
    // silence.
    const int64_t deadline = clock_->now() + ticksPerSecond() * 30 / 1000;
    for (;;) {
        bool waiting = false;
        {
            // Held for one check and released before the sleep, because pushAudio needs this mutex
            // to deliver the very frames being waited for.
            std::lock_guard<std::mutex> lock(listMutex_);
            for (const ChannelPtr& ch : channels_) {
                if (!ch->pushRing || ch->live.load()) continue;
                int state;
                {
                    // The clock mutex is taken inside the list mutex, the same order as in
                    // resetPush; the reverse order elsewhere could deadlock.
                    std::lock_guard<std::mutex> clockLock(ch->clockMutex);
                    state = ch->clockState;
                }
                if (state != kClockPlaying) continue;
                if (static_cast<int64_t>(ch->pushRing->count()) < need) {
                    waiting = true;
                    break;
                }
            }
        }
        if (!waiting || clock_->now() >= deadline) return waiting;
        sleepMs(*clock_, 1);
    }
}

void AudioMixer::produceBlock(int64_t pos) {
    const int64_t blockStart = produced_.load();
    if (!hasChannels_.load(std::memory_order_acquire)) {
        // Nothing to mix: the program bus is silence (cleared once after the
        // last block that carried sound), no level changes (a peak of 0
        // raises nothing), and only sinks, when there are any, need the block.
        if (!programSilent_) {
            std::fill(program_.begin(), program_.end(), 0.0f);
            programSilent_ = true;
        }
        // The count lets a block without sinks skip the mutex. It is only a hint: the list itself
        // is read under the lock.
        if (sinkCount_.load(std::memory_order_relaxed) > 0) {
            std::lock_guard<std::mutex> lock(sinksMutex_);
            for (AudioOutputSink* sink : sinks_) sink->onAudio(program_.data(), kBlockFrames, blockStart);
        }
        return;
    }
    programSilent_ = false;
    std::fill(program_.begin(), program_.end(), 0.0f);
    std::fill(monitorBus_.begin(), monitorBus_.end(), 0.0f);
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        // Shared pointers are copied so that mixing runs without the list lock, and a channel
        // removed meanwhile stays alive until this block ends. The vector keeps its capacity from
        // block to block.
        snapshot_.assign(channels_.begin(), channels_.end());
    }
    blockPeaks_.clear();
    bool anyMonitor = false;
    for (const ChannelPtr& ch : snapshot_) mixChannel(*ch, blockStart, pos, &anyMonitor);

    // A NaN (from a captured program's sound, say) leaves as silence: the
    // encoders behind the sinks refuse anything that is not finite.
    auto clampSample = [](float s) { return s >= -1.0f ? (s <= 1.0f ? s : 1.0f) : (s < -1.0f ? -1.0f : 0.0f); };
    float master = 0;
    for (float& s : program_) {
        // A NaN fails both comparisons with -1 and becomes 0, while 1.7 becomes 1. The master peak
        // is taken afterwards, so it never exceeds 1.
        s = clampSample(s);
        master = std::max(master, std::fabs(s));
    }
    if (anyMonitor) {
        for (float& s : monitorBus_) s = clampSample(s);
        // The ring is fed only by blocks in which some channel is routed to the monitor.
        monitorRing.push(monitorBus_.data(), kBlock);
    }
    {
        // Peaks are gathered without this lock during mixing and merged in one go. The entries
        // point at channel ids, so this must come before the snapshot is released.
        std::lock_guard<std::mutex> lock(levelsMutex_);
        for (const BlockPeak& p : blockPeaks_) recordPeak(*p.id, p.left, p.right);
        masterPeak_ = std::max(masterPeak_, master);
    }
    {
        std::lock_guard<std::mutex> lock(sinksMutex_);
        for (AudioOutputSink* sink : sinks_) sink->onAudio(program_.data(), kBlockFrames, blockStart);
    }
    // A channel dropped from the list meanwhile may end here; its capture
    // was already joined (by the reaper, which holds it until then).
    snapshot_.clear();
}

void AudioMixer::flushLog() {
    // readSource only posts lines to this queue; writing them out happens here, on the thread that
    // calls flushLog.
    mixerLog_.drain([](const char* line) { logLine("%s", line); });
}

// The caller holds levelsMutex_. The first peak after takeLevels replaces the stored one and later
// ones keep the maximum, so no peak between two calls is lost.
void AudioMixer::recordPeak(const std::string& id, float l, float r) {
    for (Level& lv : levels_) {
        if (lv.id == id) {
            lv.left = lv.present ? std::max(lv.left, l) : l;
            lv.right = lv.present ? std::max(lv.right, r) : r;
            lv.present = true;
            return;
        }
    }
    levels_.push_back(Level{id, l, r, true});
}

void AudioMixer::mixChannel(Channel& ch, int64_t blockStart, int64_t pos, bool* anyMonitor) {
    float* buf = channelBuf_.data();
    // Silence is the default: readSource may return without writing, or fill only part of the
    // block, and clips are added on top.
    std::fill(channelBuf_.begin(), channelBuf_.end(), 0.0f);
    readSource(ch, blockStart, pos);
    if (ch.kind == "clips") addClips(ch, blockStart);

    {
        // Guards the filters and the delay state against other threads. Whoever holds it for long
        // delays the mixer.
        std::lock_guard<std::mutex> lock(ch.filterMutex);
        // One millisecond is 48 frames, so 20 ms of delay is 960. The line is not resized here and
        // must already hold two floats for each frame of the largest delay.
        const int d = ch.syncMs.load() * 48;
        if (d != ch.delayFrames) {
            // Every change restarts the delay with silence.
            ch.delayFrames = d;
            std::fill_n(ch.delayLine.begin(), 2 * size_t(d), 0.0f);
            ch.delayIndex = 0;
        }
        if (d > 0) {
            float* line = ch.delayLine.data();
            int64_t idx = ch.delayIndex;
            for (int i = 0; i < kBlockFrames; ++i) {
                // Each swap puts out the frame stored d frames ago and stores the new one in its
                // place. With d at 960, the first two blocks come out silent and the third carries
                // the sound of the first.
                std::swap(buf[2 * i], line[2 * idx]);
                std::swap(buf[2 * i + 1], line[2 * idx + 1]);
                if (++idx == d) idx = 0;
            }
            ch.delayIndex = idx;
        }
        // Filters work in place and in list order, each on the output of the one before. Disabled
        // slots and slots without a filter let the sound through unchanged.
        for (FilterSlot& slot : ch.filters)
            if (slot.enabled && slot.filter) slot.filter->process(buf, kBlockFrames);
    }

    // Muting only zeroes the gain. The source is still read and the filters still run, so the ring
    // drains and the stream clock moves on.
    const float g = ch.muted.load() ? 0.0f : ch.volume.load();
    const float bal = ch.balance.load();
    // Balance lowers the opposite side and never raises one: at volume 0.8 and balance 0.25 the
    // left gain is 0.6 and the right stays 0.8.
    const float lg = (bal > 0 ? 1 - bal : 1.0f) * g;
    const float rg = (bal < 0 ? 1 + bal : 1.0f) * g;
    const bool mono = ch.mono.load();
    // Route 0 goes to the program only, 1 to the monitor only and 2 to both.
    const int route = ch.monitor.load();
    const bool toProgram = route == 0 || route == 2;
    const bool toMonitor = route == 1 || route == 2;
    float pl = 0, pr = 0;
    float* prog = program_.data();
    float* mon = monitorBus_.data();
    for (int i = 0; i < kBlockFrames; ++i) {
        float L = buf[2 * i], R = buf[2 * i + 1];
        // Averaged before the gains, so balance still works on a mono channel.
        if (mono) L = R = (L + R) * 0.5f;
        const float l = L * lg, r = R * rg;
        if (toProgram) {
            prog[2 * i] += l;
            prog[2 * i + 1] += r;
        }
        if (toMonitor) {
            mon[2 * i] += l;
            mon[2 * i + 1] += r;
        }
        // Measured after volume, balance and mute, so a muted channel shows a level of 0.
        pl = std::max(pl, std::fabs(l));
        pr = std::max(pr, std::fabs(r));
    }
    if (route != 0) *anyMonitor = true;
    // The list may hold the same id twice. The later channel's peaks replace the earlier ones,
    // matching findLocked, which also picks the last.
    for (BlockPeak& p : blockPeaks_) {
        if (*p.id == ch.id) {
            p.left = pl;
            p.right = pr;
            return;
        }
    }
    blockPeaks_.push_back(BlockPeak{&ch.id, pl, pr});
}

// Fills the block from the channel's ring once enough sound has gathered, and sets the clock that
// channelClock reads. A capture that is not in the ok state, or a channel without a ring, leaves
// the block silent.
void AudioMixer::readSource(Channel& ch, int64_t blockStart, int64_t pos) {
    AudioRing* ring = nullptr;
    const bool isPush = !ch.capture && ch.pushRing;
    if (ch.capture) {
        if (ch.capture->state.load() == kCaptureOk) ring = &ch.capture->ring;
    } else if (ch.pushRing) {
        ring = ch.pushRing.get();
    }
    if (!ring) return;

    int64_t count = static_cast<int64_t>(ring->count());
    const bool isLive = isPush && ch.live.load();
    // Set by raiseLiveBuffer: playback pauses until the ring reaches the larger target, which is
    // how the added delay comes about.
    if (isLive && ch.reprime.exchange(false)) ch.primed.store(false);

    int64_t target, high;
    // Playback starts at `target` frames, and `high` is the excess that gets trimmed. Captures use
    // 30 and 100 ms, file media 150 and 200 ms, and live channels the values chosen by pushAudio
    // and adjusted later.
    if (!isPush) {
        target = 1440;
        high = 4800;
    } else if (!isLive) {
        target = 7200;
        high = 9600;
    } else {
        target = ch.liveBuffer.load();
        high = target + ch.headroom.load();
    }

    // While catching up, part of the backlog belongs to blocks still to be made and must not count
    // as excess. Ten blocks behind, a capture is trimmed only above 4800 + 4800 = 9600 frames, and
    // then keeps 1440 + 4800 = 6240.
    const int64_t lag = std::max<int64_t>(pos - blockStart, kBlock);
    if (count > high + lag) {
        const int64_t keep = target + lag;
        ring->trimTo(static_cast<uint64_t>(keep));
        ch.overflows.fetch_add(1);
        count = keep;
    }
    // Once primed, a channel plays on even below the target, until a block comes up short. This
    // keeps it from switching on and off around the threshold.
    if (!ch.primed.load() && count >= target) ch.primed.store(true);
    if (!ch.primed.load()) {
        if (isPush) {
            std::lock_guard<std::mutex> lock(ch.clockMutex);
            // Only a playing clock turns to waiting; an idle one stays idle until the first sound
            // is really played.
            if (ch.clockState == kClockPlaying) ch.clockState = kClockWaiting;
        }
        return;
    }

    uint64_t before = 0;
    const uint64_t n = ring->take(channelBuf_.data(), kBlock, isPush ? &before : nullptr);
    // The ring ran dry: the frames it had are played, the rest of the block stays silent, and the
    // channel must gather its target again.
    if (n < static_cast<uint64_t>(kBlock)) {
        ch.primed.store(false);
        if (ch.kind == "input" || isPush) ch.underruns.fetch_add(1);
        const int buffer = ch.liveBuffer.load();
        if (isLive && buffer < kMaxLiveBuffer) {
            // A gap in a live stream deepens the buffer by 50 ms, for example from 9600 to 12000
            // frames, up to the 500 ms limit. The old size and the time are kept for
            // restoreLiveBuffer, which may undo this.
            const int grown = std::min(buffer + 2400, kMaxLiveBuffer);
            ch.savedBuffer.store(buffer);
            ch.gapMark.store(clock_->now());
            ch.liveBuffer.store(grown);
            mixerLog_.post("audio[%s]: live buffer %d ms after a gap in arrival", ch.id.c_str(), grown * 1000 / 48000);
        }
    }
    if (isPush) {
        // Read again, since a short block has just cleared it. While playing, the anchor ties the
        // stream position to the block's first sample; after running dry, the position rests
        // behind the last frame played.
        const bool primed = ch.primed.load();
        std::lock_guard<std::mutex> lock(ch.clockMutex);
        ch.clockAnchor = blockStart;
        ch.clockPosition = primed ? before : before + n;
        ch.clockState = primed ? kClockPlaying : kClockWaiting;
    }
}

void AudioMixer::addClips(Channel& ch, int64_t blockStart) {
    float* buf = channelBuf_.data();
    std::lock_guard<std::mutex> lock(clipsMutex_);
    for (size_t i = 0; i < clips_.size();) {
        ClipPlay& c = clips_[i];
        if (c.channel != ch.id) {
            ++i;
            continue;
        }
        // Negative while the clip has yet to start. With the block at 960 and a start at 1000 it
        // is -40, so the clip enters at frame 40 of the block. A start beyond this block leaves
        // the range below empty.
        const int64_t off = blockStart - c.start;
        const int64_t frames = c.clip->frames();
        if (off >= frames) {
            // Erasing moves the next clip to this index, so i is not advanced.
            clips_.erase(clips_.begin() + static_cast<ptrdiff_t>(i));
            continue;
        }
        const float* src = c.clip->samples.data();
        const int first = static_cast<int>(std::max<int64_t>(0, -off));
        const int last = static_cast<int>(std::min<int64_t>(kBlock, frames - off));
        for (int f = first; f < last; ++f) {
            buf[2 * f] += src[2 * (off + f)] * c.gain;
            buf[2 * f + 1] += src[2 * (off + f) + 1] * c.gain;
        }
        ++i;
    }
}

// ---------------------------------------------------------------- channel list

void AudioMixer::updateMonitorActiveLocked() {
    // The caller holds listMutex_. The result is what waitWhileMonitorIdle tests, so callers
    // follow up with wakeMonitor.
    bool active = std::any_of(channels_.begin(), channels_.end(),
                              [](const ChannelPtr& c) { return c->monitor.load() > 0; });
    monitorActive.store(active);
}

// Builds the new list beside the old one and publishes it in a single step. Calls must not
// overlap, because the list is unlocked between the copy and the replacement. Anything but an
// array empties the list.
void AudioMixer::setChannels(const Json& list) {
    std::vector<ChannelPtr> old;
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        old = channels_;
    }
    std::vector<ChannelPtr> next;
    if (list.isArray()) {
        for (const Json& e : list.items()) {
            std::string id = e.get("id").asString("");
            std::string kind = e.get("kind").asString("input");
            std::string device = e.get("device").asString("");
            std::string exe = e.get("exe").asString("");
            // A channel the list repeats twice is reused once: two entries
            // sharing one source would each take half of its sound.
            auto it = std::find_if(old.begin(), old.end(), [&](const ChannelPtr& c) {
                return c->id == id && c->kind == kind && c->device == device && c->exe == exe &&
                       std::find(next.begin(), next.end(), c) == next.end();
            });
            // An entry with the same id, kind, device and exe keeps its channel, and with it the
            // buffered sound and clock. A change in one of the four makes a new channel.
            ChannelPtr ch = it != old.end()
                                ? *it
                                : std::make_shared<Channel>(id, kind, device, exe, startCaptures_, captureBody_);
            ch->name = e.get("name").asString("");
            // Runs before publication, so a new channel's first block already uses its settings.
            ch->configure(e, filterMakers_);
            next.push_back(std::move(ch));
        }
    }
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        // Copied, not moved, because `next` is still needed to find the channels that were
        // dropped.
        channels_ = next;
        hasChannels_.store(!channels_.empty(), std::memory_order_release);
        updateMonitorActiveLocked();
    }
    wakeMonitor();
    std::vector<ChannelPtr> dropped;
    for (const ChannelPtr& ch : old)
        if (ch->capture && std::find(next.begin(), next.end(), ch) == next.end()) dropped.push_back(ch);
    // Gives up this thread's references before the handover. Dropped channels without a capture
    // end here, unless a block being mixed still holds them.
    old.clear();
    if (!dropped.empty()) reap(std::move(dropped));
}

// An unknown id is ignored. The settings may change the monitor route, so the shared flag is
// recomputed and the monitor thread woken.
void AudioMixer::configureChannel(const Json& settings) {
    ChannelPtr ch = findChannel(settings.get("id").asString(""));
    if (!ch) return;
    ch->configure(settings, filterMakers_);
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        updateMonitorActiveLocked();
    }
    wakeMonitor();
}

AudioMixer::ChannelPtr AudioMixer::findLocked(const std::string& id) {
    // Searches from the end, so the last of several entries with one id wins. The caller holds
    // listMutex_.
    for (auto it = channels_.rbegin(); it != channels_.rend(); ++it)
        if ((*it)->id == id) return *it;
    return nullptr;
}

std::shared_ptr<Channel> AudioMixer::findChannel(const std::string& id) {
    std::lock_guard<std::mutex> lock(listMutex_);
    // The returned pointer shares ownership, so the channel stays valid after the lock is gone,
    // even if it leaves the list.
    return findLocked(id);
}

void AudioMixer::wakeMonitor() {
    // Taken and released between the flag's change and the notification,
    // so the waiter either sees the flag or is already waiting.
    { std::lock_guard<std::mutex> lock(monitorWakeMutex_); }
    monitorWake_.notify_all();
}

void AudioMixer::waitWhileMonitorIdle(int ms) {
    std::unique_lock<std::mutex> lock(monitorWakeMutex_);
    // Returns at once when a channel is monitored or the threads are stopping, and otherwise after
    // ms at the latest.
    monitorWake_.wait_for(lock, std::chrono::milliseconds(ms),
                          [this] { return monitorActive.load() || monitorStop.load(); });
}

bool AudioMixer::setMonitorDevice(const std::string& device) {
    {
        std::lock_guard<std::mutex> lock(monitorDeviceMutex_);
        monitorDevice_ = device;
    }
    // Raised after the name is stored, so whoever sees the flag reads the new device. The old flag
    // value tells whether an earlier change had yet to be picked up.
    return deviceChanged.exchange(true);
}

std::string AudioMixer::monitorDevice() {
    std::lock_guard<std::mutex> lock(monitorDeviceMutex_);
    return monitorDevice_;
}

// ---------------------------------------------------------------- pushed sound

void AudioMixer::pushAudio(const std::string& id, const float* frames, uint64_t count, int64_t generation, bool live,
                           int liveMs) {
    // Decoded from files and streams: checked before it reaches the mixer
    // (and before the list lock, which the mixer takes every block).
    thread_local std::vector<float> scratch;
    // From here on only the checked samples are used, never the caller's pointer.
    frames = saneSamples(frames, count, scratch);
    std::lock_guard<std::mutex> lock(listMutex_);
    auto gen = pushGenerations_.find(id);
    // An id that was never reset has generation 0. The check and the push share the lock with
    // resetPush, so no frame of an old stream can land in the ring after a reset.
    if (generation != (gen == pushGenerations_.end() ? 0 : gen->second)) return;
    ChannelPtr ch = findLocked(id);
    if (!ch || !ch->pushRing) return;
    // Only the first live push sets the sizes; repeating it would undo what a gap or
    // raiseLiveBuffer has changed. A liveMs of 100 gives 4800 frames with 80 ms of headroom, and
    // 10 is raised to 20 ms. Without a value it is 200 ms with 250 ms of headroom.
    if (live && !ch->live.load()) {
        if (liveMs > 0) {
            ch->liveBuffer.store(std::clamp(liveMs, 20, 500) * 48);
            ch->headroom.store(3840);
        } else {
            ch->liveBuffer.store(9600);
            ch->headroom.store(12000);
        }
        // Stored last, so a mixer that sees the channel as live also sees its sizes.
        ch->live.store(true);
    }
    ch->pushRing->push(frames, count);
}

int64_t AudioMixer::pushBacklog(const std::string& id) {
    ChannelPtr ch = findChannel(id);
    if (!ch || !ch->pushRing) return -1;
    return static_cast<int64_t>(ch->pushRing->count());
}

// Clearing `live` lets the next live push choose its buffer sizes afresh. The generation advances
// even when no channel matches, so pushes carrying the old number are dropped in either case.
int64_t AudioMixer::resetPush(const std::string& id) {
    std::lock_guard<std::mutex> lock(listMutex_);
    for (const ChannelPtr& ch : channels_) {
        if (ch->id != id || !ch->pushRing) continue;
        ch->pushRing->reset();
        ch->primed.store(false);
        ch->live.store(false);
        std::lock_guard<std::mutex> clockLock(ch->clockMutex);
        ch->clockState = kClockIdle;
        ch->clockPosition = 0;
    }
    return ++pushGenerations_[id];
}

void AudioMixer::raiseLiveBuffer(const std::string& id, int ms) {
    ChannelPtr ch = findChannel(id);
    if (!ch || !ch->pushRing || !ch->live.load()) return;
    const int current = ch->liveBuffer.load();
    // Adds to the current size: 100 ms on top of 9600 frames gives 14400. The result is capped at
    // 500 ms, and at the cap nothing happens.
    const int next = static_cast<int>(std::min<int64_t>(current + int64_t(ms) * 48, kMaxLiveBuffer));
    if (next == current) return;
    ch->liveBuffer.store(next);
    // Without this the channel would keep playing at its old depth, since a target only counts
    // while priming.
    ch->reprime.store(true);
    logLine("audio[%s]: live buffer %d ms (picture was behind its sound)", id.c_str(), next * 1000 / 48000);
}

void AudioMixer::restoreLiveBuffer(const std::string& id, int pauseMs) {
    ChannelPtr ch = findChannel(id);
    if (!ch || !ch->pushRing || !ch->live.load()) return;
    // Taking the mark means that each gap is judged once; 0 stands for no gap.
    const int64_t mark = ch->gapMark.exchange(0);
    if (mark == 0) return;
    const int64_t elapsed = (clock_->now() - mark) * 1000 / ticksPerSecond();
    const int saved = ch->savedBuffer.load();
    // A gap that the sender's own pause explains gives the earlier size back. With a pause of 200
    // ms, the call must come within 500 ms of the gap. The buffer is only ever lowered here.
    if (elapsed <= int64_t(pauseMs) + 300 && saved > 0 && saved < ch->liveBuffer.load()) {
        ch->liveBuffer.store(saved);
        logLine("audio[%s]: live buffer back to %d ms (the gap was a %d ms pause in the sender's sound)", id.c_str(),
                saved * 1000 / 48000, pauseMs);
    }
}

// While playing, the position advances with `now`: anchored at sample 48000 with position 9600, a
// `now` of 48240 gives 9840. In the other states it stands still. For an unknown channel *out is
// not written.
PushClockState AudioMixer::channelClock(const std::string& id, int64_t now, double* out) {
    ChannelPtr ch = findChannel(id);
    if (!ch || !ch->pushRing) return PushClockState::NoChannel;
    std::lock_guard<std::mutex> lock(ch->clockMutex);
    if (ch->clockState == kClockPlaying)
        *out = double(now - ch->clockAnchor) + double(ch->clockPosition);
    else
        *out = double(ch->clockPosition);
    switch (ch->clockState) {
    case kClockPlaying:
        return PushClockState::Playing;
    case kClockWaiting:
        return PushClockState::Waiting;
    default:
        return PushClockState::Idle;
    }
}

void AudioMixer::playClip(std::shared_ptr<const PcmClip> clip, int64_t startQpc, float gain, const std::string& owner,
                          const std::string& channel) {
    if (!clip) return;
    std::lock_guard<std::mutex> lock(clipsMutex_);
    // A start in the past moves to the current block, so a late clip is heard from its beginning
    // and not from the middle.
    const int64_t start = std::max(samplesAt(startQpc), produced_.load());
    clips_.push_back(ClipPlay{std::move(clip), start, gain, owner, channel});
}

void AudioMixer::stopClips(const std::string& owner) {
    std::lock_guard<std::mutex> lock(clipsMutex_);
    // Removed under the mutex that addClips holds, so a sounding clip ends at a block boundary.
    clips_.erase(std::remove_if(clips_.begin(), clips_.end(), [&](const ClipPlay& c) { return c.owner == owner; }),
                 clips_.end());
}

// ---------------------------------------------------------------- sinks, levels, status

void AudioMixer::addSink(AudioOutputSink* sink) {
    std::lock_guard<std::mutex> lock(sinksMutex_);
    // The pointer is not owned: the sink must outlive its removeSink. Duplicates are not filtered,
    // so a sink added twice gets each block twice, and one removeSink drops both entries.
    sinks_.push_back(sink);
    sinkCount_.store(static_cast<int>(sinks_.size()), std::memory_order_relaxed);
}

void AudioMixer::removeSink(AudioOutputSink* sink) {
    std::lock_guard<std::mutex> lock(sinksMutex_);
    sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
    sinkCount_.store(static_cast<int>(sinks_.size()), std::memory_order_relaxed);
}

Json AudioMixer::takeLevels() {
    std::vector<std::pair<std::string, std::pair<float, float>>> taken;
    float master;
    {
        std::lock_guard<std::mutex> lock(levelsMutex_);
        for (Level& lv : levels_) {
            if (!lv.present) continue;
            taken.push_back({lv.id, {lv.left, lv.right}});
            // The entry stays with its flag cleared, so the next block reuses it. If no block
            // does, the next call finds it unflagged and removes it.
            lv.present = false;
            lv.left = lv.right = 0;
        }
        // Ids no block touched since the last take belong to channels that
        // are gone: forget them.
        levels_.erase(std::remove_if(levels_.begin(), levels_.end(),
                                     [&](const Level& lv) {
                                         return std::none_of(taken.begin(), taken.end(),
                                                             [&](const auto& t) { return t.first == lv.id; });
                                     }),
                      levels_.end());
        master = masterPeak_;
        masterPeak_ = 0;
    }
    // Sorting and building the JSON happen after the lock, so the mixer waits only for the copy.
    std::sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    for (auto& [id, peak] : taken)
        out.set(id, Json::array().push(double(peak.first)).push(double(peak.second)));
    out.set("_master", double(master));
    return out;
}

Json AudioMixer::statusJson() {
    std::vector<ChannelPtr> snapshot;
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        // Works on a copy of the list, so gathering the status does not hold up pushes or the
        // mixer on the list mutex.
        snapshot = channels_;
    }
    Json channels = Json::object();
    for (const ChannelPtr& ch : snapshot) {
        Json c = Json::object();
        if (ch->capture) {
            static const char* kStates[] = {"starting", "ok", "lost", "missing"};
            int state = ch->capture->state.load();
            // The state indexes the table in order, and a value outside it reads as "starting".
            c.set("state", state >= 0 && state <= 3 ? kStates[state] : "starting");
            c.set("message", ch->capture->message());
            c.set("glitches", static_cast<double>(ch->capture->glitches.load()));
        } else {
            c.set("state", "ok");
        }
        c.set("underruns", static_cast<double>(ch->underruns.load()));
        c.set("overflows", static_cast<double>(ch->overflows.load()));
        Json filters = Json::object();
        {
            // The mixer needs this mutex for the channel's next block, so stats must return
            // quickly.
            std::lock_guard<std::mutex> lock(ch->filterMutex);
            for (FilterSlot& slot : ch->filters) {
                if (!slot.filter) {
                    // A slot without a filter is skipped in mixing, so this entry is what tells
                    // the user interface why it has no effect.
                    filters.set(slot.id, Json::object().set("error", "غير مدعوم"));
                    continue;
                }
                Json st = slot.filter->stats();
                if (!st.isNull()) filters.set(slot.id, std::move(st));
            }
        }
        // The key appears only if at least one filter had something to report.
        if (filters.size() > 0) c.set("filters", std::move(filters));
        channels.set(ch->id, std::move(c));
    }
    return Json::object().set("channels", std::move(channels)).set("lateBlocks", static_cast<double>(lateBlocks_.load()));
}
