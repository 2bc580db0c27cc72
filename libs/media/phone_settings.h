// The settings of a phone source (Android, iOS, AirPlay) as the compositor
// fills them from the source's configuration; the player keeps a copy.
#pragma once

#include <cstdint>
#include <string>

struct PhoneSettings {
    std::string device;         // adb serial or device id; empty for any
    std::string audioMode = "auto";  // "auto", "off" or a capture mode
    std::string waitingText;    // replaces the default waiting message when set
    int32_t width = 1920;
    int32_t height = 1080;
    int32_t fps = 60;
    int32_t maxSize = 1920;
    int32_t kbps = 16000;
    int32_t bufferMs = 60;      // the wanted live sound buffer
    bool sound = true;
    bool charge = true;
    bool lowDelay = false;      // show pictures as they come, not on the sound clock
};
