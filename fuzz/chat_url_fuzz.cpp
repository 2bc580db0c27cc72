// libFuzzer target: the chat relay's allow-list, which reads addresses the
// UI page hands over. The first byte picks the form (bit 0: WebSocket) and
// whether the test port is on (bit 1); the rest is the address.
//
// An allowed address names an allowed host exactly (or a "webcast" host of
// a webcast domain), port 443 (or the test port), a path starting with "/"
// without blanks, controls, bytes above 0x7E or dot segments, and checking
// the address rebuilt from the result allows it again.
#include "shell/chat_url.h"

#include <cstdlib>
#include <string>

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool webSocket = (data[0] & 1) != 0;
    ChatUrlRules rules;
    if (data[0] & 2) rules.testPort = 8123;
    const std::string url(reinterpret_cast<const char*>(data + 1), size - 1);
    const ChatTarget t = checkChatUrl(url, webSocket, rules);
    if (!t.allowed) {
        require(t.host.empty() && t.path.empty());
        return 0;
    }
    require(!t.path.empty() && t.path[0] == '/');
    for (unsigned char c : t.path) require(c > 0x20 && c < 0x7F);
    const std::string pathOnly = t.path.substr(0, t.path.find('?')) + "/";
    require(pathOnly.find("/../") == std::string::npos && pathOnly.find("/./") == std::string::npos);
    std::string host = t.host;
    std::string path = t.path;
    if (rules.testPort != 0) {
        require(t.host == "127.0.0.1" && t.port == 8123 && !t.secure);
        const size_t slash = path.find('/', 1);
        host = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        path = slash == std::string::npos ? "/" : path.substr(slash);
    } else {
        require(t.port == 443 && t.secure);
    }
    for (char c : host) require((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-');
    if (webSocket) {
        require(host.rfind("webcast", 0) == 0);
    } else {
        const bool listed = host == rules.tiktokSiteHost || host == rules.tiktokWebcastWebHost ||
                            host == rules.tiktokWebcastApiHost || host == rules.tiktokRelayHost ||
                            host == rules.kickSiteHost || host == rules.kickApiHost;
        require(listed);
    }
    rules.testPort = 0;
    const ChatTarget again = checkChatUrl("https://" + host + path, webSocket, rules);
    require(again.allowed && again.host == host && again.path == path);
    return 0;
}
