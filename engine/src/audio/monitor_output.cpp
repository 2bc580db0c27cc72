// The monitor thread: plays the monitor bus on the chosen sink through a
// libpulse playback stream, reopening it after every failure.
#include "audio/audio_mixer.h"
#include "audio/pulse_client.h"
#include "libs/seams/audio_format.h"
#include "libs/common/log.h"

#include <algorithm>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace {

// Up to 2 s, ending early on stop or a device change.
void failurePause(AudioMixer& m) {
    for (int i = 0; i < 20 && !m.monitorStop.load() && !m.deviceChanged.load(); ++i) usleep(100 * 1000);
}

// Hands the server what the ring holds, oldest first. The server's queue
// is padded with silence only when it would otherwise run dry (below 10 ms),
// so a ring that is briefly empty between two mixer blocks makes no gap.
// Returns false when the stream refused the write.
bool refill(pa_stream* s, AudioRing& ring) {
    constexpr size_t kLowMark = size_t(kBlockFrames) * 8;  // one block of stereo float
    size_t writable = pa_stream_writable_size(s);
    if (writable == size_t(-1)) return false;
    const pa_buffer_attr* attr = pa_stream_get_buffer_attr(s);
    size_t queued = attr && attr->tlength > writable ? attr->tlength - writable : 0;
    writable -= writable % 8;
    const uint64_t wanted = std::min<uint64_t>(ring.count(), writable / 8);
    size_t bytes = size_t(wanted) * 8;
    if (queued + bytes < kLowMark) bytes = std::min(writable, kLowMark - queued);
    if (bytes == 0) return true;
    void* data = nullptr;
    size_t got = bytes;
    if (pa_stream_begin_write(s, &data, &got) < 0 || !data) return false;
    bytes = std::min(bytes, got - got % 8);
    const uint64_t frames = bytes / 8;
    auto* out = static_cast<float*>(data);
    const uint64_t n = ring.take(out, std::min<uint64_t>(frames, wanted));
    std::memset(out + 2 * n, 0, (frames - n) * 8);
    return pa_stream_write(s, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) >= 0;
}

// One opening of the device and its playing; returns when playing ends.
void playOnce(AudioMixer& m) {
    m.deviceChanged.store(false);
    const std::string device = m.monitorDevice();
    PulseClient client;
    pa_stream* s = nullptr;
    Result<> opened = client.connect(5000, &m.monitorStop);
    if (opened) {
        pa_channel_map map;
        pa_channel_map_init_stereo(&map);
        s = pa_stream_new(client.context(), "Mivora Studio monitor", engineSampleFormat(), &map);
        pa_buffer_attr attr = playbackBufferAttr(30);
        // A chosen sink is never swapped for another; its loss reopens it.
        auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | (device.empty() ? 0 : PA_STREAM_DONT_MOVE));
        if (s && pa_stream_connect_playback(s, device.empty() ? nullptr : device.c_str(), &attr, flags, nullptr,
                                            nullptr) >= 0)
            opened = client.waitReady(s, 5000, &m.monitorStop);
        else
            opened = Failure{client.errorText(), ""};
    }
    if (!opened) {
        if (!m.monitorStop.load()) {
            logLine("monitor device failed %s", opened.failure().reason.c_str());
            failurePause(m);
        }
    } else {
        while (!m.monitorStop.load() && !m.deviceChanged.load() && m.monitorActive.load()) {
            m.flushLog();
            if (!refill(s, m.monitorRing)) break;
            // 5 ms: the pace at which the mixer hands over its blocks.
            if (!client.iterate(5) || !client.good()) break;
            if (pa_stream_get_state(s) != PA_STREAM_READY) break;
        }
    }
    if (s) {
        if (pa_stream_get_state(s) == PA_STREAM_READY) pa_stream_disconnect(s);
        pa_stream_unref(s);
    }
}

}  // namespace

void monitorLoop(AudioMixer& m) {
    pthread_setname_np(pthread_self(), "monitor");
    while (!m.monitorStop.load()) {
        // The mixer's log lines are written here, off the real-time thread.
        m.flushLog();
        if (!m.monitorActive.load()) {
            // Idle: nothing open, and no stale sound waiting for the next
            // start. Woken at once when a channel is monitored; the timeout
            // only paces the writing of the mixer's log lines.
            m.monitorRing.reset();
            m.waitWhileMonitorIdle(250);
            continue;
        }
        playOnce(m);
    }
}
