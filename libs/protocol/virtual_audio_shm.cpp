/*
 * Feeds program sound to the virtual microphone through one mapped block. open() fills in the
 * header and then publishes its address in view_, which the other methods load and take as "not
 * open" when null. setActive(true) opens the block and registers the sink, after which each
 * onAudio call writes a block and renews the heartbeat. Turning off only closes that gate; the
 * mapping and the sink stay until close().
 */
#include "libs/protocol/virtual_audio_shm.h"

#include "libs/common/log.h"
#include "libs/protocol/heartbeat.h"

#include <thread>
#include <unistd.h>

VirtualAudioShm::VirtualAudioShm(Clock& clock, std::string name, int64_t startTicks, VirtualAudioSinkHooks hooks)
    : clock_(clock), name_(std::move(name)), startTicks_(startTicks), hooks_(std::move(hooks)) {}

bool VirtualAudioShm::open() {
    if (isOpen()) return true;
    const int64_t nowMs = heartbeatNowMs(clock_);
    // setActive comes here again on every call while the block cannot be opened, so this bounds
    // both the attempts and their log lines: after a failure at 10000 ms, calls up to 11999 return
    // at once and 12000 tries again.
    if (failedOpen_ && nowMs - lastFailedOpenMs_ < 2000) return false;
    auto fail = [&] {
        failedOpen_ = true;
        lastFailedOpenMs_ = nowMs;
        return false;
    };
    bool existed = false;
    int error = 0;
    if (!mapping_.createOrOpen(name_, kVaudioShmSize, &existed, &error)) {
        logLine("vaudio: CreateFileMapping failed %lu", static_cast<unsigned long>(error));
        return fail();
    }
    auto* h = static_cast<VaudioShmHeader*>(mapping_.data());
    // An existing block is refused only while its writer's heartbeat is fresh. One left behind by
    // an engine that has gone is taken over, and its header is written anew.
    if (existed && vaudioField(h->magic).load() == kVaudioMagic &&
        heartbeatFresh(nowMs, vaudioField(h->writerHeartbeat).load(), kWriterHeartbeatLimitMs)) {
        mapping_.close();
        logLine("vaudio: device in use by another engine");
        return fail();
    }
    // The version goes in before the magic: a reader that sees the magic
    // sees a header of this layout.
    vaudioField(h->version).store(kVaudioVersion);
    vaudioField(h->ticksPerSecond).store(ticksPerSecond());
    vaudioField(h->startQpc).store(startTicks_);
    vaudioField(h->writePos).store(int64_t{0});
    vaudioField(h->delayMs).store(kVaudioInitialDelayMs);
    // enabled_ is kept outside the block, so a setEnabled made before opening takes effect here.
    vaudioField(h->enabled).store(enabled_.load() ? 1 : 0);
    vaudioField(h->instance).store(vaudioInstance(static_cast<uint32_t>(getpid()), startTicks_));
    vaudioField(h->magic).store(kVaudioMagic);
    // Published last, with release order: a mixer thread that loads a non-null pointer also sees
    // the finished header.
    view_.store(h, std::memory_order_release);
    logLine("vaudio: shared memory ready");
    return true;
}

void VirtualAudioShm::setActive(bool on) {
    if (on == active_.load()) return;
    // A failed open leaves active_ false, so the next call with on set tries again.
    if (on && !open()) return;
    if (on) {
        active_.store(true);
        if (!sinkRegistered_ && hooks_.addSink) hooks_.addSink();
        sinkRegistered_ = true;
    } else {
        active_.store(false);
        // A block that passed its active check before the store above may
        // still be writing a fresh heartbeat; zeroing it first would leave
        // the reader believing in a live writer for another 500 ms. The
        // wait is for one block copy at most.
        while (writing_.load()) std::this_thread::yield();
        if (VaudioShmHeader* h = view_.load(std::memory_order_acquire))
            vaudioField(h->writerHeartbeat).exchange(int64_t{0});
    }
    logLine(on ? "vaudio: on" : "vaudio: off");
}

void VirtualAudioShm::onAudio(const float* interleaved, int frames, int64_t position) {
    // Dekker-style with setActive(false): either this sees active cleared,
    // or turning off sees writing_ set and waits for the block to finish.
    writing_.store(true);
    VaudioShmHeader* h = view_.load(std::memory_order_acquire);
    if (active_.load() && h && frames > 0) {
        writeVaudioBlock(h, interleaved, frames, position);
        vaudioField(h->writerHeartbeat).exchange(heartbeatNowMs(clock_));
        blocks_.fetch_add(1, std::memory_order_relaxed);
    }
    writing_.store(false);
}

void VirtualAudioShm::updateDelay(double latencyMs) {
    VaudioShmHeader* h = view_.load(std::memory_order_acquire);
    if (!h) return;
    // The estimator returns nothing when there is no new delay to publish; the block then keeps
    // its last value.
    if (std::optional<int32_t> d = delay_.add(latencyMs)) vaudioField(h->delayMs).exchange(*d);
}

void VirtualAudioShm::setEnabled(bool enabled) {
    enabled_.store(enabled);
    if (VaudioShmHeader* h = view_.load(std::memory_order_acquire)) vaudioField(h->enabled).exchange(enabled ? 1 : 0);
}

// Reaches the block only through a later updateDelay that yields a value.
void VirtualAudioShm::setOffset(int64_t ms) { delay_.setOffset(ms); }

void VirtualAudioShm::close() {
    // The sink goes first: onAudio writes through the mapping released below, and this path does
    // not wait for writing_ as setActive(false) does.
    if (sinkRegistered_ && hooks_.removeSink) hooks_.removeSink();
    sinkRegistered_ = false;
    active_.store(false);
    if (VaudioShmHeader* h = view_.exchange(nullptr)) vaudioField(h->writerHeartbeat).exchange(int64_t{0});
    mapping_.close();
}

Json VirtualAudioShm::stats() const {
    Json s = Json::object();
    s.set("active", active_.load());
    s.set("enabled", enabled_.load());
    s.set("blocks", static_cast<long long>(blocks_.load()));
    if (VaudioShmHeader* h = view_.load(std::memory_order_acquire)) {
        const int64_t nowMs = heartbeatNowMs(clock_);
        s.set("delayMs", vaudioField(h->delayMs).load());
        s.set("reading", heartbeatFresh(nowMs, vaudioField(h->readerHeartbeat).load(), kReaderHeartbeatLimitMs));
        s.set("readerBlocks", static_cast<long long>(vaudioField(h->readerBlocks).load()));
        s.set("readerSilent", static_cast<long long>(vaudioField(h->readerSilent).load()));
        s.set("readerLate", static_cast<long long>(vaudioField(h->readerLate).load()));
    }
    return s;
}
