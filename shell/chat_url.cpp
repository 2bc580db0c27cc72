/*
 * Turns an address into a host and path that are rebuilt piece by piece, then matches those
 * rebuilt strings, not the input, against the rules. The same strings go into the result, so what
 * was compared is what gets requested. The checks run from coarse to fine: scheme, length and
 * bytes first, then authority, path and finally the list, and later steps rely on what earlier
 * ones ruled out. Any failure returns a default target whose `allowed` is false, so callers must
 * test that flag before using the other fields. Nothing is kept between calls.
 */
#include "shell/chat_url.h"

#include "libs/common/text.h"

#include <algorithm>

namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kWss = "wss://";

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view s, std::string_view suffix) {
    // The size test comes first because the unsigned subtraction would wrap for a text shorter
    // than the suffix.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Length in UTF-16 units: a 4-byte sequence is two, a continuation byte none.
size_t utf16Length(std::string_view utf8) {
    size_t n = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) == 0x80) continue;
        n += c >= 0xF0 ? 2 : 1;
    }
    return n;
}

// A path that reaches outside its prefix once a server resolves it: a "."
// or ".." segment, written plainly or percent-encoded, with "/" or "\"
// (also encoded) as separators. Servers and proxies differ in what they
// decode, so the most decoding one is assumed.
bool hasDotSegment(std::string_view path) {
    std::string decoded;
    decoded.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        // A "%" without two hex digits behind it stays as it is. "/a/%2e%2E\b" decodes to
        // "/a/../b", whose third segment is "..".
        if (c == '%' && i + 2 < path.size()) {
            const int hi = hexDigitValue(path[i + 1]);
            const int lo = hexDigitValue(path[i + 2]);
            if (hi >= 0 && lo >= 0) {
                c = static_cast<char>(hi * 16 + lo);
                i += 2;
            }
        }
        decoded.push_back(c == '\\' ? '/' : c);
    }
    size_t start = 0;
    // "<=" lets the empty segment after a final "/" take its turn; `start` then becomes size + 1
    // and the loop ends. Only whole segments count, so "..." and ".well-known" pass.
    while (start <= decoded.size()) {
        size_t end = decoded.find('/', start);
        if (end == std::string::npos) end = decoded.size();
        const std::string_view segment(decoded.data() + start, end - start);
        if (segment == "." || segment == "..") return true;
        start = end + 1;
    }
    return false;
}

bool isHostByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

}  // namespace

bool isCleanHeaderValue(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        // Plain char may be signed: without the cast, bytes from 0x80 up would compare as negative
        // and count as control bytes.
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

ChatTarget checkChatUrl(std::string_view url, bool webSocket, const ChatUrlRules& rules) {
    ChatTarget refused;
    std::string text;
    // Rewriting wss to https leaves one scheme to parse. The length limit applies after this, so a
    // wss address has two units less. Schemes match in lower case only.
    if (webSocket && startsWith(url, kWss)) {
        text.reserve(url.size() + 2);
        text.append(kHttps).append(url.substr(kWss.size()));
    } else {
        text.assign(url);
    }
    if (!startsWith(text, kHttps) || utf16Length(text) > kChatUrlMaxChars) return refused;
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7F) return refused;
    }

    const std::string_view rest = std::string_view(text).substr(kHttps.size());
    const size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string_view authority = rest.substr(0, authorityEnd);
    // Userinfo (even an empty one) and IPv6 literals are never on the list.
    if (authority.find('@') != std::string_view::npos || authority.find('[') != std::string_view::npos) {
        return refused;
    }
    std::string_view hostText = authority;
    const size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
        hostText = authority.substr(0, colon);
        const std::string_view portText = authority.substr(colon + 1);
        // Five digits at most keep `port` within 99999, far from overflow. The value is compared,
        // not the spelling, so ":0443" passes while a bare ":" does not.
        if (portText.empty() || portText.size() > 5) return refused;
        int port = 0;
        for (char c : portText) {
            if (c < '0' || c > '9') return refused;
            port = port * 10 + (c - '0');
        }
        if (port != 443) return refused;
    }
    if (hostText.empty()) return refused;
    std::string host;
    host.reserve(hostText.size());
    for (char c : hostText) {
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (!isHostByte(lower)) return refused;
        host.push_back(lower);
    }

    std::string_view tail = rest.substr(authorityEnd);
    // The fragment goes before "?" is looked for, so a "?" inside it cannot start a query.
    tail = tail.substr(0, std::min(tail.find('#'), tail.size()));  // never sent
    const std::string_view pathOnly = tail.substr(0, std::min(tail.find('?'), tail.size()));
    if (hasDotSegment(pathOnly)) return refused;
    std::string path;
    path.reserve(tail.size() + 1);
    if (pathOnly.empty()) path.push_back('/');  // "https://host?x" asks for "/?x"
    static const char kHex[] = "0123456789ABCDEF";
    for (char c : tail) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            // Existing "%" escapes are copied unchanged, so nothing is encoded twice; a raw 0xC3
            // byte becomes "%C3".
            path.push_back(c);
        } else {
            path.push_back('%');
            path.push_back(kHex[b >> 4]);
            path.push_back(kHex[b & 15]);
        }
    }

    bool allowed = false;
    if (webSocket) {
        if (startsWith(host, "webcast")) {
            for (const std::string& domain : rules.webcastDomains) {
                // The added dot demands a real subdomain: "webcast5.tiktok.com" matches
                // "tiktok.com", "webcasttiktok.com" does not. The path is not restricted for
                // WebSockets.
                if (!domain.empty() && endsWith(host, "." + domain)) allowed = true;
            }
        }
    } else {
        const std::pair<const std::string*, std::string_view> table[] = {
            {&rules.tiktokSiteHost, "/api-live/user/room"},
            {&rules.tiktokWebcastWebHost, "/webcast/room/info/"},
            {&rules.tiktokWebcastApiHost, "/webcast/im/fetch/"},
            {&rules.tiktokRelayHost, "/webcast/rooms/"},
            {&rules.kickSiteHost, "/api/v2/channels/"},
            {&rules.kickApiHost, "/api/v1/realtime/channels/"},
        };
        for (const auto& [allowedHost, prefix] : table) {
            // One matching row is enough, so two rows may share a host. `host` is lower case by
            // now, so a rule's host must be too. An escaped letter inside the prefix does not
            // match.
            if (!allowedHost->empty() && host == *allowedHost && startsWith(path, prefix)) allowed = true;
        }
    }
    if (!allowed) return refused;

    ChatTarget target;
    target.allowed = true;
    if (rules.testPort > 0 && rules.testPort <= 65535) {
        target.path = "/" + host + path;
        target.host = "127.0.0.1";
        target.port = static_cast<uint16_t>(rules.testPort);
        target.secure = rules.testSecure;
    } else {
        target.host = std::move(host);
        target.path = std::move(path);
    }
    return target;
}
