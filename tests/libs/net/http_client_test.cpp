/*
 * Runs the HTTP stream against a small local server whose paths are set up to answer well, stall,
 * break off or redirect. Opening yields the head and one of three results: Ok, Failed for trouble
 * on the connection, or Refused for a request or redirect that is not allowed. The body is read
 * afterwards, so a fault in the body shows up in read() although open() returned Ok.
 */
#include "libs/net/http_client.h"
#include "support/http_test_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

// Reads the whole body; the bytes, or nullopt when a read failed.
std::optional<std::string> readAll(HttpStream& stream) {
    std::string body;
    char buffer[65536];
    for (;;) {
        // A negative count is a failure, 0 the end of the body and anything else the number of
        // bytes. On failure the part already read is thrown away, so a broken body cannot pass for
        // a short one.
        const int64_t n = stream.read(buffer, sizeof buffer);
        if (n < 0) return std::nullopt;
        if (n == 0) return body;
        body.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

TEST(HttpStreamTest, ReadsAWholeBodyAndItsHead) {
    HttpTestServer server;
    // Larger than the 65,536-byte buffer of readAll(), so it takes at least five reads.
    const std::string body(300000, 'x');
    server.set("/a", {.body = body, .contentType = "audio/ogg", .etag = "\"t\"", .allowOrigin = "*"});
    HttpStream stream;
    ASSERT_EQ(stream.open({.url = server.url("/a"), .headers = {"Origin: https://page.example"}}), HttpOpenResult::Ok);
    EXPECT_EQ(stream.head().status, 200);
    EXPECT_EQ(stream.head().contentLength, 300000);
    EXPECT_EQ(stream.head().contentType, "audio/ogg");
    EXPECT_EQ(stream.head().etag, "\"t\"");
    EXPECT_EQ(stream.head().allowOrigin, "*");
    EXPECT_EQ(readAll(stream), body);
    EXPECT_EQ(server.requestsFor("/a").at(0).header("origin"), "https://page.example");
    // No compression is asked for, so the body arrives as the same bytes that its length counts.
    EXPECT_EQ(server.requestsFor("/a").at(0).header("accept-encoding"), "");
}

TEST(HttpStreamTest, ShortSlowAndOversizedBodiesFail) {
    HttpTestServer server;
    // The three bodies fail in different ways: one ends after 5,000 of 100,000 bytes, one stalls
    // after 1,000 with the connection open, and one exceeds its cap. The last sends no length, so
    // the excess can only be noticed while reading.
    server.set("/short", {.body = std::string(100000, 's'), .cutAfter = 5000});
    server.set("/slow", {.body = std::string(100000, 'w'), .holdAt = 1000});
    server.set("/big", {.body = std::string(100000, 'b'), .sendLength = false});
    const struct {
        const char* path;
        int64_t cap;
    } cases[] = {{"/short", -1}, {"/slow", -1}, {"/big", 50000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        HttpStream stream;
        HttpGetOptions options{.url = server.url(c.path), .maxBodyBytes = c.cap};
        // Cuts the wait on the stalled body to about a second.
        options.timeouts.lowSpeedSeconds = 1;
        ASSERT_EQ(stream.open(options), HttpOpenResult::Ok);
        EXPECT_FALSE(readAll(stream).has_value());
    }
    // Nothing listens on the port any more: a failure another try may mend.
    int deadPort = 0;
    {
        // Starting a server and letting it go yields a port number that was just in use and has no
        // listener now.
        HttpTestServer gone;
        deadPort = gone.port();
    }
    HttpStream stream;
    EXPECT_EQ(stream.open({.url = "http://127.0.0.1:" + std::to_string(deadPort) + "/x"}), HttpOpenResult::Failed);
    EXPECT_EQ(stream.open({.url = "ftp://127.0.0.1/x"}), HttpOpenResult::Refused);
}

TEST(HttpStreamTest, CancelBreaksOffAReadFromAnotherThread) {
    HttpTestServer server;
    server.set("/held", {.body = std::string(100000, 'h'), .holdAt = 10});
    HttpStream stream;
    ASSERT_EQ(stream.open({.url = server.url("/held")}), HttpOpenResult::Ok);
    char buffer[64];
    // Takes everything the server sends before it holds, so the next read has nothing to return
    // and must wait.
    ASSERT_EQ(stream.read(buffer, sizeof buffer), 10);
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stream.cancel();
    });
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(stream.read(buffer, sizeof buffer), -1);
    canceller.join();
    // Well before the 20 s no-data limit.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

TEST(HttpStreamTest, RedirectsAreFollowedOnlyWhereAllowed) {
    HttpTestServer server;
    server.set("/target", {.body = "ok"});
    server.set("/hop1", {.redirectTo = "/hop2", .redirectStatus = 301});
    server.set("/hop2", {.redirectTo = server.url("/target"), .redirectStatus = 307});
    server.set("/to-data", {.redirectTo = "data:,hello"});
    server.set("/loop", {.redirectTo = "/loop"});
    HttpStream stream;
    // The server is on a local address, so its redirects need this permission. The first hop has a
    // relative target and the second an absolute one.
    EXPECT_EQ(stream.open({.url = server.url("/hop1"), .allowLocalRedirects = true}), HttpOpenResult::Ok);
    EXPECT_EQ(stream.head().status, 200);
    EXPECT_EQ(stream.head().finalUrl, server.url("/target"));
    EXPECT_EQ(readAll(stream), "ok");
    HttpStream refused;
    EXPECT_EQ(refused.open({.url = server.url("/hop1")}), HttpOpenResult::Refused);
    // The one request comes from the first stream, which was allowed to follow.
    EXPECT_EQ(server.requestsFor("/hop2").size(), 1u);  // never reached from the refused try
    EXPECT_EQ(refused.open({.url = server.url("/to-data"), .allowLocalRedirects = true}), HttpOpenResult::Refused);
    EXPECT_EQ(refused.open({.url = server.url("/loop"), .maxRedirects = 3, .allowLocalRedirects = true}),
              HttpOpenResult::Refused);
    // The first request plus the 3 allowed redirects make 4; the fourth redirect is refused
    // without a request.
    EXPECT_EQ(server.requestsFor("/loop").size(), 4u);
}

TEST(HttpStreamTest, PostsItsBodyAndCanTakeARedirectAsTheAnswer) {
    HttpTestServer server;
    server.set("/moved", {.redirectTo = "/elsewhere", .redirectStatus = 302});
    server.set("/elsewhere", {.body = "followed"});
    HttpStream stream;
    ASSERT_EQ(stream.open({.url = server.url("/moved"), .allowLocalRedirects = true, .post = true, .body = "a=1&b=2",
                           .followRedirects = false}),
              HttpOpenResult::Ok);
    EXPECT_EQ(stream.head().status, 302);
    // The target is handed over as the server wrote it, not resolved to a full address.
    EXPECT_EQ(stream.head().location, "/elsewhere");
    readAll(stream);
    EXPECT_TRUE(server.requestsFor("/elsewhere").empty());
    const auto posted = server.requestsFor("/moved");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].method, "POST");
    EXPECT_EQ(posted[0].header("content-length"), "7");
}
