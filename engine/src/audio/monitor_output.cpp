#include "audio/audio_mixer.h"

#include <chrono>
#include <thread>

void monitorLoop(AudioMixer& mixer) {
    while (!mixer.monitorStop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}
