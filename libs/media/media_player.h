// MediaPlayer: the decoder behind a media source (a file), a live network
// input (a stream address) and a phone stream (the live pipe). A thin face
// over one DecoderSession per mode (decoder_session.h): the ffmpeg child on
// anonymous pipes (FfmpegChildSession, files and addresses), the in-process
// libav path (InProcessSession, files; it hands a file it cannot play to the
// ffmpeg child) and the live pipe (LiveSession). Pictures wait in the
// player's MediaFrameQueue and are picked by the render thread against the
// clock of the player's push channel, into which the sound goes.
//
// Threads: the render thread (start..., takeFrame, recycleFrame, the flags);
// the session's own threads (see each session); a phone session's thread
// and its sound thread (the lp* calls). The destructor stops the session,
// closes a live pipe left open and joins everything, so it may block:
// owners drop players through destroyMediaPlayerAsync.
//
// The player's playerMutex is its SessionHost's mutex (decoder_session.h);
// it also guards the swap of the session (a hand-over) and the stop flag.
#pragma once

#include "libs/common/clock.h"
#include "libs/media/decoder_session.h"
#include "libs/media/phone_settings.h"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

class LiveSession;

class MediaPlayer : public PlayerFlags {
public:
    // audio: where the sound goes and whose clock the pictures follow;
    // null plays pictures on their own clock and drops the sound.
    explicit MediaPlayer(AudioPushTarget* audio);
    ~MediaPlayer();
    MediaPlayer(const MediaPlayer&) = delete;
    MediaPlayer& operator=(const MediaPlayer&) = delete;

    // The flags the render thread reads without the lock (ended, hasFailed,
    // outputSeen, keepAlpha, durationMs, mediaArrived) and pushGeneration
    // come from PlayerFlags.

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
    // Any other mode (the phone sessions): the session is started with this
    // player's host; channelId and logName as for the modes above. Once per
    // player.
    void startSession(std::unique_ptr<DecoderSession> session, const std::string& channelId,
                      const std::string& logName);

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
    // into the channel. See live_session.h; without setUpLive they do
    // nothing (lpOpen and lpWrite refuse).

    // The phone's settings, the channel of its sound and the prefix of its
    // log lines; once, before the first lpOpen. Pictures are fitted into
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
    // The sound thread a session hands to lpClose for joining.
    std::thread soundThread;
    // The clock of the live pipe's timing (tests hand a fake one); before
    // lpOpen.
    void setClock(Clock& clock) { host_.clock = &clock; }

private:
    // Before the session starts: the push channel and the log's name.
    void name(const std::string& channelId, const std::string& logName);
    void launch(std::unique_ptr<DecoderSession> session);
    // A session's thread: `next` replaces the session that calls.
    void handOver(std::unique_ptr<DecoderSession> next);

    SessionHost host_;
    // playerMutex (host_.mutex): the session runs (session_), the one that
    // handed over to it (previous_, its thread ending), and whether the
    // player is stopping; both sessions are fixed once stopping_ is set.
    std::unique_ptr<DecoderSession> session_;
    std::unique_ptr<DecoderSession> previous_;
    bool stopping_ = false;
    // The live pipe's session (the session itself, set by setUpLive): the
    // lp* calls go to it. Render thread and the phone session's threads.
    LiveSession* live_ = nullptr;
};

// Destroys a player on a thread of the media reaper (thread_reaper.h), so
// that stopping a decoder never blocks the caller. A null pointer does
// nothing.
void destroyMediaPlayerAsync(std::unique_ptr<MediaPlayer> player);
// Waits (up to timeoutMs) until every player handed to
// destroyMediaPlayerAsync is gone: the engine's shut-down calls it before
// the audio engine, which their threads push into, goes away. False on
// time-out.
bool waitForDroppedMediaPlayers(int timeoutMs);
