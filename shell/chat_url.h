// The chat relay's allow-list: which addresses the UI may have the shell
// fetch or hold a WebSocket to. The UI page is not trusted with the network
// (it would reach the session cookie's host, or this machine), so every
// address is parsed here and compared with exact hosts and path prefixes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Host names of the chat services (settings of the relay; the paths are
// fixed). Host matching is exact after lower-casing; the WebSocket rule
// takes any "webcast..." host inside one of the webcast domains.
struct ChatUrlRules {
    std::string tiktokSiteHost = "www.tiktok.com";
    std::string tiktokWebcastWebHost = "webcast.tiktok.com";
    std::string tiktokWebcastApiHost = "webcast.tiktok.com";
    std::string tiktokRelayHost = "tiktok.eulerstream.com";
    std::string kickSiteHost = "kick.com";
    std::string kickApiHost = "web.kick.com";
    // The site's domain, for the TikTok Referer and Origin headers.
    std::string tiktokSiteDomain = "tiktok.com";
    std::vector<std::string> webcastDomains = {"tiktok.com", "tiktokv.com", "tiktokv.us", "tiktokv.eu"};
    // Test mode only: allowed addresses go to 127.0.0.1 on this port, with
    // "/" and the original host in front of the path; 0: off.
    int testPort = 0;
    // With the test port: keep TLS to the local server (a test certificate).
    bool testSecure = false;
};

struct ChatTarget {
    std::string host;  // lower case
    std::string path;  // path and query; "/" at least
    uint16_t port = 443;
    bool secure = true;
    bool allowed = false;
};

// Longest address accepted, in UTF-16 units.
constexpr size_t kChatUrlMaxChars = 16000;

// Parses `url` (https only; for a WebSocket also wss) and says whether it is
// allowed. Refused: no userinfo, port 443 only, a host of letters, digits,
// "." and "-", no "." or ".." path segment (also percent-encoded), no blanks
// or control bytes. Bytes above 0x7F in the path and query are
// percent-encoded in `path`.
ChatTarget checkChatUrl(std::string_view url, bool webSocket, const ChatUrlRules& rules);

// False when any byte is below 0x20 or is 0x7F.
bool isCleanHeaderValue(std::string_view value);
