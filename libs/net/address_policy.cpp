/*
 * Sorts IPv4 and IPv6 addresses into scopes and finds the host in a URL, so that a caller can tell
 * whether a connection would reach a local address. Literal text and getaddrinfo results end in
 * the same two range tests, one for each family. The host from urlHost comes without brackets and
 * suits both literalAddressScope, which does no lookup, and resolveHost, which may block. No state
 * is kept between calls.
 */
#include "libs/net/address_policy.h"

#include <cctype>
#include <cstdint>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

namespace {

AddressScope ipv4Scope(uint32_t a) {  // host order
    const uint32_t top = a >> 24;
    if (top == 127) return AddressScope::Loopback;
    if (top == 0) return AddressScope::Unspecified;
    if (top == 10) return AddressScope::Private;
    if ((a >> 20) == ((172u << 4) | 1u)) return AddressScope::Private;  // 172.16.0.0/12
    if ((a >> 16) == ((192u << 8) | 168u)) return AddressScope::Private;
    if ((a >> 16) == ((169u << 8) | 254u)) return AddressScope::LinkLocal;
    if ((a >> 22) == ((100u << 2) | 1u)) return AddressScope::SharedNat;  // 100.64.0.0/10
    return AddressScope::Public;
}

AddressScope ipv6Scope(const in6_addr& a) {
    const uint8_t* b = a.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
        return ipv4Scope(uint32_t{b[12]} << 24 | uint32_t{b[13]} << 16 | uint32_t{b[14]} << 8 | b[15]);
    }
    if (IN6_IS_ADDR_LOOPBACK(&a)) return AddressScope::Loopback;
    if (IN6_IS_ADDR_UNSPECIFIED(&a)) return AddressScope::Unspecified;
    if ((b[0] & 0xFE) == 0xFC) return AddressScope::Private;                 // fc00::/7
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return AddressScope::LinkLocal;  // fe80::/10
    return AddressScope::Public;
}

std::string stripBrackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::string(host);
}

}  // namespace

AddressScope addressScope(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return ipv4Scope(ntohl(v4->sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6) {
        return ipv6Scope(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    }
    return AddressScope::Public;
}

// Defined by exclusion, so a scope added to the enum counts as local until it is excepted here.
bool isLocalScope(AddressScope scope) { return scope != AddressScope::Public; }

std::optional<AddressScope> literalAddressScope(std::string_view host) {
    const std::string text = stripBrackets(host);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return ipv4Scope(ntohl(v4.s_addr));
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return ipv6Scope(v6);
    return std::nullopt;
}

// On failure both flags stay false, so read resolved before taking anyLocal as an answer.
HostResolution resolveHost(std::string_view host) {
    HostResolution result;
    const std::string name = stripBrackets(host);
    if (name.empty()) return result;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return result;
    result.resolved = true;
    for (const addrinfo* it = list; it != nullptr; it = it->ai_next) {
        if (isLocalScope(addressScope(it->ai_addr))) result.anyLocal = true;
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = it->ai_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(it->ai_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(it->ai_addr)->sin6_addr);
        if (inet_ntop(it->ai_family, raw, text, sizeof text) != nullptr) result.addresses.emplace_back(text);
    }
    freeaddrinfo(list);
    return result;
}

std::optional<std::string> urlHost(std::string_view url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    std::string_view rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    std::string_view host;
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = rest.substr(1, close - 1);
    } else {
        host = rest.substr(0, rest.find(':'));
    }
    if (host.empty()) return std::nullopt;
    std::string lower(host);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}
