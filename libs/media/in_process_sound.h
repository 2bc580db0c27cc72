// The sound of the in-process path: a demuxer and decoder of its own on a
// TaskLoop ("mediasound"), pushed into the player's channel and kept 180 ms
// ahead of the mixer. Holes in the stamps are filled with silence (up to
// 10 s), overlaps cut; the end of a pass is padded with silence to the
// file's length so that a loop stays in step with its pictures.
//
// The loop runs turns back to back and sleeps through timers between them
// (waiting for the mixer, for a channel, for the end); stop() quits it, so a
// stop never waits out a sleep. Everything below is the loop thread's alone.
#pragma once

#include "libs/common/task_loop.h"
#include "libs/media/av_decode.h"
#include "libs/media/decoder_session.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class InProcessSound {
public:
    struct Settings {
        std::string path;
        bool loop = true;
        double endLimit = 0;       // the file's length in 48 kHz samples, 0 when unknown
        double offsetSeconds = 0;  // the edit list's offset of the sound
        bool hasPicture = false;   // without pictures the sound ends the player
    };

    // ended: set once the sound has ended for good (read by the picture
    // side, on the render thread).
    explicit InProcessSound(std::atomic<bool>& ended);
    ~InProcessSound();
    InProcessSound(const InProcessSound&) = delete;
    InProcessSound& operator=(const InProcessSound&) = delete;

    // The session thread, once: opens the sound on the loop and plays it.
    void start(SessionHost& host, Settings settings);
    // Any thread but the loop's: quits the loop and joins it.
    void stop();

private:
    static constexpr int kDone = -1;

    // Loop thread: turns until one asks for a wait (a timer then calls
    // again) or the sound is done.
    void pump();
    // One turn: the milliseconds to wait before the next, 0 for at once,
    // kDone when the sound is over.
    int turn();
    bool open();
    // Pushes decoded frames while the channel's backlog is below the lead;
    // false when it reached it.
    bool pushDecoded(int64_t backlog);
    int decodeStep();
    int feedDecoder();
    // A decoded piece stamped `stamp`: placed on the file's timeline.
    void appendDecoded(int64_t stamp);
    // Frames at the end of local_ (null: silence).
    void append(const float* data, size_t frames);
    void appendSilence(double frames);
    void failSound(int code);

    std::atomic<bool>& ended_;
    SessionHost* host_ = nullptr;
    Settings settings_;
    TaskLoop loop_{"mediasound"};

    AvInput input_;
    AvAudioDecoder decoder_;
    int stream_ = -1;
    AvPacketPtr packet_ = makeAvPacket();
    std::vector<float> local_;    // decoded frames, interleaved stereo
    size_t pushed_ = 0;           // frames of local_ already pushed
    double produced_ = 0;         // frames appended since the start or the last loop
    double silence_ = 0;          // frames of silence still to append
    bool reachedEnd_ = false;
    bool inputEnded_ = false;
    std::vector<float> decoded_;
};
