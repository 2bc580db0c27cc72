// The in-process path of a file on the libav layer: two demuxers with their
// own edit-list handling off (the offsets of readEditList applied once), one
// for the pictures, one for the sound (InProcessSound). Pictures are due in
// 48 kHz samples. A file it would play differently from ffmpeg (VP8/VP9,
// whose alpha ffmpeg keeps; a rotated picture, which ffmpeg turns upright)
// or cannot open is handed over to the fallback session (the ffmpeg child),
// unless the path is forced.
//
// Threads: the session thread ("mediafile": the checks, then the picture
// loop, at most 4 pictures ahead, waiting on the player's `wake` for room)
// and the sound's TaskLoop ("mediasound"). stop() ends and joins both.
#pragma once

#include "libs/common/failure.h"
#include "libs/media/av_decode.h"
#include "libs/media/decoder_session.h"
#include "libs/media/edit_list.h"
#include "libs/media/in_process_sound.h"
#include "libs/media/media_decoder_args.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class InProcessSession final : public DecoderSession {
public:
    struct Settings {
        std::string path;  // absolute
        bool loop = true;
        PlayerLimits limits{1920, 1080, 60};
        bool forced = false;  // play what ffmpeg would play differently too
    };
    // Makes the session that plays a file this one leaves.
    using Fallback = std::function<std::unique_ptr<DecoderSession>()>;

    InProcessSession(Settings settings, Fallback fallback);
    ~InProcessSession() override;

    void start(SessionHost& host) override;
    void stop() override;
    bool pickFrame(VideoFrame& frame, int64_t now) override;

private:
    // What the checks found; the picture reader stays in pictures_.
    struct OpenedFile {
        bool hasSound = false;
        double durationMs = 0;
        EditListOffsets edits;
        double rate = 30;
        int width = 0, height = 0;  // of the pictures delivered
    };

    // Session thread.
    void run();
    // The checks, up to the first picture decoded; a refusal's reason
    // (English, its code in hex) otherwise.
    Result<OpenedFile> open();
    Result<> openPictures(OpenedFile& file, int videoStream);
    Result<> checkSoundDecoder();
    Result<> decodeFirstPicture(OpenedFile& file);
    // The format into the queue, the decoder's name, the log line.
    void publish(const OpenedFile& file);
    void playPictures(const OpenedFile& file);
    // Waits (10 ms at most) until the queue has room for a picture; false
    // when it has none yet or the session stops (stopping_ says which).
    bool waitForRoom();

    const Settings settings_;
    const Fallback fallback_;
    std::string name_;  // the file's name, for the log
    SessionHost* host_ = nullptr;
    std::thread sessionThread_;
    std::atomic<bool> stopping_{false};

    AvVideoReader pictures_;  // session thread
    bool hasPicture_ = false;  // set before playing_
    double endLimit_ = 0;     // the file's length in 48 kHz samples, 0 when unknown; set before playing_
    bool playing_ = false;    // playerMutex: the checks passed, the pictures are on the sampled clock
    std::atomic<bool> pictureEnded_{false};
    std::atomic<bool> soundEnded_{false};
    InProcessSound sound_;
};
