// The sound server's devices, as the inventory and the capture channels see
// them.
#pragma once

#include <string>
#include <vector>

// One device of the sound server: its id (the server's name for it), its
// description and whether it is the default.
struct AudioEndpointInfo {
    std::string id;
    std::string name;
    bool isDefault = false;
};

// Microphones (sources that are not monitors) and outputs (sinks). Blocks
// for one round trip to the sound server; empty when it does not answer.
std::vector<AudioEndpointInfo> listInputDevices();
std::vector<AudioEndpointInfo> listOutputDevices();

// browserSinkName, the null sink a browser profile's pages play into, is
// shared with the browser pages (libs/seams/page_services.h).
