// A stand-in for the alert decoder, driven by the test: the pictures it
// has "decoded", whether decoding ended or failed, its sound. Tests of the
// alerts runtime and the stinger run on a fake clock with it; the real
// decoder is tested against real files.
#pragma once

#include "libs/media/alert_player.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

// What one fake player was asked and what it holds. The test and the
// player share it (everything on the test's thread).
struct FakeAlertScript {
    std::string video, audio;
    bool started = false;
    bool primed = false;      // as started
    bool released = false;    // releaseHold was called
    bool destroyed = false;
    std::deque<VideoFrame> frames;
    bool done = false;
    bool failed = false;
    std::string error;
    std::shared_ptr<const PcmClip> sound;
    double durationMs = 0;
    double firstFrameMs = 0;
    int64_t decoded = 0;

    // Queues a w x h picture of one BGRA colour at `stamp` (100 ns units).
    void addFrame(int64_t stamp, int w = 4, int h = 4, uint32_t bgra = 0xFF0000FFu) {
        VideoFrame f;
        f.width = w;
        f.height = h;
        f.stamp = stamp;
        f.pixels.resize(static_cast<size_t>(w) * h * 4);
        for (size_t i = 0; i < f.pixels.size(); i += 4)
            for (int k = 0; k < 4; ++k) f.pixels[i + k] = static_cast<uint8_t>(bgra >> (8 * k));
        frames.push_back(std::move(f));
        ++decoded;
    }
    // A player that decoded one picture at 0 and ended.
    void oneFrame() {
        addFrame(0);
        done = true;
    }
    void fail(std::string text) {
        error = std::move(text);
        failed = done = true;
    }
};

class FakeAlertPlayer final : public AlertPlayer {
public:
    explicit FakeAlertPlayer(std::shared_ptr<FakeAlertScript> s) : s_(std::move(s)) {}
    ~FakeAlertPlayer() override { s_->destroyed = true; }
    void start(const std::string& video, const std::string& audio, bool primed) override {
        s_->video = video;
        s_->audio = audio;
        s_->primed = primed;
        s_->started = true;
    }
    void releaseHold() override { s_->released = true; }
    bool popDueFrames(int64_t due, VideoFrame& out) override {
        bool took = false;
        while (!s_->frames.empty() && s_->frames.front().stamp <= due) {
            out = std::move(s_->frames.front());
            s_->frames.pop_front();
            took = true;
        }
        return took;
    }
    std::shared_ptr<const PcmClip> sound() override { return s_->sound; }
    std::string error() override { return s_->error; }
    bool ready() override { return !s_->frames.empty() || (s_->done && !s_->failed); }
    bool finished() override { return s_->done && s_->frames.empty(); }
    bool failed() override { return s_->failed; }
    double durationMs() override { return s_->durationMs; }
    double firstFrameMs() override { return s_->firstFrameMs; }
    int64_t decodedFrames() override { return s_->decoded; }

private:
    std::shared_ptr<FakeAlertScript> s_;
};

// Makes fake players and keeps their scripts in order of making; `prepare`
// (when set) fills each new script before the player is handed out.
class FakeAlertPlayers {
public:
    AlertPlayerFactory factory() {
        return [this] {
            auto s = std::make_shared<FakeAlertScript>();
            if (prepare) prepare(*s);
            scripts.push_back(s);
            return std::make_unique<FakeAlertPlayer>(s);
        };
    }
    std::function<void(FakeAlertScript&)> prepare;
    std::vector<std::shared_ptr<FakeAlertScript>> scripts;
};
