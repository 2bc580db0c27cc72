// The virtual microphone as an ALSA capture device, loaded into any program
// that opens it (the in-process analogue of a capture filter): stereo 48 kHz
// as 16-bit or float samples, periods of 240 to 4800 frames. A thread of the
// program runs the capture loop (capture_reader.h) from start to stop and
// fills the device's buffer at the real-time rate; without an engine the
// buffer fills with silence.
//
// pcm.mivora_studio_microphone { type mivora_studio }
// pcm_type.mivora_studio { lib "<folder>/libasound_module_pcm_mivora_studio.so" }
#include "libs/common/clock.h"
#include "libs/protocol/vaudio_shm.h"
#include "vaudio/capture_reader.h"

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// With 4 bytes a frame for 16-bit stereo and 8 for float, the byte limits set from these two
// constants are 960 and 38400. 960 bytes is 240 frames of 16-bit but 120 of float, so pcmStart
// clamps the period again in frames.
constexpr int kMinPeriodFrames = 240;
constexpr int kMaxPeriodFrames = 4800;

// One open device. `mutex` guards ring, produced and consumed between the
// capture thread and the program's calls; it is never held across a wait.
struct MivoraPcm {
    // Lives inside this struct and points back to it through private_data, so the struct must stay
    // allocated until ALSA calls pcmClose.
    snd_pcm_ioplug_t io{};
    // A pipe used as a doorbell: the capture thread writes a byte after each buffer, and ALSA
    // polls the read end.
    int wakeRead = -1, wakeWrite = -1;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<float> ring;  // buffer_size frames, indexed by position mod buffer_size
    // Running totals that wrap only when used as a ring index; produced - consumed is the number
    // of frames waiting.
    uint64_t produced = 0;    // frames the capture thread has written
    uint64_t consumed = 0;    // frames the program has taken
    // Set by the capture thread and cleared by pcmPrepare alone, so the error lasts until the
    // program prepares again.
    bool overrun = false;
};

// 16-bit output: clamped, scaled by 32767, rounded to the nearest (ties to even).
int16_t toPcm16(float v) { return static_cast<int16_t>(std::lrintf(std::clamp(v, -1.0f, 1.0f) * 32767.0f)); }

// Capture thread: every 4 ms, every due buffer into the ring.
void captureLoop(MivoraPcm* p, int periodFrames) {
    // Created on the capture thread and used by it alone; each start begins with a new reader and
    // a new mapping.
    VaudioCapture capture(systemClock(), VaudioCapture::Options{vaudioShmNameFromEnv(), periodFrames});
    const uint64_t size = p->io.buffer_size;
    const auto deliver = [&](const float* s, int n, bool) {
        {
            std::lock_guard<std::mutex> lock(p->mutex);
            for (int i = 0; i < n; ++i) {
                // The index wraps per frame, then doubles for stereo: with size 960 and produced
                // 900, a 240-frame buffer fills slots 900 to 959 and then 0 to 179.
                const size_t at = static_cast<size_t>((p->produced + static_cast<uint64_t>(i)) % size) * 2;
                p->ring[at] = s[2 * i];
                p->ring[at + 1] = s[2 * i + 1];
            }
            p->produced += static_cast<uint64_t>(n);
            // A full ring (difference equal to size) has lost nothing yet; one frame more means
            // unread sound was overwritten.
            if (p->produced - p->consumed > size) p->overrun = true;
        }
        // Sent after the lock is released, so the woken program doesn't run straight into the
        // mutex. If the pipe is full the write fails without blocking, and the bytes already in it
        // keep the descriptor readable.
        const char byte = 1;
        (void)!::write(p->wakeWrite, &byte, 1);
        // Delivery is never refused, so a program that stops reading gets an overrun and the
        // capture position still follows the clock.
        return true;
    };
    int64_t next = monotonicTicks();
    while (!p->stop.load()) {
        next += 40000;
        // After a late wake the schedule restarts from now; no wakes need making up, because one
        // cycle delivers every buffer that is due.
        if (next < monotonicTicks()) next = monotonicTicks();
        sleepUntilTicksLoose(next);
        capture.cycle(deliver);
    }
}

// A second start while the thread exists changes nothing. The stop flag must be cleared before the
// thread is created, since pcmStop leaves it set and the loop would end at once.
int pcmStart(snd_pcm_ioplug_t* io) {
    auto* p = static_cast<MivoraPcm*>(io->private_data);
    if (p->thread.joinable()) return 0;
    p->stop.store(false);
    const int period = std::clamp(static_cast<int>(io->period_size), kMinPeriodFrames, kMaxPeriodFrames);
    p->thread = std::thread(captureLoop, p, period);
    return 0;
}

// Must be called without the mutex: the thread takes it to deliver, so joining while holding it
// would deadlock. Does nothing harmful when no thread was started, and leaves the ring and its
// counters as they are.
int pcmStop(snd_pcm_ioplug_t* io) {
    auto* p = static_cast<MivoraPcm*>(io->private_data);
    p->stop.store(true);
    if (p->thread.joinable()) p->thread.join();
    return 0;
}

// Gives ALSA the write position within the buffer: 1200 frames produced into a 960-frame buffer
// reads as 240. The overrun is reported here as -EPIPE.
snd_pcm_sframes_t pcmPointer(snd_pcm_ioplug_t* io) {
    auto* p = static_cast<MivoraPcm*>(io->private_data);
    std::lock_guard<std::mutex> lock(p->mutex);
    if (p->overrun) return -EPIPE;
    return static_cast<snd_pcm_sframes_t>(p->produced % io->buffer_size);
}

snd_pcm_sframes_t pcmTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                              snd_pcm_uframes_t size) {
    auto* p = static_cast<MivoraPcm*>(io->private_data);
    std::lock_guard<std::mutex> lock(p->mutex);
    const uint64_t avail = p->produced - p->consumed;
    // Hands over no more than has been captured, so the result may be short, or zero.
    size = std::min<snd_pcm_uframes_t>(size, avail);
    for (snd_pcm_uframes_t i = 0; i < size; ++i) {
        const size_t at = static_cast<size_t>((p->consumed + i) % io->buffer_size) * 2;
        for (int c = 0; c < 2; ++c) {
            const snd_pcm_channel_area_t& a = areas[c];
            // ALSA gives `first` and `step` in bits. For interleaved 16-bit stereo the step is 32
            // and the right channel starts at bit 16, so its sample in frame 10 lies at (16 + 320)
            // / 8 = byte 42.
            auto* base = static_cast<char*>(a.addr) + (a.first + (offset + i) * a.step) / 8;
            if (io->format == SND_PCM_FORMAT_FLOAT_LE)
                *reinterpret_cast<float*>(base) = p->ring[at + static_cast<size_t>(c)];
            else
                *reinterpret_cast<int16_t*>(base) = toPcm16(p->ring[at + static_cast<size_t>(c)]);
        }
    }
    p->consumed += size;
    return static_cast<snd_pcm_sframes_t>(size);
}

int pcmPrepare(snd_pcm_ioplug_t* io) {
    auto* p = static_cast<MivoraPcm*>(io->private_data);
    // The thread has to be gone before the ring is reallocated, and stopped before the lock is
    // taken.
    pcmStop(io);
    std::lock_guard<std::mutex> lock(p->mutex);
    // The buffer size is settled by now; two floats per frame.
    p->ring.assign(static_cast<size_t>(io->buffer_size) * 2, 0.0f);
    p->produced = p->consumed = 0;
    p->overrun = false;
    char drain[64];
    // Removes wake bytes left from an earlier run. The read end doesn't block, so the loop ends
    // when the pipe is empty.
    while (::read(p->wakeRead, drain, sizeof drain) > 0) {
    }
    return 0;
}

int pcmPollRevents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents) {
    auto* p = static_cast<MivoraPcm*>(io->private_data);
    if (nfds != 1) return -EINVAL;
    char drain[64];
    // Drain first, count second: a buffer that arrives after the drain leaves its own byte in the
    // pipe, so its wake isn't lost. Until a whole period is waiting the program sees no event, and
    // an error on the pipe is also passed on as POLLIN.
    while (::read(p->wakeRead, drain, sizeof drain) > 0) {
    }
    std::lock_guard<std::mutex> lock(p->mutex);
    *revents = (pfd[0].revents & (POLLERR | POLLHUP)) || p->produced - p->consumed >= io->period_size ? POLLIN : 0;
    return 0;
}

int pcmClose(snd_pcm_ioplug_t* io) {
    auto* p = static_cast<MivoraPcm*>(io->private_data);
    // The thread writes to the pipe, so it's joined before the descriptors close. `io` is part of
    // `p` and is gone after the delete.
    pcmStop(io);
    ::close(p->wakeRead);
    ::close(p->wakeWrite);
    delete p;
    return 0;
}

// One table serves all open devices; the state of each is reached through private_data.
const snd_pcm_ioplug_callback_t kCallbacks = [] {
    snd_pcm_ioplug_callback_t c{};
    c.start = pcmStart;
    c.stop = pcmStop;
    c.pointer = pcmPointer;
    c.transfer = pcmTransfer;
    c.prepare = pcmPrepare;
    c.poll_revents = pcmPollRevents;
    c.close = pcmClose;
    return c;
}();

}  // namespace

// The formats, rates and sizes the device offers.
int mivoraPcmSetConstraints(snd_pcm_ioplug_t* io) {
    static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_FLOAT_LE};
    int err = 0;
    // Stops at the first limit ALSA refuses and returns its error code.
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 2, formats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 2, 2)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, kVaudioSampleRate, kVaudioSampleRate)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, kMinPeriodFrames * 4,
                                               kMaxPeriodFrames * 8)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 16)) < 0)
        return err;
    return 0;
}

extern "C" SND_PCM_PLUGIN_DEFINE_FUNC(mivora_studio) {
    (void)root;
    snd_config_iterator_t i, next;
    // Accepts only the fields a definition of this type may carry; an unknown one fails the open
    // with a message.
    snd_config_for_each(i, next, conf) {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(n, &id) < 0) continue;
        const std::string key = id;
        if (key == "comment" || key == "type" || key == "hint") continue;
        SNDERR("Unknown field %s", id);
        return -EINVAL;
    }
    if (stream != SND_PCM_STREAM_CAPTURE) {
        SNDERR("Mivora Studio Microphone is a capture device");
        return -EINVAL;
    }
    auto* p = new MivoraPcm;
    int fds[2];
    // Non-blocking is required at both ends: the drain loops read until empty, and the capture
    // thread mustn't stall on a full pipe.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        delete p;
        return -errno;
    }
    p->wakeRead = fds[0];
    p->wakeWrite = fds[1];
    p->io.version = SND_PCM_IOPLUG_VERSION;
    p->io.name = "Mivora Studio Microphone";
    p->io.callback = &kCallbacks;
    p->io.private_data = p;
    p->io.poll_fd = p->wakeRead;
    p->io.poll_events = POLLIN;
    p->io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC;
    int err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
    // Without a created device there's nothing for ALSA to close, so the pipe and struct are
    // released by hand. Once creation succeeds, snd_pcm_ioplug_delete does that through pcmClose.
    if (err < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        delete p;
        return err;
    }
    if ((err = mivoraPcmSetConstraints(&p->io)) < 0) {
        snd_pcm_ioplug_delete(&p->io);  // calls pcmClose
        return err;
    }
    *pcmp = p->io.pcm;
    return 0;
}

extern "C" {
SND_PCM_PLUGIN_SYMBOL(mivora_studio)
}
