// MediaPlayer: the decoder behind a media source (a file) and a live network
// input (a stream address). Two decoding paths: an ffmpeg child that writes
// raw pictures and sound into two anonymous pipes (its pipe:3 and pipe:4),
// and the in-process path on the libav layer (two demuxers, one for
// pictures, one for sound). Pictures wait in a MediaFrameQueue and are
// picked by the render thread against the clock of the player's push
// channel, into which the sound goes.
//
// Threads: the render thread (start, takeFrame, recycleFrame, the flags),
// the session thread (opens the input, then reads pictures; for a phone
// stream it writes the live pipe), the sound thread (the audio pipe, or
// in-process sound decoding; a phone session's sound thread calls
// lpSound), the stderr reader of the child, and for a live pipe its
// picture thread (the live decoding thread or the ffmpeg pipe reader) and
// the live decoder's log reader. The destructor stops and joins them all
// and kills the child, so it may block: owners destroy players on a
// detached thread (destroyMediaPlayerAsync).
//
// playerMutex guards the queue (queue_), errorText_, lastStderrLine_,
// decoderName_, the frame size, the live status pair, the swap of
// livePipe_ and its free frame slots; held only for short copies and queue
// operations, never while waiting for a child or a pipe (the live decoding
// thread waits on it for a free slot). Inside it the audio engine's clock
// is read (its own locks only): lock order is playerMutex, then the audio
// engine's. The live pipe's own mutexes are never held with it.
#pragma once

#include "libs/common/clock.h"
#include "libs/common/process.h"
#include "libs/seams/audio_services.h"
#include "libs/media/media_frame_queue.h"
#include "libs/media/phone_settings.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class MediaPlayer {
public:
    // audio: where the sound goes and whose clock the pictures follow;
    // null plays pictures on their own clock and drops the sound.
    explicit MediaPlayer(AudioPushTarget* audio);
    ~MediaPlayer();
    MediaPlayer(const MediaPlayer&) = delete;
    MediaPlayer& operator=(const MediaPlayer&) = delete;

    // Flags read by the render thread without the lock. ended and hasFailed
    // are final.
    std::atomic<bool> ended{false};
    std::atomic<bool> hasFailed{false};
    std::atomic<bool> outputSeen{false};
    std::atomic<bool> keepAlpha{false};
    std::atomic<double> durationMs{0};
    // The push generation of the channel (AudioPushTarget::resetPush),
    // set before start.
    int64_t pushGeneration = 0;

    // A file (an absolute path): loop, the largest picture (at least 16 x
    // 16) and rate (1..240), the push channel. Render thread; returns at
    // once, failures come through hasFailed.
    void start(const std::string& path, bool loop, int maxWidth, int maxHeight, int fps,
               const std::string& channelId);
    // A live input address (srt://, udp://, ...); pictures letterboxed into
    // width x height (even, at least 16) at fps (1..120). maskText is
    // replaced by "****" in logged decoder lines.
    void startLive(const std::string& url, int width, int height, int fps, const std::string& channelId,
                   const std::string& logName, const std::string& maskText);

    // Render thread: the picture due at `now` (engine ticks) into frame;
    // true when one was handed out. recycleFrame gives it back after upload.
    bool takeFrame(VideoFrame& frame, int64_t now);
    void recycleFrame(VideoFrame& frame);

    // The Arabic reason of the failure; empty while there is none.
    std::string lastError();
    // "ffmpeg", "ffmpeg-live", "mf-cpu" or "mf-audio"; empty before the
    // input is open.
    std::string decoderName();

    // ---- The live pipe: a phone stream's H.264 access units and 16-bit
    // PCM with sender times (microseconds), decoded on the live decoding
    // thread or by an ffmpeg child, shown on the clock of the sound pushed
    // into the channel. See live_pipe.h.
    struct LivePipe;

    // The phone's settings, the channel of its sound and the prefix of its
    // log lines; before the first lpOpen. Pictures are fitted into
    // width x height (even, 16..4096) at fps (1..240).
    void setUpLive(const PhoneSettings& phone, const std::string& channelId, const std::string& logName);
    // Before each lpOpen (session thread): whether the stream's sound is
    // wanted, and the frame pick's sound-clock state started afresh.
    void lpPrepareClock(bool soundWanted);
    // Session thread, once per stream while there is no pipe: true when the
    // pipe decodes (on the live decoding thread, else through ffmpeg);
    // false with the reason in the status pair.
    bool lpOpen();
    // Session thread: one access unit (Annex B) or a configuration packet
    // (SPS and PPS, any time). False when the decoder is gone: the session
    // ends the stream.
    bool lpWrite(const uint8_t* data, size_t size, bool isConfig, int64_t ptsUs);
    // One sound thread per pipe: interleaved stereo 16-bit frames at 48 kHz
    // whose first frame the sender stamped ptsUs.
    void lpSound(const int16_t* samples, size_t frameCount, int64_t ptsUs);
    // Any thread: a pipe exists and has delivered a picture or sound.
    bool lpHasOutput();
    // Session thread, after its last lpWrite and once its sound thread
    // finished (joined here when it sits in soundThread): ends the decoder,
    // joins its threads and drops the pipe. Nothing without a pipe.
    void lpClose();
    // The session's state ("waiting", "ok", "error") and its Arabic message.
    // Any thread.
    void setStatus(const std::string& state, const std::string& message);
    std::string status(std::string& message);
    // The player has delivered sound or a picture (stays set across pipes).
    std::atomic<bool> mediaArrived{false};
    // The sound thread a session hands to lpClose for joining.
    std::thread soundThread;
    // The clock of the live pipe's timing (tests hand a fake one); before
    // lpOpen.
    void setClock(Clock& clock) { clock_ = &clock; }

private:
    bool lpStartGpu();
    void lpRunGpu(LivePipe* pipe, struct GpuStartSignal* signal);
    bool lpStartFfmpeg();
    void lpPipeReader(LivePipe* pipe, int fifoFd, int width, int height);
    void lpDecoderLog(int fd);
    // playerMutex_ held: a picture for the frame queue; the buffer given is
    // taken over and a spare one (or none) comes back in its place.
    void lpQueueFrame(std::vector<uint8_t>& pixels, int64_t index, int64_t time);
    // playerMutex_ held: a frame's slot goes back to its pipe.
    void lpReleaseSlot(VideoFrame& frame);
    int64_t lpIndexOf(const LivePipe& pipe, int64_t ptsUs, bool clamp) const;
    void closeLivePipeLocked();

    void openFile();
    void openLive();
    void runDecoder(const std::vector<std::string>& args, int width, int height, bool withAudio);
    void readPictures(int fd, int width, int height);
    void readAudioPipe(int fd);
    void readStderr(int fd);
    bool openInProcess(bool force);
    void decodeInProcessSound(const std::string& fileName, double soundOffset);
    void pushSound(const float* frames, uint64_t count, bool live);
    void fail(const std::string& text, bool beforeDecoder);

    AudioPushTarget* const audio_;
    std::string inputPath_;
    bool loop_ = true;
    int maxWidth_ = 1920, maxHeight_ = 1080, maxFps_ = 60;
    std::string channelId_;
    bool isLive_ = false;
    std::string logName_;
    std::string maskText_;
    std::string pipeBase_;  // the log label of this session's pipes

    std::thread sessionThread_, soundThread_, stderrThread_;
    std::atomic<bool> stopFlag_{false};
    // The decoder child: owned by the session thread until the destructor
    // (after the joins); the pointer is published for the destructor's kill.
    std::unique_ptr<ChildProcess> child_;
    std::atomic<ChildProcess*> decoderProcess_{nullptr};

    std::mutex playerMutex_;
    std::condition_variable wake_;  // with playerMutex_: a picture was taken or room was made
    MediaFrameQueue queue_;
    std::string errorText_;
    std::string lastStderrLine_;
    std::string decoderName_;

    // The ffmpeg child of a file ended cleanly at decoderEndedAt_ (engine
    // ticks); the player ends once the queued pictures are shown.
    std::atomic<bool> decoderEnded_{false};
    std::atomic<int64_t> decoderEndedAt_{0};

    // In-process path.
    bool inProcess_ = false;  // under playerMutex_ once set
    std::atomic<bool> pictureEnded_{false};
    std::atomic<bool> soundEnded_{false};
    bool hasPicture_ = false;
    double endLimit_ = 0;  // the file's length in 48 kHz samples, 0 when unknown

    // Live pipe. livePipe_ is set by lpOpen and dropped by lpClose (under
    // playerMutex_, which also guards the status pair and the pipe's free
    // slots); the pipe's own mutexes are never held with playerMutex_.
    Clock* clock_ = &systemClock();
    PhoneSettings phone_;
    int frameWidth_ = 1920, frameHeight_ = 1080;
    double fps_ = 60;
    std::unique_ptr<LivePipe> livePipe_;
    std::string statusState_, statusMessage_;
    std::thread pictureThread_, decoderLogThread_;
};

// Destroys a player on a detached thread of its own, so that stopping a
// decoder never blocks the caller. A null pointer does nothing.
void destroyMediaPlayerAsync(std::unique_ptr<MediaPlayer> player);
// Waits (up to timeoutMs) until every player handed to
// destroyMediaPlayerAsync is gone: the engine's shut-down calls it before
// the audio engine, which their threads push into, goes away. False on
// time-out.
bool waitForDroppedMediaPlayers(int timeoutMs);
