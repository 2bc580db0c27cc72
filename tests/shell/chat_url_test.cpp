// The chat relay's allow-list and the reads of the UI's fields: a table of
// addresses with what each must give, and the relay's answers that need no
// network (refused addresses, TikTok requests while no TikTok module runs).
#include "shell/chat_relay.h"
#include "shell/chat_url.h"
#include "shell/integrations.h"
#include "shell/tiktok.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

// One row of the allow-list table: an address, the kind of connection it is asked for, and the
// verdict. The same address can pass as one kind and fail as the other, so webSocket is part of
// the input, not of the result.
struct UrlCase {
    const char* url;
    bool webSocket;
    bool allowed;
    // Host and path are read for allowed rows alone, so refused rows leave them out and keep the
    // empty defaults.
    const char* host = "";
    const char* path = "";
};

// Runs every row through checkChatUrl with default rules, then probes the length limit with
// addresses built to the exact size.
TEST(ChatUrl, AllowListTable) {
    // The fixed part is 45 characters, so the filler is 15955 and the whole address comes to
    // exactly 16000. Taking the size from the same literal keeps the sum right only while both
    // copies of the prefix match.
    const std::string longQuery(16000 - std::string("https://webcast.tiktok.com/webcast/im/fetch/?").size(), 'a');
    const std::string atLimit = "https://webcast.tiktok.com/webcast/im/fetch/?" + longQuery;
    // Expected hosts are lower-cased and without port; expected paths keep the query but lose the
    // fragment, so "?cursor=x#frag" ends as "?cursor=x". An address with no path gives "/". Dots
    // count as dot segments only when they fill a segment of the path: "a..b" and "?next=../.."
    // pass, while "%2e%2E" is refused like "..". The port is compared as a number, so 00443 passes
    // as 443.
    const UrlCase cases[] = {
        // The six HTTP rows, each with its path prefix.
        {"https://www.tiktok.com/api-live/user/room?uniqueId=a", false, true, "www.tiktok.com",
         "/api-live/user/room?uniqueId=a"},
        {"https://webcast.tiktok.com/webcast/room/info/?room_id=1", false, true, "webcast.tiktok.com",
         "/webcast/room/info/?room_id=1"},
        {"https://webcast.tiktok.com/webcast/im/fetch/?cursor=x#frag", false, true, "webcast.tiktok.com",
         "/webcast/im/fetch/?cursor=x"},
        {"https://tiktok.eulerstream.com/webcast/rooms/1", false, true, "tiktok.eulerstream.com", "/webcast/rooms/1"},
        {"https://kick.com/api/v2/channels/name", false, true, "kick.com", "/api/v2/channels/name"},
        {"https://web.kick.com/api/v1/realtime/channels/7", false, true, "web.kick.com",
         "/api/v1/realtime/channels/7"},
        // Host matching is exact after lower-casing; port 443 may be named.
        {"https://WWW.TikTok.COM/api-live/user/room", false, true, "www.tiktok.com", "/api-live/user/room"},
        {"https://kick.com:443/api/v2/channels/x", false, true, "kick.com", "/api/v2/channels/x"},
        {"https://sub.kick.com/api/v2/channels/x", false, false},
        {"https://evilkick.com/api/v2/channels/x", false, false},
        {"https://kick.com.evil.example/api/v2/channels/x", false, false},
        {"https://kick.com./api/v2/channels/x", false, false},
        // Paths outside the prefix, also through dot segments a server resolves.
        {"https://kick.com/api/v2/users/x", false, false},
        {"https://kick.com/API/v2/channels/x", false, false},
        {"https://kick.com?/api/v2/channels/x", false, false},
        {"https://kick.com#/api/v2/channels/x", false, false},
        {"https://kick.com/api/v2/channels/../../../admin", false, false},
        {"https://kick.com/api/v2/channels/%2e%2E/x", false, false},
        {"https://kick.com/api/v2/channels/..%2f..%2fx", false, false},
        {"https://kick.com/api/v2/channels/..\\x", false, false},
        {"https://kick.com/api/v2/channels/./x", false, false},
        {"https://kick.com/api/v2/channels/a..b/x", false, true, "kick.com", "/api/v2/channels/a..b/x"},
        {"https://kick.com/api/v2/channels/x?next=../..", false, true, "kick.com", "/api/v2/channels/x?next=../.."},
        // Scheme, userinfo, ports, odd hosts, blanks and controls.
        {"http://kick.com/api/v2/channels/x", false, false},
        {"HTTPS://kick.com/api/v2/channels/x", false, false},
        {"wss://kick.com/api/v2/channels/x", false, false},
        {"https://user@kick.com/api/v2/channels/x", false, false},
        {"https://:pw@kick.com/api/v2/channels/x", false, false},
        {"https://@kick.com/api/v2/channels/x", false, false},
        {"https://kick.com:8443/api/v2/channels/x", false, false},
        {"https://kick.com:/api/v2/channels/x", false, false},
        {"https://kick.com:00443/api/v2/channels/x", false, true, "kick.com", "/api/v2/channels/x"},
        {"https://kick.com:4430000/api/v2/channels/x", false, false},
        {"https://kick.com:44a/api/v2/channels/x", false, false},
        {"https://[::1]/api/v2/channels/x", false, false},
        {"https://kick%2ecom/api/v2/channels/x", false, false},
        {"https://kick.com/api/v2/channels/a b", false, false},
        {"https://kick.com/api/v2/channels/a\tb", false, false},
        {"https://kick.com/api/v2/channels/a\r\nX-Injected: 1", false, false},
        {"https:///api/v2/channels/x", false, false},
        {"", false, false},
        // Bytes above 0x7F reach the server percent-encoded.
        {"https://kick.com/api/v2/channels/\xd9\x82", false, true, "kick.com", "/api/v2/channels/%D9%82"},
        // WebSockets: a "webcast" host inside a webcast domain, any path.
        {"wss://webcast16-ws-useast1a.tiktok.com/webcast/im/ws_proxy/ws_reuse_supplement/?x=1", true, true,
         "webcast16-ws-useast1a.tiktok.com", "/webcast/im/ws_proxy/ws_reuse_supplement/?x=1"},
        {"https://webcast.tiktokv.com/ws", true, true, "webcast.tiktokv.com", "/ws"},
        {"wss://Webcast-WS.TikTokV.us", true, true, "webcast-ws.tiktokv.us", "/"},
        {"wss://webcast.tiktokv.eu/?a", true, true, "webcast.tiktokv.eu", "/?a"},
        {"wss://ws.tiktok.com/ws", true, false},
        {"wss://webcast.evil.example/ws", true, false},
        {"wss://webcasttiktok.com/ws", true, false},
        {"wss://webcast.tiktok.com.evil.example/ws", true, false},
        {"wss://webcast.tiktok.com:8443/ws", true, false},
        {"wss://user@webcast.tiktok.com/ws", true, false},
        {"ws://webcast.tiktok.com/ws", true, false},
        {"wss://webcast.tiktok.com/a/../b", true, false},
        // The HTTP rows are not WebSocket addresses, nor the other way round.
        {"wss://kick.com/api/v2/channels/x", true, false},
        {"https://webcast.tiktokv.com/ws", false, false},
    };
    // Default rules have no test port set, which is why allowed rows below must give the real
    // host, port 443 and a secure connection.
    const ChatUrlRules rules;
    for (const UrlCase& c : cases) {
        // Names the address in the message of a failed check; the checks are EXPECTs, so one bad
        // row does not hide the rows after it.
        SCOPED_TRACE(c.url);
        const ChatTarget t = checkChatUrl(c.url, c.webSocket, rules);
        EXPECT_EQ(t.allowed, c.allowed);
        if (!c.allowed) {
            // A refused target must carry no host, so a caller that overlooked the allowed flag
            // would still have nothing to connect to.
            EXPECT_TRUE(t.host.empty());
            continue;
        }
        EXPECT_EQ(t.host, c.host);
        EXPECT_EQ(t.path, c.path);
        EXPECT_EQ(t.port, 443);
        EXPECT_TRUE(t.secure);
    }
    // The length limit counts UTF-16 units: 16000 pass, one more does not.
    EXPECT_TRUE(checkChatUrl(atLimit, false, rules).allowed);
    EXPECT_FALSE(checkChatUrl(atLimit + "a", false, rules).allowed);
    const std::string arabic = "\xd9\x82";  // one unit in two bytes
    // Dropping one "a" and adding the two-byte letter gives 16001 bytes but still 16000 UTF-16
    // units. A limit that counted bytes would refuse this address.
    EXPECT_TRUE(checkChatUrl(atLimit.substr(0, atLimit.size() - 1) + arabic, false, rules).allowed);
    // "wss://" counts as "https://", two characters longer.
    const std::string wssAtLimit = "wss://webcast.tiktok.com/?" + std::string(16000 - 28, 'a');
    EXPECT_TRUE(checkChatUrl(wssAtLimit, true, rules).allowed);
    EXPECT_FALSE(checkChatUrl(wssAtLimit + "a", true, rules).allowed);
}

// With a test port set, the address is first matched against the allow-list as usual and only then
// redirected to the loopback host.
TEST(ChatUrl, TestPortSendsAllowedAddressesToThisMachineOnly) {
    ChatUrlRules rules;
    rules.testPort = 4567;
    ChatTarget t = checkChatUrl("https://Kick.com/api/v2/channels/x?y=1", false, rules);
    EXPECT_TRUE(t.allowed);
    EXPECT_EQ(t.host, "127.0.0.1");
    // The real host, already lower-cased, becomes the first path segment, so one local server can
    // tell apart the hosts it stands in for. Path and query follow unchanged.
    EXPECT_EQ(t.path, "/kick.com/api/v2/channels/x?y=1");
    EXPECT_EQ(t.port, 4567);
    EXPECT_FALSE(t.secure);
    // The port stays 4567 from above; this flag alone decides whether the redirected connection
    // uses TLS, whatever scheme the address had.
    rules.testSecure = true;
    t = checkChatUrl("wss://webcast.tiktok.com/ws", true, rules);
    EXPECT_EQ(t.path, "/webcast.tiktok.com/ws");
    EXPECT_TRUE(t.secure);
    // Refused addresses stay refused: the test port opens no other door.
    EXPECT_FALSE(checkChatUrl("https://127.0.0.1/api/v2/channels/x", false, rules).allowed);
    EXPECT_FALSE(checkChatUrl("https://kick.com/elsewhere", false, rules).allowed);
}

TEST(ChatUrl, HeaderValuesAndIds) {
    // Bytes above 0x7F are accepted in a header value; only control characters make it unclean.
    EXPECT_TRUE(isCleanHeaderValue("sessionid=abc; tt=\xd9\x82"));
    EXPECT_TRUE(isCleanHeaderValue(""));
    // A carriage return or line feed would end the header line and let the rest of the value pass
    // as a new header. Tab, DEL and other control bytes are refused too.
    for (const char* dirty : {"a\rb", "a\nb", "a\tb", "a\x7f", "\x01"}) EXPECT_FALSE(isCleanHeaderValue(dirty));
    // The explicit length keeps the zero byte in the string. Built from the bare literal it would
    // stop at "a", which is a clean value.
    EXPECT_FALSE(isCleanHeaderValue(std::string("a\0b", 3)));

    // JSON values of every kind and the id each must give. Fractions are cut (7.9 gives 7),
    // strings are read up to the first character that does not fit ("12abc" gives 12), and numbers
    // out of range stop at the int32 limits. The words "nan" and "inf" must give 0, although
    // common number parsers accept them.
    const struct {
        const char* json;
        int32_t id;
    } ids[] = {
        {"7", 7},           {"-3", -3},         {"7.9", 7},           {"true", 1},          {"false", 0},
        {"\"12\"", 12},     {"\"12abc\"", 12},  {"\"x\"", 0},         {"null", 0},          {"[1]", 0},
        {"{}", 0},          {"1e300", 2147483647}, {"-1e300", -2147483647 - 1}, {"\"nan\"", 0}, {"\"inf\"", 0},
    };
    for (const auto& c : ids) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(readChatId(Json::parse(c.json)), c.id);
    }
}

// The test port and test certificate count only in test mode with a test
// data root: a stray variable on a user's machine changes nothing.
TEST(ChatUrl, TestSettingsNeedTestModeAndDataRoot) {
    // Of the test column only null or not null matters: it becomes the test mode flag. A wanted
    // port of 0 means that no test port is in force.
    const struct {
        const char* test;
        const char* data;
        const char* port;
        const char* ca;
        int wantPort;
        bool wantSecure;
    } cases[] = {
        {"1", "/tmp/root", "8123", nullptr, 8123, false},
        {"1", "/tmp/root", "8123", "/tmp/ca.pem", 8123, true},
        {nullptr, "/tmp/root", "8123", "/tmp/ca.pem", 0, false},
        {"1", nullptr, "8123", nullptr, 0, false},
        {"1", "", "8123", nullptr, 0, false},
        {"1", "/tmp/root", "http", nullptr, 0, false},
        {"1", "/tmp/root", "70000", nullptr, 0, false},
        {"1", "/tmp/root", nullptr, "/tmp/ca.pem", 0, false},
    };
    // Null removes the variable, while "" sets it to an empty value; the table has a row for each,
    // since a missing and an empty data root must both switch the test settings off.
    auto put = [](const char* name, const char* value) {
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    };
    for (const auto& c : cases) {
        // All three variables are written for every row, so nothing set by one row carries over
        // into the next.
        put("MIVORA_STUDIO_DATA", c.data);
        put("MIVORA_CHAT_TEST_PORT", c.port);
        put("MIVORA_TEST_CHAT_CA", c.ca);
        const ChatRelayOptions o = chatRelayOptionsFromEnvironment(c.test != nullptr);
        EXPECT_EQ(o.rules.testPort, c.wantPort);
        EXPECT_EQ(o.rules.testSecure, c.wantSecure);
        // The certificate path is kept only when the test port counts as well. In the last row a
        // certificate is given without a port, and the path must come back empty.
        EXPECT_EQ(o.caFile.empty(), !c.wantSecure);
    }
    // The environment belongs to the whole process, so the variables are removed before other
    // tests run in it.
    for (const char* name : {"MIVORA_STUDIO_DATA", "MIVORA_CHAT_TEST_PORT", "MIVORA_TEST_CHAT_CA"})
        unsetenv(name);
}

// Collects what the hooks post, as JSON text in order of arrival. Posts may come from another
// thread, so pushing and waiting both take the mutex.
struct Posts {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> lines;
    void push(const Json& j) {
        std::lock_guard lock(mutex);
        lines.push_back(j.dump());
        cv.notify_all();
    }
    // Waits until at least n lines have arrived since the start, not n more, and gives false after
    // five seconds. Lines that came before the call count, so an early answer is not missed.
    bool waitCount(size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(5), [&] { return lines.size() >= n; });
    }
};

// Refused addresses are answered without the network; TikTok requests are
// answered as not available when there is no TikTok module.
TEST(ShellIntegrations, RefusedChatAddressesAndTikTokRequests) {
    // The hooks hold their own copy of this pointer, so a post that comes late still finds the
    // collector alive.
    auto posts = std::make_shared<Posts>();
    // The null pointer stands for the absent TikTok module.
    ShellIntegrations integrations{ChatRelayOptions{}, nullptr};
    ChatHooks chat;
    chat.post = [posts](Json j) { posts->push(j); };
    // The word "secret" is a marker: the last loop of this test looks for it in everything posted
    // to the UI.
    chat.cookie = [] { return std::string("sessionid=secret"); };
    HostHooks host;
    // Replies and chat events go to the same collector, so one running count covers both.
    host.post = chat.post;
    integrations.init(chat, host);
    EXPECT_FALSE(integrations.openLogin(""));

    integrations.handle(Json::parse(R"({"op":"tiktok.status","rid":3})"));
    // An ASSERT, because reading lines[0] after a failed wait would go past the end of the vector.
    ASSERT_TRUE(posts->waitCount(1));
    // The comparison is on text, so the order of the keys matters: the result comes first, then
    // the event name and the request id.
    EXPECT_EQ(posts->lines[0], Json::object()
                                   .set("ok", false)
                                   .set("error", kServiceMissing)
                                   .set("ev", "host.reply")
                                   .set("rid", 3)
                                   .dump());
    // The id is sent as the string "9" but must come back as the number 9, by the same conversion
    // rules as the id table above.
    integrations.handle(Json::parse(R"({"op":"chat.open","id":"9","url":"wss://evil.example/ws"})"));
    // Here the address is on the allow-list and the cookie is at fault: its line break would add a
    // header of its own. The answer gives the same reason, "address".
    integrations.handle(Json::parse(
        R"({"op":"chat.open","id":4,"url":"wss://webcast.tiktok.com/ws","cookie":"a=1\r\nX-Evil: 1"})"));
    ASSERT_TRUE(posts->waitCount(3));
    EXPECT_EQ(posts->lines[1], R"({"ev":"chat.ws","id":9,"t":"close","why":"address"})");
    EXPECT_EQ(posts->lines[2], R"({"ev":"chat.ws","id":4,"t":"close","why":"address"})");
    // The path is allowed but the scheme is plain http. A request answers through host.reply and
    // returns its rid unchanged, here a string, where the socket cases above answer with a chat.ws
    // event.
    integrations.handle(Json::parse(R"({"op":"chat.get","rid":"r1","url":"http://kick.com/api/v2/channels/x"})"));
    ASSERT_TRUE(posts->waitCount(4));
    EXPECT_EQ(posts->lines[3], R"({"ok":false,"error":"address","ev":"host.reply","rid":"r1"})");
    // Ids that name no socket are ignored.
    integrations.handle(Json::parse(R"({"op":"chat.send","id":4,"b64":"aGk="})"));
    // Socket 4 was refused above, so neither message has a target. That both stay silent shows in
    // the final count, which must still be 4.
    integrations.handle(Json::parse(R"({"op":"chat.close","id":4})"));

    // After the shut-down nothing reaches the UI.
    integrations.shutdown();
    // Before the shut-down each of these two requests would have been answered as refused, raising
    // the count to 6.
    integrations.handle(Json::parse(R"({"op":"chat.open","id":5,"url":"wss://evil.example/ws"})"));
    integrations.handle(Json::parse(R"({"op":"chat.get","rid":"r2","url":"http://kick.com/"})"));
    std::unique_lock lock(posts->mutex);
    // Silence can only be checked by waiting: the full 300 milliseconds must pass without a fifth
    // line. The mutex is held again when the wait returns, so the loop below reads the lines under
    // it.
    EXPECT_FALSE(posts->cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return posts->lines.size() > 4; }));
    for (const std::string& line : posts->lines) EXPECT_EQ(line.find("secret"), std::string::npos);
}

}  // namespace

// With the TikTok module in place its requests reach it: an account never
// linked answers "linked": false instead of "not available".
TEST(ShellIntegrations, TikTokRequestsReachTheModule) {
    auto posts = std::make_shared<Posts>();
    // Declared before the integrations that point to it, so it is destroyed after them.
    TiktokModule tiktok(TiktokEndpoints{}, nullptr);
    ShellIntegrations integrations{ChatRelayOptions{}, &tiktok};
    ChatHooks chat;
    chat.post = [posts](Json j) { posts->push(j); };
    HostHooks host;
    host.post = chat.post;
    // Reports that no stored credential was found, which is what makes the account count as never
    // linked.
    host.credRead = [](const std::string&, std::string&) { return false; };
    integrations.init(chat, host);
    EXPECT_FALSE(integrations.openLogin(""));  // no window can open
    integrations.handle(Json::parse(R"({"op":"tiktok.status","rid":5})"));
    ASSERT_TRUE(posts->waitCount(1));
    // The reply has the same envelope as without a module, the event name and rid after the
    // result, but "ok" is now true: not being linked is an answer, not an error.
    EXPECT_EQ(posts->lines[0], R"({"ok":true,"linked":false,"ev":"host.reply","rid":5})");
    integrations.shutdown();
}
