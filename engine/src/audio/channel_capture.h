// ChannelCapture: the sound-server capture of one mixer channel ("input",
// "output", "app", "browser"), on a thread of its own that reopens its
// stream after every loss until it is stopped.
#pragma once

#include "audio/audio_ring.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class ChannelCapture;
// What a capture thread runs; returns once the capture's stop flag is set.
using CaptureBody = std::function<void(ChannelCapture&)>;

enum CaptureState : int { kCaptureStarting = 0, kCaptureOk = 1, kCaptureLost = 2, kCaptureMissing = 3 };

class ChannelCapture {
public:
    ChannelCapture(std::string kind, std::string device, std::string exe, std::string id);
    // Stops and joins the thread when it runs.
    ~ChannelCapture();
    ChannelCapture(const ChannelCapture&) = delete;
    ChannelCapture& operator=(const ChannelCapture&) = delete;

    // Starts the capture thread (once), running captureLoop or the given body.
    void start(const CaptureBody& body = {});
    // Sets the stop flag and joins the thread; may take as long as one
    // pending server request (a few seconds at worst).
    void stopAndJoin();

    void setMessage(const std::string& text);
    std::string message();

    const std::string kind, device, exe, id;
    std::atomic<bool> stop{false};
    std::atomic<int> state{kCaptureStarting};
    AudioRing ring{96000};  // filled by the capture thread, read by the mixer
    std::atomic<uint64_t> packets{0};
    std::atomic<uint64_t> glitches{0};

private:
    std::mutex messageMutex_;  // guards message_; a leaf lock
    std::string message_;
    std::thread thread_;
};

// The capture thread's body (pulse_capture.cpp); returns when stop is set.
void captureLoop(ChannelCapture& capture);
