// Which addresses count as "local": this machine, its private networks and
// the carrier-grade NAT range. A page from the public internet must not be
// able to steer the studio at such an address (a redirect, a page-declared
// service), so the check is made on the resolved addresses, never on the
// text of a host name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

enum class AddressScope {
    Public,
    Loopback,     // 127.0.0.0/8, ::1
    Unspecified,  // 0.0.0.0/8, :: (connecting to it reaches this machine)
    Private,      // 10/8, 172.16/12, 192.168/16, fc00::/7
    LinkLocal,    // 169.254/16, fe80::/10
    SharedNat,    // 100.64/10
};

// An IPv4-mapped IPv6 address is judged by its IPv4 half.
AddressScope addressScope(const sockaddr* address);
bool isLocalScope(AddressScope scope);

// A literal address ("127.0.0.1", "::1", "[::1]") or nullopt.
std::optional<AddressScope> literalAddressScope(std::string_view host);

struct HostResolution {
    bool resolved = false;
    bool anyLocal = false;  // at least one resolved address is local
    std::vector<std::string> addresses;  // numeric, for log lines
};
// Resolves `host` (a name or a literal; brackets around IPv6 allowed) with
// getaddrinfo. Blocking: call it from a worker, never a render or UI thread.
HostResolution resolveHost(std::string_view host);

// The host part of an http(s) URL, lower-cased, without brackets, port or
// credentials; nullopt when the URL has no authority.
std::optional<std::string> urlHost(std::string_view url);
