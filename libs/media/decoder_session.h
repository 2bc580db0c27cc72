// The decoding modes of a MediaPlayer: each is a DecoderSession (the ffmpeg
// child on anonymous pipes, the in-process libav path, the live pipe of a
// phone stream, and the phone sessions to come), and the player is a thin
// face over the one it runs. A session owns everything of its mode: its
// threads, its child process, its decoders and flags. What it shares with
// the player is the SessionHost the player lends it.
#pragma once

#include "libs/common/clock.h"
#include "libs/media/media_frame_queue.h"
#include "libs/seams/audio_services.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// The fields of a player its render thread reads without a lock (ended and
// hasFailed are final) and the push generation its owner sets before the
// start; the MediaPlayer shows them as its own, sessions set the flags.
struct PlayerFlags {
    std::atomic<bool> ended{false};
    std::atomic<bool> hasFailed{false};
    std::atomic<bool> outputSeen{false};
    std::atomic<bool> keepAlpha{false};
    std::atomic<double> durationMs{0};
    // The player has delivered sound or a picture (stays set across live pipes).
    std::atomic<bool> mediaArrived{false};
    // The push generation of the channel (AudioPushTarget::resetPush), set
    // before the start.
    int64_t pushGeneration = 0;
};

class DecoderSession;

// What a player lends the session that decodes for it: the frame queue and
// the push channel the player owns, the flags, and the reports of failure
// and status. Owned by the player, it outlives every session of the player.
//
// `mutex` is the player's playerMutex: it guards queue, the error text, the
// decoder name and the status pair, and the session's own state it names;
// held only for short copies and queue operations, never while waiting for
// a child, a pipe or a decoder (a session may wait on a condition with it:
// `wake`, a live pipe's free slot). Inside it the audio engine's clock is
// read (its own locks only): lock order is playerMutex, then the audio
// engine's. A session's own mutexes are never held with it unless the
// session says so. The methods below take it themselves: never call them
// with it held.
class SessionHost {
public:
    // Called on the thread of the session that hands over (see handOver).
    using HandOver = std::function<void(std::unique_ptr<DecoderSession>)>;

    SessionHost(AudioPushTarget* audio, PlayerFlags& flags, HandOver handOver);
    SessionHost(const SessionHost&) = delete;
    SessionHost& operator=(const SessionHost&) = delete;

    // Set by the player before a session starts, fixed while one runs
    // (clock: before a live pipe opens).
    AudioPushTarget* const audio;  // null: no channel; pictures on their own clock, sound dropped
    std::string channelId;
    std::string logName;
    Clock* clock = &systemClock();
    PlayerFlags& flags;

    std::mutex mutex;
    std::condition_variable wake;  // with mutex: a picture was taken, room was made, or a stop
    MediaFrameQueue queue;         // mutex

    // Any thread: interleaved stereo float frames (at most 960) into the
    // push channel; `live` with the live buffer liveMs of a phone stream.
    void pushSound(const float* frames, uint64_t count, bool live, int liveMs = 0);
    // Any thread: the player failed with the user's text (Arabic), which is
    // logged as "media: <text>" before a decoder was chosen, else
    // "media[<logName>]: <text>". hasFailed is set after the text.
    void fail(const std::string& text, bool beforeDecoder);
    std::string lastError();
    // Session thread of a file: true when path is absolute and names
    // something that exists; else the player fails with the missing-file
    // text.
    bool checkFileExists(const std::string& path);

    // Any thread: "ffmpeg", "ffmpeg-live", "mf-cpu" or "mf-audio".
    void setDecoderName(const std::string& name);
    std::string decoderName();

    // Any thread: the session's state ("waiting", "ok", "error") and its
    // Arabic message.
    void setStatus(const std::string& state, const std::string& message);
    std::string status(std::string& message);

    // The session's own thread, as its last act: the session cannot play the
    // input, `next` plays it instead. The player starts `next` and keeps the
    // caller until it goes itself (the caller's thread is then joined).
    // Nothing happens once the player is stopping.
    void handOver(std::unique_ptr<DecoderSession> next);

private:
    HandOver handOver_;
    std::string errorText_;    // mutex
    std::string decoderName_;  // mutex
    std::string statusState_, statusMessage_;  // mutex
};

class DecoderSession {
public:
    // Stops the session when stop() was not called (joining its threads).
    virtual ~DecoderSession() = default;

    // Render thread, or the thread of the session handing over; playerMutex
    // held either way (start never takes it, nor calls the host): starts the
    // session's threads and returns at once; failures come through the
    // host. Once per session.
    virtual void start(SessionHost& host) = 0;

    // The player's destructor, once, before a live pipe left open is closed:
    // the session's threads end and are joined, its child is killed. A live
    // pipe's own threads end at its close. Never called on a thread of the
    // session.
    virtual void stop() = 0;

    // Render thread, playerMutex held: the picture due at `now` (engine
    // ticks) from the host's queue into frame, and the end of the input
    // (flags.ended) once its last picture was shown. True when one was
    // handed out.
    virtual bool pickFrame(VideoFrame& frame, int64_t now) = 0;
};
