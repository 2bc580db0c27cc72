// The ffmpeg child on anonymous pipes: a file (probed with ffprobe first) or
// a live input address, decoded by an ffmpeg child that writes BGRA pictures
// into its pipe:3 and 48 kHz stereo float into its pipe:4. The child runs in
// a process group of its own with a death signal.
//
// Threads: the session thread ("mediafile", "medialive": ffprobe, the child,
// then the picture pipe into the frame queue until the child ends), the
// sound thread ("mediasound": the sound pipe into the push channel) and the
// stderr reader ("mediaerr": the child's lines into the log). All three are
// joined by stop(), which kills the child first.
//
// stderrMutex_ guards lastStderrLine_ (a leaf lock, never held with the
// player's mutex).
#pragma once

#include "libs/common/process.h"
#include "libs/media/decoder_session.h"
#include "libs/media/media_decoder_args.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FfmpegChildSession final : public DecoderSession {
public:
    struct Settings {
        std::string input;  // an absolute path, or a live address
        bool live = false;
        bool loop = true;
        PlayerLimits limits{1920, 1080, 60};
        std::string maskText;      // replaced by "****" in logged decoder lines
        bool pathChecked = false;  // the file was found already (by the in-process path)
    };

    explicit FfmpegChildSession(Settings settings);
    ~FfmpegChildSession() override;

    void start(SessionHost& host) override;
    void stop() override;
    bool pickFrame(VideoFrame& frame, int64_t now) override;

private:
    // Session thread.
    void openFile();
    void openLive();
    void runDecoder(const std::vector<std::string>& args, int width, int height, bool withAudio);
    // The child as spawned, or null after a failure the player was told of.
    std::unique_ptr<ChildProcess> spawnDecoder(const std::vector<std::string>& args, int video[2], int sound[2]);
    void startReaders(int soundFd);
    void readPictures(int fd, int width, int height);
    // The child ended with `code`: the player ends or fails.
    void finish(int code);
    // Sound thread and stderr reader.
    void readSoundPipe(int fd);
    void readStderr(int fd);

    const Settings settings_;
    SessionHost* host_ = nullptr;
    std::string pipeBase_;  // the log label of this session's pipes

    std::thread sessionThread_, soundThread_, stderrThread_;
    std::atomic<bool> stopping_{false};
    // Owned by the session thread until stop() (after the joins); the
    // pointer is published for stop()'s kill.
    std::unique_ptr<ChildProcess> child_;
    std::atomic<ChildProcess*> published_{nullptr};

    std::mutex stderrMutex_;
    std::string lastStderrLine_;

    // The child of a file ended cleanly at decoderEndedAt_ (engine ticks);
    // the player ends once the queued pictures are shown.
    std::atomic<bool> decoderEnded_{false};
    std::atomic<int64_t> decoderEndedAt_{0};
};
