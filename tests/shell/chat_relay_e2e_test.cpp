// The chat relay against real local servers: HTTPS and WSS with a
// self-signed certificate trusted for the test only, through the relay's
// test port (every allowed address goes to 127.0.0.1 with its host in
// front of the path). Events are read as the UI would get them.
#include "shell/chat_relay.h"
#include "support/chat_test_server.h"

#include "libs/common/process.h"
#include "libs/common/base64.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kWaitMs = 15000;  // a bound for loaded machines; the waits end as soon as their event comes

// What reaches the UI, in order; shared with the relay's threads, which may
// outlive a test.
struct UiSide {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Json> posts;
    // The account cookie as the cookie hook hands it out. Read and change it under the mutex,
    // because the hook locks it as well.
    std::string cookie = "sessionid=s3cr3t; tt_csrf_token=x";

    void push(Json j) {
        std::lock_guard lock(mutex);
        posts.push_back(std::move(j));
        cv.notify_all();
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return posts.size();
    }
    // The first post (from `from` on) that matches; null Json after the time-out.
    Json waitFor(const std::function<bool(const Json&)>& match, size_t from = 0, int timeoutMs = kWaitMs) {
        // The whole list is searched again after each post, and once before any waiting, so a post
        // that came earlier is found too. The matcher runs with the mutex held and must not call
        // other methods of this struct, which would lock it again.
        std::unique_lock lock(mutex);
        Json found;
        cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (size_t i = from; i < posts.size(); ++i) {
                if (match(posts[i])) {
                    // Copied out, because a later push may move the elements once the lock is
                    // released.
                    found = posts[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // The first reply with this rid wins, so a test must not use the same rid twice.
    Json reply(const std::string& rid) {
        return waitFor([&](const Json& j) { return j.get("ev").asString() == "host.reply" && j.get("rid").asString() == rid; });
    }
    // With an id used twice, pass an earlier count() as from to skip the events of the first
    // socket. A post without an id reads as -1 and matches no id used here.
    Json ws(int id, const std::string& t, size_t from = 0) {
        return waitFor(
            [&](const Json& j) {
                return j.get("ev").asString() == "chat.ws" && j.get("id").asInt(-1) == id && j.get("t").asString() == t;
            },
            from);
    }
    // Returns a copy, so the caller can walk through it without the lock while further posts
    // arrive.
    std::vector<Json> wsEvents(int id) {
        std::lock_guard lock(mutex);
        std::vector<Json> out;
        for (const Json& j : posts) {
            if (j.get("ev").asString() == "chat.ws" && j.get("id").asInt(-1) == id) out.push_back(j);
        }
        return out;
    }
};

class ChatRelayE2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cert_.ok());
        ASSERT_TRUE(server_.ok());
        relay_ = makeRelay(server_.port(), true);
    }
    // Closing only starts the end of the sockets. The loop gives them up to 200 x 10 ms to finish
    // before the relay and the server are destroyed.
    void TearDown() override {
        relay_->closeAllSockets();
        for (int i = 0; i < 200 && relay_->socketCount() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Without the test certificate as its CA file the relay still uses TLS on the test port, and
    // the handshake fails. The tests for untrusted servers are built on that.
    std::unique_ptr<ChatRelay> makeRelay(int port, bool trustTestCertificate) {
        ChatRelayOptions o;
        o.rules.testPort = port;
        o.rules.testSecure = true;
        if (trustTestCertificate) o.caFile = cert_.certFile();
        auto relay = std::make_unique<ChatRelay>(o);
        ChatHooks hooks;
        // The hooks hold the shared UiSide and not the fixture, so a relay thread that posts late
        // still writes to a live object.
        hooks.post = [ui = ui_](Json j) { ui->push(std::move(j)); };
        // The hook reads the current value at each call, which lets a test change the cookie
        // between two requests.
        hooks.cookie = [ui = ui_] {
            std::lock_guard lock(ui->mutex);
            return ui->cookie;
        };
        relay->init(hooks);
        return relay;
    }
    // "own" and "body" are left out when null or empty, so a test can tell a missing key from one
    // that is false.
    void get(const std::string& rid, const std::string& url, Json own = Json(), const std::string& body = "") {
        Json r = Json::object().set("op", "chat.get").set("rid", rid).set("url", url);
        if (!own.isNull()) r.set("own", own);
        if (!body.empty()) r.set("body", body);
        relay_->handle(r);
    }
    void open(int id, const std::string& url, const std::string& cookie = "") {
        relay_->handle(Json::object().set("op", "chat.open").set("id", id).set("url", url).set("cookie", cookie));
    }
    void send(int id, const std::string& bytes) {
        relay_->handle(Json::object().set("op", "chat.send").set("id", id).set("b64", base64Encode(bytes)));
    }
    void close(int id) { relay_->handle(Json::object().set("op", "chat.close").set("id", id)); }
    // Matches by prefix, so the query need not be given, and returns the last match the server
    // recorded. Wait for the reply or the "open" event first, or the request may not be there yet.
    // With no match the result is an empty request.
    ChatTestServer::Request lastRequest(const std::string& path) {
        ChatTestServer::Request found;
        for (const auto& r : server_.requests()) {
            if (r.target.compare(0, path.size(), path) == 0) found = r;
        }
        return found;
    }

    // The order of these members matters. The server is given the address of the certificate, so
    // the certificate comes first, and destruction in reverse order removes the relay before the
    // server it talks to.
    TestCertificate cert_;
    ChatTestServer server_{&cert_};
    std::shared_ptr<UiSide> ui_ = std::make_shared<UiSide>();
    std::unique_ptr<ChatRelay> relay_;
};

// The server sees the host as the first part of the path, so each path here is the host and path
// of its address without the query.
const std::string kFetchPath = "/webcast.tiktok.com/webcast/im/fetch/";
const std::string kFetchUrl = "https://webcast.tiktok.com/webcast/im/fetch/?room_id=7&cursor=c1";
const std::string kRoomInfoPath = "/webcast.tiktok.com/webcast/room/info/";

TEST_F(ChatRelayE2e, GetAnswersStatusBodyAndCookieInOrderWithTheAccountCookieOnTheFetchOnly) {
    ChatTestServer::Answer missing;
    missing.status = 404;
    // The explicit length keeps the zero byte in the body: 7 letters and spaces, the zero and 0xff
    // make 9. It shows that the base64 carries binary data unchanged.
    missing.body = std::string("no room\0\xff", 9);
    missing.headers = {{"X-Set-TT-Cookie", "cursor=abc; Path=/"}};
    server_.answer(kFetchPath, missing);
    get("r1", kFetchUrl, Json(true));
    const Json reply = ui_->reply("r1");
    // Comparing the whole text checks the order of the keys as well, and that no other field is
    // sent along. A 404 is still "ok", since that tells only that the transfer worked.
    EXPECT_EQ(reply.dump(), Json::object()
                                .set("status", 404)
                                .set("b64", base64Encode(missing.body))
                                .set("cookie", "cursor=abc; Path=/")
                                .set("ok", true)
                                .set("ev", "host.reply")
                                .set("rid", "r1")
                                .dump());
    const auto sent = lastRequest(kFetchPath);
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.target, "/webcast.tiktok.com/webcast/im/fetch/?room_id=7&cursor=c1");
    EXPECT_EQ(sent.header("cookie"), "sessionid=s3cr3t; tt_csrf_token=x");
    EXPECT_EQ(sent.header("referer"), "https://www.tiktok.com/");
    EXPECT_EQ(sent.header("origin"), "https://www.tiktok.com");
    EXPECT_EQ(sent.header("accept"), "application/protobuf,application/json,text/plain,*/*");
    EXPECT_EQ(sent.header("user-agent"), kChatUserAgent);

    // The account cookie goes only with "own" and only to the message fetch;
    // a cookie with a line break is never put into a header.
    server_.answer(kRoomInfoPath, ChatTestServer::Answer{200, "{}", {}, 0});
    // Each case changes one condition. As "own", true and the number 1 count, while 0, the string
    // "true" and a missing key do not. A cookie that is empty or contains a line break leaves the
    // header out, and the request still goes ahead.
    const struct {
        const char* rid;
        std::string url;
        Json own;
        std::string accountCookie;
        bool cookieSent;
    } cases[] = {
        {"c1", kFetchUrl, Json(1), "sessionid=s3cr3t", true},
        {"c2", kFetchUrl, Json(false), "sessionid=s3cr3t", false},
        {"c3", kFetchUrl, Json(0), "sessionid=s3cr3t", false},
        {"c4", kFetchUrl, Json("true"), "sessionid=s3cr3t", false},
        {"c5", kFetchUrl, Json(), "sessionid=s3cr3t", false},
        {"c6", "https://webcast.tiktok.com/webcast/room/info/?room_id=7", Json(true), "sessionid=s3cr3t", false},
        {"c7", kFetchUrl, Json(true), "sessionid=a\r\nX-Evil: 1", false},
        {"c8", kFetchUrl, Json(true), "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rid);
        {
            std::lock_guard lock(ui_->mutex);
            // Set before the request is made, because the relay fetches the cookie through its
            // hook for that request.
            ui_->cookie = c.accountCookie;
        }
        get(c.rid, c.url, c.own);
        // The reply also guarantees that the server has recorded the request, which lastRequest
        // depends on.
        EXPECT_TRUE(ui_->reply(c.rid).get("ok").asBool(false));
        const auto r = lastRequest(c.url.find("/info/") != std::string::npos ? kRoomInfoPath : kFetchPath);
        EXPECT_EQ(r.has("cookie"), c.cookieSent);
        EXPECT_FALSE(r.has("x-evil"));
        // The TikTok site's Referer goes with every tiktok.com address.
        EXPECT_EQ(r.header("referer"), "https://www.tiktok.com/");
    }
    // The account cookie never reaches the UI.
    std::lock_guard lock(ui_->mutex);
    // The mutex is already held here, so the list is read directly; count() or wsEvents() would
    // deadlock.
    for (const Json& j : ui_->posts) EXPECT_EQ(j.dump().find("s3cr3t"), std::string::npos);
}

TEST_F(ChatRelayE2e, KickApiIsPostedWithItsBodyAndOrigin) {
    const std::string path = "/web.kick.com/api/v1/realtime/channels/9";
    server_.answer(path, ChatTestServer::Answer{200, "{\"ok\":1}", {}, 0});
    get("k1", "https://web.kick.com/api/v1/realtime/channels/9", Json(true), "{\"a\":1}");
    EXPECT_EQ(ui_->reply("k1").get("b64").asString(), base64Encode("{\"ok\":1}"));
    auto r = lastRequest(path);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, "{\"a\":1}");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("origin"), "https://kick.com");
    EXPECT_EQ(r.header("referer"), "https://kick.com/");
    // "own" was set for this request, yet the account cookie stays out because the address is not
    // the message fetch.
    EXPECT_FALSE(r.has("cookie"));
    // Without a body it is a GET; a body for another host is not sent.
    get("k2", "https://web.kick.com/api/v1/realtime/channels/9");
    ui_->reply("k2");
    EXPECT_EQ(lastRequest(path).method, "GET");
    server_.answer("/kick.com/api/v2/channels/x", ChatTestServer::Answer{200, "{}", {}, 0});
    get("k3", "https://kick.com/api/v2/channels/x", Json(), "{\"a\":1}");
    ui_->reply("k3");
    r = lastRequest("/kick.com/api/v2/channels/x");
    // The body is dropped and the request goes out as a GET; the fetch is not refused for it.
    EXPECT_EQ(r.method, "GET");
    EXPECT_TRUE(r.body.empty());
}

TEST_F(ChatRelayE2e, GetRefusesAddressesAndReportsTransportFailures) {
    for (const char* url : {"https://evil.example/webcast/im/fetch/", "http://webcast.tiktok.com/webcast/im/fetch/",
                            "https://webcast.tiktok.com:8443/webcast/im/fetch/",
                            "https://webcast.tiktok.com/webcast/im/fetch/../../admin"}) {
        SCOPED_TRACE(url);
        // The rid contains the address, so each reply can be told apart from those of the other
        // three.
        const std::string rid = std::string("bad-") + url;
        get(rid, url, Json(true));
        EXPECT_EQ(ui_->reply(rid).dump(),
                  Json::object().set("ok", false).set("error", "address").set("ev", "host.reply").set("rid", rid).dump());
    }
    // The refusal comes before any connection. This must be checked before the first allowed
    // request of the test is made.
    EXPECT_TRUE(server_.requests().empty());

    // A redirect is answered as it is, never followed (it would carry the cookie away).
    ChatTestServer::Answer moved;
    moved.status = 302;
    moved.headers = {{"Location", "https://127.0.0.1:1/steal"}};
    server_.answer(kFetchPath, moved);
    get("moved", kFetchUrl, Json(true));
    const Json reply = ui_->reply("moved");
    EXPECT_EQ(reply.get("status").asInt(0), 302);
    // "ok" stays true for a redirect, because the status is handed on and not judged.
    EXPECT_TRUE(reply.get("ok").asBool(false));
    EXPECT_EQ(server_.requests().size(), 1u);

    // A certificate nobody trusts, and a port where nothing listens: {"ok":false} alone.
    auto untrusting = makeRelay(server_.port(), false);
    untrusting->handle(Json::parse(R"({"op":"chat.get","rid":"tls","url":")" + kFetchUrl + R"("})"));
    // A failed transfer carries no "error" key, which sets it apart from an address that was
    // refused.
    EXPECT_EQ(ui_->reply("tls").dump(), R"({"ok":false,"ev":"host.reply","rid":"tls"})");
    // A bound socket that does not listen: connections to it are refused.
    const int quiet = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(quiet, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The address was bound with port 0, so the system picked a free port, which is read back
    // here. The socket stays open until the reply is in, so no other program can take the port and
    // start to answer on it.
    ASSERT_EQ(getsockname(quiet, reinterpret_cast<sockaddr*>(&address), &length), 0);
    auto nowhere = makeRelay(ntohs(address.sin_port), true);
    nowhere->handle(Json::parse(R"({"op":"chat.get","rid":"dead","url":")" + kFetchUrl + R"("})"));
    EXPECT_EQ(ui_->reply("dead").dump(), R"({"ok":false,"ev":"host.reply","rid":"dead"})");
    ::close(quiet);
}

// Bodies come back decoded, whatever compression the server chose.
TEST_F(ChatRelayE2e, GetDecodesACompressedBody) {
    // 5000 equal letters compress well, so the size check below proves that the file was really
    // compressed.
    const std::string text = std::string(5000, 'x') + "chat";
    const std::string plain = ::testing::TempDir() + "chat-body.txt";
    {
        FILE* f = std::fopen(plain.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    // -c writes the result to the standard output, from where it is taken as the server's body; -n
    // leaves the file's name and time out of it.
    const RunResult gz = runProcess({"gzip", "-c", "-n", plain}, 10000, true);
    std::remove(plain.c_str());
    ASSERT_EQ(gz.exitCode, 0);
    ASSERT_LT(gz.output.size(), text.size());
    // The server sends the compressed bytes with their header, and the reply must still contain
    // the plain text.
    server_.answer(kRoomInfoPath, ChatTestServer::Answer{200, gz.output, {{"Content-Encoding", "gzip"}}, 0});
    get("gz", "https://webcast.tiktok.com/webcast/room/info/?room_id=1");
    EXPECT_EQ(ui_->reply("gz").get("b64").asString(), base64Encode(text));
    EXPECT_NE(lastRequest(kRoomInfoPath).header("accept-encoding").find("gzip"), std::string::npos);
}

// The body is kept up to the limit (8 MiB; a smaller one keeps the test
// fast under the sanitizers): the read that crosses it whole, no more.
TEST_F(ChatRelayE2e, GetKeepsALongerBodyUpToTheLimit) {
    ChatRelayOptions small;
    small.rules.testPort = server_.port();
    small.rules.testSecure = true;
    small.caFile = cert_.certFile();
    // The limit belongs to the options a relay is built with, so this test needs a relay of its
    // own beside the fixture's.
    small.maxFetchBytes = 300000;
    ChatRelay limited(small);
    ChatHooks hooks;
    hooks.post = [ui = ui_](Json j) { ui->push(std::move(j)); };
    limited.init(hooks);
    ChatTestServer::Answer big;
    big.body.assign(1000000, 'z');
    server_.answer(kFetchPath, big);
    limited.handle(Json::object().set("op", "chat.get").set("rid", "big").set("url", kFetchUrl));
    const Json reply = ui_->reply("big");
    // Crossing the limit is no error: the reply is "ok" and carries the part that was read.
    EXPECT_TRUE(reply.get("ok").asBool(false));
    const auto body = base64Decode(reply.get("b64").asString());
    ASSERT_TRUE(body.has_value());
    // The read that crosses the limit is kept whole, so the size is not exactly 300000. It must
    // stay below 300000 + 65536 = 365536, far from the 1000000 bytes the server offers.
    EXPECT_GE(body->size(), 300000u);
    EXPECT_LT(body->size(), 300000u + (64u << 10));
}

const std::string kWsUrl = "wss://webcast16-ws.tiktok.com/webcast/im/ws_proxy/?room=1";
const std::string kWsPath = "/webcast16-ws.tiktok.com/webcast/im/ws_proxy/";

TEST_F(ChatRelayE2e, SocketOpensEchoesAndClosesOnRequest) {
    open(3, kWsUrl, "ttwid=1");
    // The upgrade request is complete once "open" arrives, so lastRequest can be used from here
    // on.
    ASSERT_FALSE(ui_->ws(3, "open").isNull());
    const auto upgrade = lastRequest(kWsPath);
    EXPECT_EQ(upgrade.target, "/webcast16-ws.tiktok.com/webcast/im/ws_proxy/?room=1");
    EXPECT_EQ(upgrade.header("cookie"), "ttwid=1");
    EXPECT_EQ(upgrade.header("user-agent"), kChatUserAgent);

    // The explicit length of 12, four bytes and the eight of " payload", keeps the leading zero
    // byte. 0xfe and 0xff are not valid UTF-8, so the message survives only if it is treated as
    // binary.
    const std::string binary("\x00\x01\xfe\xff payload", 12);
    send(3, binary);
    ASSERT_TRUE(server_.waitForReceived(kWsPath, 1, kWaitMs));
    EXPECT_EQ(server_.received(kWsPath)[0], binary);
    EXPECT_EQ(ui_->ws(3, "data").get("b64").asString(), base64Encode(binary));
    // Undecodable or empty payloads send nothing; unknown ids are ignored.
    relay_->handle(Json::parse(R"({"op":"chat.send","id":3,"b64":"not base64!"})"));
    relay_->handle(Json::parse(R"({"op":"chat.send","id":3,"b64":""})"));
    send(99, "elsewhere");
    close(99);
    // This message closes the group above. Anything the ignored requests had sent on this socket
    // would arrive before it and take its place as the second message.
    send(3, "second");
    ASSERT_TRUE(server_.waitForReceived(kWsPath, 2, kWaitMs));
    EXPECT_EQ(server_.received(kWsPath)[1], "second");
    EXPECT_FALSE(ui_->waitFor([](const Json& j) { return j.get("b64").asString() == base64Encode("second"); })
                     .isNull());

    close(3);
    // A socket that was open ends with "ended", also when the UI asked for it; one closed before
    // it opened reports "refused".
    EXPECT_EQ(ui_->ws(3, "close").get("why").asString(), "ended");
    EXPECT_TRUE(server_.waitForEnded(kWsPath, 1, kWaitMs));
    // The close event can come before the socket is taken off the relay's count, so the count is
    // polled for up to two seconds.
    for (int i = 0; i < 200 && relay_->socketCount() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(relay_->socketCount(), 0u);
    // Events of the socket in their order: open, data x2, close.
    std::vector<std::string> kinds;
    for (const Json& j : ui_->wsEvents(3)) kinds.push_back(j.get("t").asString());
    EXPECT_EQ(kinds, (std::vector<std::string>{"open", "data", "data", "close"}));
}

TEST_F(ChatRelayE2e, ServerMessagesArriveWholeAndItsCloseEndsTheSocket) {
    ChatTestServer::Script script;
    // A message of 200003 bytes, an empty one and a binary one. Each must come out as one data
    // event, the empty one included, although it travels in three frames.
    script.messages = {std::string(200000, 'a') + "end", "", std::string("\x08\x01\x12", 3)};
    script.fragments = 3;  // each message in three frames
    script.closeAfter = true;
    script.echo = false;
    // The script must be in place before the socket is opened, since it decides how the server
    // treats the connection.
    server_.script(kWsPath, script);
    open(4, kWsUrl);
    // Close is the last event of a socket, so once it is there the list of data events is
    // complete.
    ASSERT_FALSE(ui_->ws(4, "close").isNull());
    std::vector<std::string> got;
    std::string why;
    for (const Json& j : ui_->wsEvents(4)) {
        // An undecodable payload turns into "?", because an empty string would pass for the empty
        // message that is expected.
        if (j.get("t").asString() == "data") got.push_back(base64Decode(j.get("b64").asString()).value_or("?"));
        if (j.get("t").asString() == "close") why = j.get("why").asString();
    }
    EXPECT_EQ(got, script.messages);
    EXPECT_EQ(why, "ended");
}

TEST_F(ChatRelayE2e, RefusedSocketsAndAMessageOverTheLimit) {
    // Not allowed: "address" at once, no connection.
    open(5, "wss://ws.tiktok.com/ws");
    EXPECT_EQ(ui_->ws(5, "close").get("why").asString(), "address");
    // A cookie with a line break refuses the whole socket, whereas a fetch drops such an account
    // cookie and goes on.
    open(6, kWsUrl, "a=1\nb=2");
    EXPECT_EQ(ui_->ws(6, "close").get("why").asString(), "address");
    EXPECT_TRUE(server_.requests().empty());

    // The upgrade refused, or the certificate not trusted: "refused".
    ChatTestServer::Script refuse;
    refuse.refuse = true;
    server_.script(kWsPath, refuse);
    open(7, kWsUrl);
    EXPECT_EQ(ui_->ws(7, "close").get("why").asString(), "refused");
    // Back to the default script, so that the next refusal can come only from the untrusted
    // certificate.
    server_.script(kWsPath, ChatTestServer::Script{});
    auto untrusting = makeRelay(server_.port(), false);
    untrusting->handle(Json::object().set("op", "chat.open").set("id", 8).set("url", kWsUrl));
    EXPECT_EQ(ui_->ws(8, "close").get("why").asString(), "refused");

    // Closed while the upgrade is pending: "refused", never "open".
    ChatTestServer::Script hold;
    hold.hold = true;
    server_.script(kWsPath, hold);
    // The count covers all paths while the wait below looks at one. The two agree because every
    // request that reaches the server in this test goes to that path.
    const size_t before = server_.requests().size();
    open(9, kWsUrl);
    // The close must fall into the time when the server has the upgrade request and holds back its
    // answer, so wait for the request first.
    ASSERT_TRUE(server_.waitForRequests(kWsPath, before + 1, kWaitMs));
    close(9);
    EXPECT_EQ(ui_->ws(9, "close").get("why").asString(), "refused");
    for (const Json& j : ui_->wsEvents(9)) EXPECT_NE(j.get("t").asString(), "open");

    // A message at the limit passes, in several reads; one byte more ends
    // the socket. (The limit is 16 MiB; a smaller one keeps the test fast
    // under the sanitizers.)
    ChatRelayOptions small;
    small.rules.testPort = server_.port();
    small.rules.testSecure = true;
    small.caFile = cert_.certFile();
    // Like the fetch limit, this is fixed when the relay is built.
    small.maxMessageBytes = 200000;
    ChatRelay limited(small);
    ChatHooks hooks;
    hooks.post = [ui = ui_](Json j) { ui->push(std::move(j)); };
    limited.init(hooks);
    ChatTestServer::Script big;
    // The first message is exactly at the limit and the second is one byte over it.
    big.messages = {std::string(200000, 'm'), std::string(200001, 'n')};
    big.echo = false;
    server_.script(kWsPath, big);
    limited.handle(Json::object().set("op", "chat.open").set("id", 10).set("url", kWsUrl));
    EXPECT_EQ(ui_->ws(10, "close").get("why").asString(), "ended");
    const auto events = ui_->wsEvents(10);
    // Open, one data event and close. The message over the limit is dropped whole, with no part of
    // it handed over before the socket ends.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].get("t").asString(), "data");
    EXPECT_EQ(base64Decode(events[1].get("b64").asString()).value_or("").size(), 200000u);
}

// The test port alone (no test certificate) reaches this machine without
// TLS, for fetches and sockets alike.
TEST_F(ChatRelayE2e, PlainTestPortWithoutACertificate) {
    // With no certificate the server speaks plain HTTP and WebSocket. The relay's options leave
    // testSecure and the CA file alone to match it.
    ChatTestServer plain(nullptr);
    ASSERT_TRUE(plain.ok());
    ChatRelayOptions o;
    o.rules.testPort = plain.port();
    ChatRelay relay(o);
    ChatHooks hooks;
    hooks.post = [ui = ui_](Json j) { ui->push(std::move(j)); };
    relay.init(hooks);
    plain.answer("/kick.com/api/v2/channels/x", ChatTestServer::Answer{200, "plain", {}, 0});
    relay.handle(Json::object().set("op", "chat.get").set("rid", "p").set("url", "https://kick.com/api/v2/channels/x"));
    EXPECT_EQ(ui_->reply("p").get("b64").asString(), base64Encode("plain"));
    // The address keeps its wss scheme, so it passes the same address rules; only the connection
    // to the test port goes without TLS.
    relay.handle(Json::object().set("op", "chat.open").set("id", 30).set("url", kWsUrl));
    ASSERT_FALSE(ui_->ws(30, "open").isNull());
    relay.handle(Json::object().set("op", "chat.send").set("id", 30).set("b64", base64Encode("ws")));
    EXPECT_EQ(ui_->ws(30, "data").get("b64").asString(), base64Encode("ws"));
    relay.closeAllSockets();
    EXPECT_TRUE(plain.waitForEnded(kWsPath, 1, kWaitMs));
    // The fixture's TearDown waits for its own relay only, so this local one is waited for here,
    // before it and its server are destroyed.
    for (int i = 0; i < 200 && relay.socketCount() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A second "chat.open" with an id in use takes the id over: the earlier
// socket is closed without a word (its events would read as the new one's).
TEST_F(ChatRelayE2e, ReopeningAnIdReplacesTheSocket) {
    const std::string otherUrl = "wss://webcast.tiktokv.com/other";
    const std::string otherPath = "/webcast.tiktokv.com/other";
    open(11, kWsUrl);
    ASSERT_FALSE(ui_->ws(11, "open").isNull());
    // Taken after the first "open", so the waits that start from this mark can be met only by
    // later events.
    const size_t mark = ui_->count();
    open(11, otherUrl);
    ASSERT_FALSE(ui_->ws(11, "open", mark).isNull());
    // The server sees the end of the replaced connection although the UI is told nothing about it.
    EXPECT_TRUE(server_.waitForEnded(kWsPath, 1, kWaitMs));
    send(11, "to the new one");
    ASSERT_TRUE(server_.waitForReceived(otherPath, 1, kWaitMs));
    EXPECT_FALSE(ui_->ws(11, "data", mark).isNull());
    // Data sent under the reused id went to the new socket alone.
    EXPECT_TRUE(server_.received(kWsPath).empty());
    close(11);
    EXPECT_EQ(ui_->ws(11, "close").get("why").asString(), "ended");
    EXPECT_TRUE(server_.waitForEnded(otherPath, 1, kWaitMs));
    for (int i = 0; i < 200 && relay_->socketCount() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    size_t closes = 0;
    // Each comparison adds 0 or 1. The total is taken after all sockets are gone, so a close event
    // from the replaced socket would have been counted as a second one.
    for (const Json& j : ui_->wsEvents(11)) closes += j.get("t").asString() == "close";
    EXPECT_EQ(closes, 1u);
}

TEST_F(ChatRelayE2e, ShutDownClosesOpenSocketsAndSilencesEverything) {
    open(20, kWsUrl);
    open(21, "wss://webcast.tiktokv.com/other");
    ASSERT_FALSE(ui_->ws(20, "open").isNull());
    ASSERT_FALSE(ui_->ws(21, "open").isNull());
    // The answer is held back so that the fetch is still under way when everything is closed.
    ChatTestServer::Answer slow{200, "late", {}, 300};
    server_.answer(kFetchPath, slow);
    get("late", kFetchUrl, Json(true));
    // Shutting down before the request has reached the server would not test a reply that comes
    // too late.
    ASSERT_TRUE(server_.waitForRequests(kFetchPath, 1, kWaitMs));
    const size_t mark = ui_->count();

    relay_->closeAllSockets();
    EXPECT_TRUE(server_.waitForEnded(kWsPath, 1, kWaitMs));
    EXPECT_TRUE(server_.waitForEnded("/webcast.tiktokv.com/other", 1, kWaitMs));
    // Waits for the delayed answer as well as for the sockets. Only when the server has answered
    // can the silence checked below mean that the relay suppressed the reply.
    for (int i = 0; i < 300 && (relay_->socketCount() > 0 || server_.answered() < 1); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(relay_->socketCount(), 0u);
    EXPECT_EQ(server_.answered(), 1u);
    // Opening after the shut-down connects nowhere.
    const size_t requests = server_.requests().size();
    open(22, kWsUrl);
    // Nothing more reaches the UI: no close events, no late reply.
    EXPECT_TRUE(ui_->waitFor([](const Json&) { return true; }, mark, 300).isNull());
    // The wait before this line accepts any post after the mark and must run its full 300 ms to
    // show that none came; the count confirms it.
    EXPECT_EQ(ui_->count(), mark);
    EXPECT_EQ(server_.requests().size(), requests);
}

}  // namespace
