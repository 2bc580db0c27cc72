// The TikTok web and webcast API as the shell calls it: one blocking request
// function and one judge of every JSON answer, plus the small text helpers
// the requests need. Nothing is signed: the requests go out as TikTok's web
// pages send them, with the linked account's cookie.
//
// Threads: everything here is stateless and may be called from any number
// of worker threads at once; requests block, so never on the UI thread.
// Secrets: the cookie and the bodies are never logged.
#pragma once

#include "libs/common/json.h"

#include <string>
#include <string_view>
#include <vector>

// Where the three roles' requests go. Base addresses are a scheme and a host
// (and a port), no trailing "/". `siteOrigin` is what the requests name as
// their Referer and Origin: always the real web site, also when the
// requests themselves go to a local test server.
struct TiktokEndpoints {
    std::string siteOrigin = "https://www.tiktok.com";
    std::string site = "https://www.tiktok.com";         // web site: login and profile pages, account info
    std::string api = "https://webcast.tiktok.com";      // webcast API: rooms, people, hashtags
    std::string webcast = "https://webcast.tiktok.com";  // webcast web: moderation
    std::string caFile;  // a PEM file of certificates trusted besides the system's (tests)
};

enum class TiktokHost { Site, Api, Webcast };

class HttpCancelGroup;

// The defaults, unless the process runs under a test data root (test mode,
// read once at start-up, and MIVORA_STUDIO_DATA set) with
// MIVORA_TIKTOK_TEST_PORT naming a port: then every role goes to
// http://127.0.0.1:<port>, and the Referer and Origin stay the real site's.
TiktokEndpoints tiktokEndpointsFromEnvironment(bool testMode);
// The port of MIVORA_TIKTOK_TEST_PORT's value: decimal, 1 to 65535; else 0.
int parseTiktokTestPort(const char* value);

// The outcome of one request. A non-empty `error` (Arabic, for the user)
// means the request did not complete.
struct TiktokResponse {
    int status = 0;     // HTTP status; 0 when no answer was read
    std::string body;   // as received
    std::string error;
};

// The fixed query every request starts with, and the browser's user agent.
extern const char* const kTiktokBaseQuery;
extern const char* const kTiktokUserAgent;

// The base query, then "&" + extraQuery when it is not empty; a query that
// asks for Arabic texts ("webcast_language=ar") asks for the Arabic app
// language as well.
std::string tiktokQuery(std::string_view extraQuery);
// The request's headers in their order ("Name: value").
std::vector<std::string> tiktokHeaders(const TiktokEndpoints& endpoints, bool post, bool json,
                                       const std::string& cookie, const std::string& body);

// One request: POST or GET of `path` + "?" + tiktokQuery(extraQuery) at the
// role's base address. Blocking (connect 15 s, then at most 20 s without
// data). Bodies larger than kTiktokMaxBodyBytes count as a failed transfer.
// A request of `cancel` (may be null) is broken off when the group is, and
// then fails as unreachable without a log line.
TiktokResponse tiktokRequest(const TiktokEndpoints& endpoints, TiktokHost host, bool post, const std::string& path,
                             const std::string& extraQuery, const std::string& cookie, const std::string& body,
                             bool json, HttpCancelGroup* cancel = nullptr);
constexpr size_t kTiktokMaxBodyBytes = size_t(8) << 20;

// Judges an answer: true when TikTok accepted it (result code 0). `data` is
// the answer's "data" (left as it was when the body is no JSON), `message`
// the Arabic text for the user on refusal, `relink` set for an expired
// session (20003), `needAuth` for a missing LIVE Studio permission (20800).
bool checkTiktokReply(const TiktokResponse& response, Json& data, std::string& message, bool& relink,
                      bool& needAuth);

// Percent-encodes every byte but ASCII letters, digits and "-._~".
std::string urlEncode(std::string_view text);
// MD5 as 32 lower-case hex digits; "" when the digest cannot be computed.
std::string md5Hex(std::string_view bytes);
// The value of one cookie in a "a=1; b=2" header, matched as a whole name;
// "" when absent.
std::string cookieValue(std::string_view cookieHeader, std::string_view name);

// The transport failures' texts.
extern const char* const kTiktokNoSession;      // no HTTP session could be set up
extern const char* const kTiktokNoRequest;      // the request could not be opened
extern const char* const kTiktokUnreachable;    // sending or receiving failed
