// The computer's IPv4 addresses a phone on the same network could reach,
// ordered so that the likely right one comes first: real adapters before
// virtual ones (container and VM bridges, VPNs), and within each, adapters
// with a gateway (the ones on a real network) first.
#pragma once

#include "libs/common/json.h"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// One network interface as the listing sees it.
struct AdapterInfo {
    std::string name;         // the interface name ("wlan0"), shown to the user
    std::string description;  // what the system says the adapter is; may be empty
    bool up = false;          // administratively up and carrier present
    bool loopback = false;
    bool tunnel = false;      // a kernel IP tunnel (ipip, sit, gre)
    bool hasGateway = false;
    std::vector<uint32_t> ipv4;  // host byte order, in the system's order
};

// Whether the name or description names a virtual, tunnel or VPN adapter.
bool isVirtualAdapter(std::string_view name, std::string_view description);

// The pure listing: usable adapters' addresses (no loopback, no 127.x, no
// 169.254.x, no adapter that is down or a tunnel) as [{"ip","name","virtual"}]
// in the order described above; equal ones keep the adapters' order.
Json addressList(const std::vector<AdapterInfo>& adapters);

// The interfaces that /proc/net/route gives a default route or a gateway.
// Lines that do not parse are skipped.
std::set<std::string> interfacesWithGateway(std::string_view routeTable);

// The system's interfaces (getifaddrs, /proc/net/route, /sys/class/net), in
// the order the kernel lists them. Empty when the query fails.
std::vector<AdapterInfo> readAdapters();

// `addressList` of `readAdapters`, read afresh on every call. Any thread; no lock.
Json localAddresses();
