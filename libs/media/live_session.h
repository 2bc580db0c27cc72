// The live pipe of phone streams as a decoding mode: a phone session (the
// Android screen, AirPlay, iOS over USB) opens a pipe per stream, writes
// H.264 access units with sender times and 16-bit PCM, and closes it; the
// player's lp* calls come here. The sound is pushed live into the player's
// channel and is the pipe's clock; pictures are decoded on the live
// decoding loop (GpuH264, live_gpu.cpp) or, with MIVORA_LIVE_DECODER=ffmpeg
// or when that cannot start, by an ffmpeg child (live_ffmpeg.cpp), and
// queued with their index on that clock.
//
// A phone session that reads its phone on threads of its own derives from
// this class: its start() starts them, its stop() ends and joins them
// before calling LiveSession::stop().
//
// Threads: the phone session's thread (open, write, close), its sound
// thread (sound), the render thread (pickFrame, the slots' return), and per
// open pipe the live decoding loop, or the ffmpeg path's picture reader and
// log reader. The pipe's locks: live_pipe.h.
#pragma once

#include "libs/common/process.h"
#include "libs/media/decoder_session.h"
#include "libs/media/gpu_h264.h"
#include "libs/media/phone_settings.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

struct AccessUnit;

class LiveSession : public DecoderSession {
public:
    // Pictures are fitted into the phone's width x height (even, 16..4096)
    // at its fps (1..240).
    explicit LiveSession(const PhoneSettings& phone);
    ~LiveSession() override;

    // Render thread: the frame queue is set up for a live stream.
    void start(SessionHost& host) override;
    // The player's destructor: the pipe's decoding stops and its child is
    // killed; the pipe itself goes at the close that follows.
    void stop() override;
    bool pickFrame(VideoFrame& frame, int64_t now) override;

    // The player's lp* calls (media_player.h says who calls them).
    void prepareClock(bool soundWanted);
    bool open();
    bool write(const uint8_t* data, size_t size, bool isConfig, int64_t ptsUs);
    void sound(const int16_t* samples, size_t frameCount, int64_t ptsUs);
    bool hasOutput();
    // soundThread: the sound thread the caller hands over for joining.
    void close(std::thread& soundThread);

    struct Pipe;

protected:
    SessionHost* host() const { return host_; }

private:
    // ---- the live decoding loop (live_gpu.cpp)
    bool startGpu(Pipe& pipe);
    // Loop thread: the decoder and the frame slots; false when either is
    // missing (ffmpeg decodes then).
    bool openGpu(Pipe& pipe);
    bool makeSlots(Pipe& pipe, std::string& errorText);
    // Loop thread: decodes queued units while the sound clock allows.
    void drainUnits(Pipe& pipe);
    // Loop thread: the unit stamped ptsUs is more than three frames ahead
    // of what the channel has played.
    bool aheadOfClock(Pipe& pipe, int64_t ptsUs);
    void decodeUnit(Pipe& pipe, AccessUnit& unit);
    // Loop thread, inside decode: a decoded picture into a free slot.
    void onPicture(Pipe& pipe, const GpuH264::Pic& pic);
    // A free slot, waiting for one (a queued picture not shown yet makes
    // room); null when the pipe stops.
    std::shared_ptr<FrameSlot> takeFreeSlot(Pipe& pipe);
    void queueSlot(Pipe& pipe, std::shared_ptr<FrameSlot> slot, int64_t time);
    void closeGpu(Pipe& pipe, std::thread& soundThread);

    // ---- the ffmpeg child (live_ffmpeg.cpp)
    bool startFfmpeg(Pipe& pipe);
    // The FIFO the child writes pictures into, opened for reading; -1 when
    // it cannot be made.
    int makeFifo(Pipe& pipe);
    // Waits for the child to open its end of the FIFO: the first bytes, or
    // its end; false when the pipe stops or the wait fails.
    bool awaitChildOutput(Pipe& pipe, int fifoFd);
    bool writeToChild(Pipe& pipe, const uint8_t* data, size_t size, bool isConfig, int64_t ptsUs);
    void readPictures(Pipe& pipe, int fifoFd, int width, int height);
    void readDecoderLog(int fd);
    void closeFfmpeg(Pipe& pipe, std::thread& soundThread);

    // ---- the sound clock (live_session.cpp), the sound thread's
    // The sender's clock against the local one: a jump re-bases the sound.
    void followSenderClock(Pipe& pipe, int64_t ptsUs, size_t frameCount);
    // Where a packet meant for frame `target` goes: a hole before it filled
    // with silence (or jumped over, beyond a second); the frames of it to
    // skip, when it overlaps what was pushed.
    int64_t placeSound(Pipe& pipe, int64_t target, int64_t count);
    void pushSamples(Pipe& pipe, const int16_t* from, size_t frames);

    // ---- shared (live_session.cpp)
    bool queueUnit(Pipe& pipe, const uint8_t* data, size_t size, bool isConfig, int64_t ptsUs);
    // playerMutex held: a picture for the frame queue; the buffer given is
    // taken over and a spare one (or none) comes back in its place.
    void queueFrame(std::vector<uint8_t>& pixels, int64_t index, int64_t time);
    // playerMutex held: a frame's slot goes back to its pipe.
    void releaseSlot(VideoFrame& frame);
    int64_t indexOf(const Pipe& pipe, int64_t ptsUs, bool clamp) const;
    // A picture or sound came out of the pipe.
    void noteOutput(Pipe& pipe);

    const PhoneSettings phone_;
    const int frameWidth_, frameHeight_;
    const double fps_;
    SessionHost* host_ = nullptr;
    std::atomic<bool> stopping_{false};
    // Set by open and dropped by close (the swap under playerMutex); read
    // without the lock by the session's own threads, which alone change it.
    std::unique_ptr<Pipe> pipe_;
    // The ffmpeg path's child, published for stop()'s kill.
    std::atomic<ChildProcess*> child_{nullptr};
};
