/*
 * Lists the machine's IPv4 addresses as JSON, the likeliest ones first. readAdapters merges three
 * kernel sources into AdapterInfo records: getifaddrs for names, flags and addresses, the routing
 * table for gateways, and sysfs for hardware types. addressList then filters, sorts and formats
 * the records without asking the system anything, so it also works on made-up adapters. No state
 * is kept between calls. A kernel file that cannot be read comes back as empty text, which costs a
 * detail such as the gateway mark but not the list itself.
 */
#include "phone/local_addresses.h"

#include "libs/common/log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>

namespace {

// Matched anywhere in the lower-cased "name description".
constexpr std::string_view kVirtualMarkers[] = {"vethernet", "hyper-v",  "virtual",  "vmware",
                                                "virtualbox", "wsl",     "vpn",      "tap-",
                                                "wireguard",  "zerotier", "tailscale"};
// Linux names of the same kinds of adapter, matched at the start of the
// interface name only (short, so a substring could hit a real adapter):
// container and VM bridges and their veth ends (docker, libvirt, LXC/LXD,
// podman, VirtualBox host-only, VMware), and VPN and overlay links (tun/tap,
// WireGuard's usual "wg", ZeroTier's "zt").
constexpr std::string_view kVirtualNamePrefixes[] = {"docker", "br-",  "veth",  "virbr", "lxcbr", "lxdbr", "podman",
                                                     "vboxnet", "vmnet", "tun", "tap",   "wg",    "zt"};

// A routing table bigger than this is not read (a real one is a few KiB).
constexpr size_t kMaxRouteTableBytes = 1 << 20;

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    // The cast matters: std::tolower is undefined for negative values, which bytes above 127 give
    // where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// True only when the whole field is hex digits that fit 32 bits: "0101A8C0" passes, while an empty
// field, "12G4" and "100000000" fail. After a failure `out` may hold a partial value ("12G4"
// leaves 0x12), so callers must drop it.
bool parseHex32(std::string_view s, uint32_t& out) {
    if (s.empty()) return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
    return ec == std::errc() && end == s.data() + s.size();
}

// Splits on runs of blanks and tabs, so column padding yields no empty fields. The views point
// into the caller's text and must not outlive it.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Gives empty text when the file cannot be opened. Reading stops before the chunk that would pass
// maxBytes, and the chunks read until then are returned.
std::string readProcFile(const char* path, size_t maxBytes) {
    std::string out;
    FILE* f = std::fopen(path, "re");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out.size() + n <= maxBytes) out.append(buf, n);
    std::fclose(f);
    return out;
}

// The ARP hardware type from sysfs, -1 when unknown.
int hardwareType(const std::string& name) {
    // The name becomes part of a path, so an empty one, a dot entry or one with a slash would lead
    // away from the interface's own folder.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return -1;
    const std::string text = readProcFile(("/sys/class/net/" + name + "/type").c_str(), 64);
    int type = -1;
    const char* end = text.data() + text.size();
    while (end > text.data() && (end[-1] == '\n' || end[-1] == ' ')) --end;
    // Empty text, as from a file that could not be opened, fails here as well and gives -1.
    if (std::from_chars(text.data(), end, type).ec != std::errc()) return -1;
    return type;
}

// The kernel's ip6gre type; glibc's <net/if_arp.h> stops short of it.
constexpr int kArphrdIp6Gre = 823;

bool isIpTunnelType(int type) {
    return type == ARPHRD_TUNNEL || type == ARPHRD_TUNNEL6 || type == ARPHRD_SIT || type == ARPHRD_IPGRE ||
           type == kArphrdIp6Gre;
}

}  // namespace

// Markers are sought in the name and description together, prefixes in the name alone: "my-vpn" is
// caught by the marker "vpn", while "vboxnet0" holds no marker and is caught by its prefix.
bool isVirtualAdapter(std::string_view name, std::string_view description) {
    const std::string text = lowerAscii(std::string(name) + " " + std::string(description));
    for (std::string_view marker : kVirtualMarkers)
        if (text.find(marker) != std::string::npos) return true;
    const std::string lowerName = lowerAscii(name);
    for (std::string_view prefix : kVirtualNamePrefixes)
        if (lowerName.starts_with(prefix)) return true;
    return false;
}

Json addressList(const std::vector<AdapterInfo>& adapters) {
    struct Record {
        std::string ip;
        // Points into the caller's vector, which stays unchanged for the whole call.
        const AdapterInfo* adapter;
        bool virtualName;
    };
    std::vector<Record> records;
    for (const AdapterInfo& a : adapters) {
        if (!a.up || a.loopback || a.tunnel) continue;
        const bool virtualName = isVirtualAdapter(a.name, a.description);
        for (uint32_t ip : a.ipv4) {
            // The address is in host byte order, so the first octet is the top byte: 0xC0A80105
            // gives 192, 168, 1 and 5.
            const unsigned b0 = ip >> 24, b1 = (ip >> 16) & 255, b2 = (ip >> 8) & 255, b3 = ip & 255;
            if (b0 == 127 || (b0 == 169 && b1 == 254)) continue;
            char text[16];
            std::snprintf(text, sizeof text, "%u.%u.%u.%u", b0, b1, b2, b3);
            records.push_back({text, &a, virtualName});
        }
    }
    // The name-based flag decides first, and the gateway only between two adapters of the same
    // kind. A VPN link with a gateway therefore still comes after a real adapter without one.
    std::stable_sort(records.begin(), records.end(), [](const Record& x, const Record& y) {
        if (x.virtualName != y.virtualName) return !x.virtualName;
        return x.adapter->hasGateway && !y.adapter->hasGateway;
    });
    Json out = Json::array();
    for (const Record& r : records) {
        // "virtual" is wider than the sort key: a real-looking adapter without a gateway is marked
        // too. If the routing table cannot be read, every listed address is marked.
        out.push(Json::object()
                     .set("ip", r.ip)
                     .set("name", r.adapter->name)
                     .set("virtual", r.virtualName || !r.adapter->hasGateway));
    }
    return out;
}

std::set<std::string> interfacesWithGateway(std::string_view table) {
    std::set<std::string> out;
    bool header = true;
    while (!table.empty()) {
        const size_t lf = table.find('\n');
        const std::string_view line = table.substr(0, lf);
        // The last line may lack a newline; the table then becomes empty, which ends the loop.
        table = lf == std::string_view::npos ? std::string_view() : table.substr(lf + 1);
        if (header) {  // "Iface Destination Gateway Flags RefCnt Use Metric Mask ..."
            header = false;
            continue;
        }
        const auto f = fields(line);
        uint32_t destination = 0, gateway = 0, mask = 0;
        // A line needs eight fields because the mask is the eighth (index 7). IF_NAMESIZE counts
        // the terminating zero, so a name has at most 15 characters.
        if (f.size() < 8 || f[0].size() >= IF_NAMESIZE || !parseHex32(f[1], destination) ||
            !parseHex32(f[2], gateway) || !parseHex32(f[7], mask))
            continue;
        // The values are only compared with zero, so the table's byte order does not matter.
        // "wlan0 00000000 0101A8C0 ..." counts through its gateway; a default route without one,
        // as on a point-to-point link, counts through its zero destination and mask.
        if (gateway != 0 || (destination == 0 && mask == 0)) out.emplace(f[0]);
    }
    return out;
}

std::vector<AdapterInfo> readAdapters() {
    std::vector<AdapterInfo> adapters;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        logLine("phone: the network interfaces cannot be listed");
        return adapters;
    }
    const std::set<std::string> gateways =
        interfacesWithGateway(readProcFile("/proc/net/route", kMaxRouteTableBytes));
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_name) continue;
        // getifaddrs gives one entry per address, so a name can come up several times. Later
        // entries only add addresses to the record that the first one made.
        auto found = std::find_if(adapters.begin(), adapters.end(),
                                  [&](const AdapterInfo& a) { return a.name == it->ifa_name; });
        if (found == adapters.end()) {
            AdapterInfo a;
            a.name = it->ifa_name;
            // Operational: configured up and with a carrier (a cable in, an
            // associated Wi-Fi).
            a.up = (it->ifa_flags & IFF_UP) && (it->ifa_flags & IFF_RUNNING);
            a.loopback = it->ifa_flags & IFF_LOOPBACK;
            a.tunnel = isIpTunnelType(hardwareType(a.name));
            a.hasGateway = gateways.count(a.name) > 0;
            adapters.push_back(std::move(a));
            // push_back may move the elements, so the iterator is taken again.
            found = adapters.end() - 1;
        }
        // An entry can come without an address or with one of another family; its adapter is still
        // recorded, with no IPv4 address from it.
        if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            found->ipv4.push_back(ntohl(in->sin_addr.s_addr));
        }
    }
    freeifaddrs(list);
    return adapters;
}

Json localAddresses() { return addressList(readAdapters()); }
