// A private PulseAudio server for tests: its own socket in a temporary
// folder, a null sink, and a steady 440 Hz tone offered as an ordinary
// source. Stopped (and its folder removed) when the object goes away.
#pragma once

#include "libs/common/process.h"

#include <memory>
#include <string>
#include <vector>

class PulseServer {
public:
    struct Options {
        bool toneSource = true;   // "mivora_tone": module-sine into a null sink, remapped as a source
        int toneHz = 440;
    };

    PulseServer();
    explicit PulseServer(const Options& options);
    ~PulseServer();

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

    // "PULSE_SERVER=unix:<socket>" for the engine's environment.
    std::string env() const { return "PULSE_SERVER=unix:" + socket_; }
    const std::string& socketPath() const { return socket_; }

    // Names made by the fixture.
    static constexpr const char* kSink = "mivora_test_sink";         // null sink (default sink)
    static constexpr const char* kToneSink = "mivora_tone_sink";     // where the sine plays
    static constexpr const char* kToneSource = "mivora_tone";        // the tone as an ordinary source

    // Runs pactl against this server; output (stdout+stderr) and success.
    bool pactl(const std::vector<std::string>& args, std::string* output = nullptr) const;
    // Loads a module; its index, or -1.
    int loadModule(const std::string& name, const std::string& args) const;
    bool unloadModule(int index) const;
    // Records `seconds` of the given source (e.g. "<sink>.monitor") as 48 kHz
    // stereo float samples through parec.
    std::vector<float> record(const std::string& source, double seconds) const;

private:
    bool startServer(const Options& options);

    std::string dir_;
    std::string socket_;
    std::unique_ptr<ChildProcess> daemon_;
    bool ok_ = false;
    std::string error_;
};
