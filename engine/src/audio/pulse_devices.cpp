#include "audio/audio_engine.h"

namespace AudioEngine {
std::vector<AudioEndpointInfo> listInputDevices() { return {}; }
std::vector<AudioEndpointInfo> listOutputDevices() { return {}; }
std::string browserSinkName(const std::string& profileKey) { return "mivora_browser_" + profileKey; }
}  // namespace AudioEngine
