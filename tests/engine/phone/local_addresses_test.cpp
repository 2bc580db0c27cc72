// The address listing the phone setup shows: which addresses appear and in
// what order, from described adapters; the route table's reading; and the
// real system's listing, whose shape is all a test can know.
#include "phone/local_addresses.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {

uint32_t ip(const char* text) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return ntohl(a.s_addr);
}

// Builds an adapter that is up and otherwise ordinary. The loopback and tunnel flags keep the
// defaults of AdapterInfo, so a test that needs them, or needs the adapter down, changes the
// returned copy. Addresses keep the order given, which the ordering cases rely on.
AdapterInfo adapter(const char* name, bool gateway, std::vector<const char*> addresses, const char* description = "") {
    AdapterInfo a;
    a.name = name;
    a.description = description;
    a.up = true;
    a.hasGateway = gateway;
    for (const char* text : addresses) a.ipv4.push_back(ip(text));
    return a;
}

// "ip name virtual" per entry, in order.
std::vector<std::string> listed(const std::vector<AdapterInfo>& adapters) {
    std::vector<std::string> out;
    // Held in a named value so that it lives through the loop, whether or not items() returns a
    // reference into it.
    const Json list = addressList(adapters);
    for (const Json& e : list.items()) {
        EXPECT_EQ(e.members().size(), 3u);
        // Members are checked by position because a lookup by name would hide a change in their
        // order.
        EXPECT_EQ(e.members()[0].first, "ip");
        EXPECT_EQ(e.members()[1].first, "name");
        EXPECT_EQ(e.members()[2].first, "virtual");
        out.push_back(e.get("ip").asString("") + " " + e.get("name").asString("") + " " +
                      (e.get("virtual").asBool(false) ? "virtual" : "real"));
    }
    return out;
}

TEST(LocalAddresses, ListingFiltersAndOrdersAdapters) {
    // The down adapter and the tunnel both have a gateway and a usable address, so nothing but
    // their flag can keep them out of the listing.
    AdapterInfo down = adapter("eth1", true, {"10.1.1.1"});
    down.up = false;
    AdapterInfo loopback = adapter("lo", false, {"127.0.0.1"});
    loopback.loopback = true;
    AdapterInfo tunnel = adapter("gre1", true, {"10.9.9.9"});
    tunnel.tunnel = true;

    struct Case {
        const char* name;
        std::vector<AdapterInfo> adapters;
        std::vector<std::string> expected;
    } cases[] = {
        {"Wi-Fi with gateway, Ethernet without, a Hyper-V switch",
         {adapter("vEthernet (Default Switch)", true, {"172.20.0.1"}, "Hyper-V Virtual Ethernet Adapter"),
          adapter("Ethernet", false, {"192.168.56.10"}), adapter("Wi-Fi", true, {"192.168.1.20"})},
         {"192.168.1.20 Wi-Fi real", "192.168.56.10 Ethernet virtual",
          "172.20.0.1 vEthernet (Default Switch) virtual"}},
        {"a marker in the description alone", {adapter("eth5", true, {"10.0.5.2"}, "VMware Network Adapter")},
         {"10.0.5.2 eth5 virtual"}},
        {"Linux bridges and VPN links after real adapters, each group gateway first",
         {adapter("docker0", false, {"172.17.0.1"}), adapter("wg0", true, {"10.8.0.2"}),
          adapter("enp3s0", false, {"192.168.2.5"}), adapter("wlp2s0", true, {"192.168.1.7"}),
          adapter("virbr0", false, {"192.168.122.1"})},
         {"192.168.1.7 wlp2s0 real", "192.168.2.5 enp3s0 virtual", "10.8.0.2 wg0 virtual",
          "172.17.0.1 docker0 virtual", "192.168.122.1 virbr0 virtual"}},
        {"loopback and link-local addresses never appear",
         {loopback, adapter("eth0", true, {"169.254.3.4", "127.8.8.8", "192.168.1.9", "169.253.1.1"})},
         {"192.168.1.9 eth0 real", "169.253.1.1 eth0 real"}},
        {"down adapters and IP tunnels never appear", {down, tunnel, adapter("eth0", false, {"10.0.0.4"})},
         {"10.0.0.4 eth0 virtual"}},
        {"equal records keep the adapters' and addresses' order",
         {adapter("eth0", true, {"10.0.0.2", "10.0.0.1"}), adapter("eth1", true, {"10.0.1.1"})},
         {"10.0.0.2 eth0 real", "10.0.0.1 eth0 real", "10.0.1.1 eth1 real"}},
        {"a name that only resembles a marker prefix in the middle",
         {adapter("enp0s31f6", true, {"10.2.0.3"}), adapter("eth-tunnelbroker", true, {"10.2.0.4"})},
         {"10.2.0.3 enp0s31f6 real", "10.2.0.4 eth-tunnelbroker real"}},
        {"nothing usable", {loopback, down}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing whole vectors catches a missing, extra or misplaced entry alike, and an empty
        // expectation demands an empty listing.
        EXPECT_EQ(listed(c.adapters), c.expected);
    }
}

TEST(LocalAddresses, VirtualMarkersMatchAnyCase) {
    // The marker check sees the name and description and no gateway, so eth0 is not virtual here
    // although the listing flags a gatewayless eth0. Either text is enough alone: "Ethernet 3" is
    // caught by its description, "vmnet8" by its name.
    struct Case {
        const char* name;
        const char* description;
        bool isVirtual;
    } cases[] = {
        {"Ethernet", "Intel(R) Ethernet Connection", false},
        {"Wi-Fi", "", false},
        {"vEthernet (WSL)", "", true},
        {"Ethernet 3", "TAP-Windows Adapter V9", true},
        {"Local Area Connection", "WireGuard Tunnel", true},
        {"ZT", "ZeroTier Virtual Port", true},
        {"tailscale0", "", true},
        {"OpenVPN Data Channel", "", true},
        {"vboxnet0", "", true},
        {"vmnet8", "", true},
        {"veth3f2a1b", "", true},
        {"br-5c1d2e", "", true},
        {"tun0", "", true},
        {"ztabcdef12", "", true},
        {"eth0", "", false},
        {"wlan0", "", false},
        {"enp5s0", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isVirtualAdapter(c.name, c.description), c.isVirtual) << c.name << " / " << c.description;
}

TEST(LocalAddresses, RouteTableGivesInterfacesWithADefaultRouteOrGateway) {
    const char* table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
        "wlan0\t0001A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n"
        "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
        "eth1\t0000000A\t0100000A\t0003\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
        "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
        "bad\tZZZZZZZZ\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
        "short\t00000000\n"
        "waytoolonginterfacename\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
    EXPECT_EQ(interfacesWithGateway(table), (std::set<std::string>{"eth1", "tun0", "wlan0"}));
    // The header alone, or nothing: no gateways.
    EXPECT_TRUE(interfacesWithGateway("Iface\tDestination\tGateway\n").empty());
    EXPECT_TRUE(interfacesWithGateway("").empty());
}

TEST(LocalAddresses, SystemListingIsWellFormed) {
    const Json list = localAddresses();
    ASSERT_TRUE(list.isArray());
    // A machine with no usable address gives an empty list, and the test then passes without
    // checking an entry.
    for (const Json& e : list.items()) {
        in_addr a{};
        const std::string text = e.get("ip").asString("");
        ASSERT_EQ(inet_pton(AF_INET, text.c_str(), &a), 1) << text;
        // A reverse search from position 0 can match only at the start, so the result is 0 exactly
        // when the text begins with that prefix.
        EXPECT_NE(text.rfind("127.", 0), 0u) << text;
        EXPECT_NE(text.rfind("169.254.", 0), 0u) << text;
        EXPECT_FALSE(e.get("name").asString("").empty());
        EXPECT_TRUE(e.get("virtual").isBool());
    }
}

}  // namespace
