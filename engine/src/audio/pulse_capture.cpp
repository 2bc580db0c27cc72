#include "audio/channel_capture.h"

#include <chrono>
#include <thread>

void captureLoop(ChannelCapture& capture) {
    while (!capture.stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}
