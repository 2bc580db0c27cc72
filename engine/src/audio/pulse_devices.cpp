// The device lists of the "devices" inventory, from the sound server.
#include "audio/audio_devices.h"
#include "audio/pulse_client.h"

namespace {

// Sources that are not the monitor of a sink (those are outputs, not
// microphones), or sinks.
std::vector<AudioEndpointInfo> listEndpoints(bool capture) {
    std::vector<AudioEndpointInfo> list;
    PulseClient client;
    if (!client.connect(3000, nullptr)) return list;
    PulseClient::ServerInfo info;
    client.serverInfo(&info);
    std::vector<PulseClient::Device> devices;
    if (!(capture ? client.sources(&devices) : client.sinks(&devices))) return list;
    const std::string& def = capture ? info.defaultSource : info.defaultSink;
    for (const auto& d : devices) {
        if (capture && d.monitorOfSink != PA_INVALID_INDEX) continue;
        list.push_back(AudioEndpointInfo{d.name, d.description, !def.empty() && d.name == def});
    }
    return list;
}

}  // namespace

std::vector<AudioEndpointInfo> listInputDevices() { return listEndpoints(true); }
std::vector<AudioEndpointInfo> listOutputDevices() { return listEndpoints(false); }
