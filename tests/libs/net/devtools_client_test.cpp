/*
 * Drives the DevTools client first over plain pipes whose far end the test plays, then against
 * browser processes it launches. Requests go out through the client, and what comes back reaches
 * handlers that store it in a Seen, mostly under its mutex with a notify, while the test's thread
 * waits there with a deadline. On the fake side a test reads a request first, because the client
 * picks the id that an answer has to repeat. Since a pipe keeps order, the tests use the last
 * message said as proof that the earlier ones were handled.
 */
#include "libs/net/devtools_client.h"

#include "support/engine_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Collects what the client's handlers see, for a test's thread to wait on.
struct Seen {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<DevToolsEvent> events;
    std::vector<DevToolsReply> replies;
    // A count rather than a flag, so that a test can tell one close report from two.
    int closed = 0;

    DevToolsClient::Options options() {
        DevToolsClient::Options o;
        // The handlers capture this, so a Seen has to outlive the client that holds them. The
        // tests declare it before the client, which makes it the later one to be destroyed.
        o.onEvent = [this](DevToolsEvent& e) {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(std::move(e));
            cv.notify_all();
        };
        o.onClosed = [this] {
            std::lock_guard<std::mutex> lock(mutex);
            ++closed;
            cv.notify_all();
        };
        return o;
    }
    DevToolsClient::ReplyHandler keep() {
        return [this](DevToolsReply& r) {
            std::lock_guard<std::mutex> lock(mutex);
            replies.push_back(std::move(r));
            cv.notify_all();
        };
    }
    template <class F>
    bool waitUntil(F done, int ms = 10000) {
        std::unique_lock<std::mutex> lock(mutex);
        // The condition runs with the mutex held, so it may read the fields but must not lock the
        // mutex again. It is also tested before the first sleep, so something that arrived earlier
        // is not missed. On a timeout the result is its last value.
        return cv.wait_for(lock, std::chrono::milliseconds(ms), done);
    }
    // Searches all events kept so far, so one that arrived before the call counts too. It cannot
    // tell a second event of the same name from the first.
    bool waitEvent(const std::string& method, int ms = 10000) {
        return waitUntil([&] {
            for (auto& e : events)
                if (e.method == method) return true;
            return false;
        }, ms);
    }
};

// The far end of a client over plain pipes: the test plays the browser.
struct FakeBrowser {
    int toClient = -1;    // we write the browser's messages here
    int fromClient = -1;  // the client's requests arrive here
    std::unique_ptr<DevToolsClient> client;
    std::string received;

    // Pipe a carries the browser's messages to the client and pipe b the client's requests back.
    // The client gets the read end of a and the write end of b, and only the other two ends are
    // closed here. With O_CLOEXEC no program started meanwhile inherits an end, which could hold
    // back the end of file that hangUp() relies on.
    explicit FakeBrowser(DevToolsClient::Options options) {
        int a[2], b[2];
        EXPECT_EQ(pipe2(a, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(b, O_CLOEXEC), 0);
        toClient = a[1];
        fromClient = b[0];
        client = DevToolsClient::overDescriptors(a[0], b[1], std::move(options));
    }
    ~FakeBrowser() {
        // The client goes first, while both far ends are still open, so that it is not using the
        // pipes when they break.
        client.reset();
        if (toClient >= 0) ::close(toClient);
        if (fromClient >= 0) ::close(fromClient);
    }
    void say(const std::string& json) {
        // Each message ends in a NUL. Adding the character '\0' appends one byte, where adding the
        // literal "\0" would append nothing.
        std::string bytes = json + '\0';
        ASSERT_TRUE(writeAll(toClient, bytes.data(), bytes.size()));
    }
    // The next request the client wrote, parsed.
    Json request() {
        for (;;) {
            // One read may bring several requests or part of one. With "ab", NUL, "cd" buffered,
            // this returns "ab" parsed and leaves "cd" for the next call.
            auto nul = received.find('\0');
            if (nul != std::string::npos) {
                Json j = Json::parse(received.substr(0, nul));
                received.erase(0, nul + 1);
                return j;
            }
            char buf[4096];
            // Blocks without a deadline until the client writes. End of file or an error ends the
            // loop with a default Json.
            ssize_t n = ::read(fromClient, buf, sizeof buf);
            if (n <= 0) return Json();
            received.append(buf, static_cast<size_t>(n));
        }
    }
    void hangUp() {
        ::close(toClient);
        // Keeps the destructor from closing the same number again, which might by then belong to
        // another descriptor.
        toClient = -1;
    }
};

}  // namespace

TEST(DevToolsClientTest, MatchesRepliesToRequestsInAnyOrder) {
    Seen seen;
    FakeBrowser fake(seen.options());
    std::vector<std::pair<std::string, DevToolsReply>> answers;
    std::mutex m;
    auto record = [&](const char* name) {
        // The name is captured by value because the returned handler outlives this call and its
        // parameter. The test's locals are captured by reference and stay alive until the test
        // ends.
        return [&, name](DevToolsReply& r) {
            std::lock_guard<std::mutex> lock(m);
            answers.emplace_back(name, std::move(r));
            seen.cv.notify_all();
        };
    };
    Json params = Json::object();
    params.set("x", 1);
    fake.client->send("A.one", params, {}, record("one"));
    fake.client->send("A.two", Json::object(), "S1", record("two"));
    // The declarators are evaluated left to right, so one is the request written first.
    Json one = fake.request(), two = fake.request();
    EXPECT_EQ(one["method"].asString(), "A.one");
    EXPECT_EQ(one["params"]["x"].asInt(0), 1);
    EXPECT_FALSE(one.has("sessionId"));
    EXPECT_EQ(two["sessionId"].asString(), "S1");
    EXPECT_NE(one["id"].asInt(0), two["id"].asInt(0));
    // Answered backwards, with junk and an unknown id between.
    fake.say(R"({"id":)" + std::to_string(two["id"].asInt(0)) + R"(,"error":{"code":-32000,"message":"no"}})");
    fake.say("not json at all");
    fake.say(R"({"id":999999,"result":{}})");
    fake.say(R"({"id":)" + std::to_string(one["id"].asInt(0)) + R"(,"result":{"answer":42}})");
    ASSERT_TRUE(seen.waitUntil([&] {
        // Here m is taken while Seen's mutex is held. The recording handler takes m alone, so the
        // two orders cannot deadlock.
        std::lock_guard<std::mutex> lock(m);
        return answers.size() == 2;
    }));
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(answers[0].first, "two");
    EXPECT_EQ(answers[0].second.failure, DevToolsReply::Failure::Browser);
    EXPECT_EQ(answers[0].second.errorCode, -32000);
    EXPECT_EQ(answers[1].first, "one");
    ASSERT_TRUE(answers[1].second.ok());
    EXPECT_EQ(answers[1].second.result["answer"].asInt(0), 42);
    // Only the text that is not JSON is counted. The reply with id 999999 is well formed, finds no
    // request and is dropped without counting. Both came before the last answer in the pipe, so
    // the count is final here.
    EXPECT_EQ(fake.client->malformedMessages(), 1u);
}

TEST(DevToolsClientTest, UnansweredRequestTimesOutAndALateAnswerIsIgnored) {
    Seen seen;
    FakeBrowser fake(seen.options());
    fake.client->send("Slow.thing", Json::object(), {}, seen.keep(), 50);
    Json req = fake.request();
    ASSERT_TRUE(seen.waitUntil([&] { return seen.replies.size() == 1; }));
    EXPECT_EQ(seen.replies[0].failure, DevToolsReply::Failure::Timeout);
    fake.say(R"({"id":)" + std::to_string(req["id"].asInt(0)) + R"(,"result":{}})");
    // A request with no timeout still gets its answer after the late one.
    fake.client->send("Other.thing", Json::object(), {}, seen.keep(), 0);
    // The late answer lies ahead of this one in the pipe. Had it been delivered, it would have
    // become replies[1] and its missing n would read as 0, not 2.
    Json other = fake.request();
    fake.say(R"({"id":)" + std::to_string(other["id"].asInt(0)) + R"(,"result":{"n":2}})");
    ASSERT_TRUE(seen.waitUntil([&] { return seen.replies.size() == 2; }));
    EXPECT_EQ(seen.replies[1].result["n"].asInt(0), 2);
}

TEST(DevToolsClientTest, SessionsRouteTheirEventsAndDetachFailsTheirRequests) {
    Seen seen;
    FakeBrowser fake(seen.options());
    std::vector<std::string> sessionEvents;
    // The route shares Seen's mutex and condition variable, so a single lock covers both the
    // routed and the default events when they are compared below.
    fake.client->routeSession("S1", [&](DevToolsEvent& e) {
        std::lock_guard<std::mutex> lock(seen.mutex);
        sessionEvents.push_back(e.method);
        seen.cv.notify_all();
    });
    fake.client->send("Page.enable", Json::object(), "S1", seen.keep());
    // Reading the request shows that it went out before the detach is said, so there is a pending
    // request for the detach to fail.
    fake.request();
    fake.say(R"({"method":"Page.frameNavigated","sessionId":"S1","params":{}})");
    fake.say(R"({"method":"Page.frameNavigated","sessionId":"S2","params":{}})");
    // The session is named inside params and not beside the method, so this is a browser-level
    // event with an empty sessionId. It removes the route of S1, which is why Page.late ends up at
    // the default handler.
    fake.say(R"({"method":"Target.detachedFromTarget","params":{"sessionId":"S1"}})");
    fake.say(R"({"method":"Page.late","sessionId":"S1","params":{}})");
    ASSERT_TRUE(seen.waitEvent("Page.late"));
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(sessionEvents, std::vector<std::string>{"Page.frameNavigated"});
    ASSERT_EQ(seen.replies.size(), 1u);
    EXPECT_EQ(seen.replies[0].failure, DevToolsReply::Failure::Detached);
    // Unrouted sessions and the detach itself reach the default handler.
    std::vector<std::string> methods;
    for (auto& e : seen.events) methods.push_back(e.method + "/" + e.sessionId);
    EXPECT_EQ(methods, (std::vector<std::string>{"Page.frameNavigated/S2", "Target.detachedFromTarget/", "Page.late/S1"}));
}

TEST(DevToolsClientTest, EndOfThePipeAnswersEveryRequestAndClosesOnce) {
    Seen seen;
    FakeBrowser fake(seen.options());
    fake.client->send("A.wait", Json::object(), {}, seen.keep(), 0);
    fake.client->send("A.wait", Json::object(), {}, seen.keep(), 0);
    // Takes only the first request and leaves the second unanswered in any case. Both must fail
    // when the pipe ends, though they have no timeout of their own.
    fake.request();
    fake.hangUp();
    // Waits for the close report and both replies together, so the test does not depend on which
    // comes first.
    ASSERT_TRUE(seen.waitUntil([&] { return seen.closed == 1 && seen.replies.size() == 2; }));
    EXPECT_TRUE(fake.client->closed());
    // A send after the end still calls its handler, with Closed, so a caller waiting for that
    // handler is not left hanging.
    fake.client->send("A.after", Json::object(), {}, seen.keep());
    ASSERT_TRUE(seen.waitUntil([&] { return seen.replies.size() == 3; }));
    for (auto& r : seen.replies) EXPECT_EQ(r.failure, DevToolsReply::Failure::Closed);
    EXPECT_EQ(fake.client->call("A.sync").failure, DevToolsReply::Failure::Closed);
    // The connection has already ended and been reported, so this close must not raise the count
    // to 2.
    fake.client->close();
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.closed, 1);
}

TEST(DevToolsClientTest, BlockingCallFromAHandlerFailsInsteadOfWaitingForItself) {
    Seen seen;
    DevToolsClient* self = nullptr;
    DevToolsReply inner;
    std::atomic<bool> done{false};
    DevToolsClient::Options o = seen.options();
    o.onEvent = [&](DevToolsEvent&) {
        // The timeout of 0 means no limit, so a call that waited here for its reply would hold up
        // the handler for good. The plain write to inner comes before the atomic store to done,
        // which makes it visible to the test's thread once that reads true.
        inner = self->call("X.y", Json::object(), {}, 0);
        done = true;
        seen.cv.notify_all();
    };
    FakeBrowser fake(std::move(o));
    // Set before the first event is said, so the handler does not meet the null pointer.
    self = fake.client.get();
    fake.say(R"({"method":"A.b"})");
    ASSERT_TRUE(seen.waitUntil([&] { return done.load(); }));
    EXPECT_EQ(inner.failure, DevToolsReply::Failure::Closed);
}

TEST(DevToolsClientTest, ClosingOverDescriptorsEndsWithoutABrowser) {
    Seen seen;
    FakeBrowser fake(seen.options());
    fake.client->send("A.wait", Json::object(), {}, seen.keep(), 0);
    // The request is never read or answered. The checks below do not wait, so close() must have
    // delivered the reply and the close report by the time it returns.
    fake.client->close();
    EXPECT_TRUE(fake.client->closed());
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.closed, 1);
    ASSERT_EQ(seen.replies.size(), 1u);
    EXPECT_EQ(seen.replies[0].failure, DevToolsReply::Failure::Closed);
}

// ---- against the real browser ----

namespace {

std::vector<std::string> browserArgs(const std::string& program, const TempDir& profile) {
    // Each test gets a profile directory of its own. Chromium started on a profile already in use
    // hands over to the running instance instead of staying up itself.
    std::vector<std::string> args{program, "--user-data-dir=" + profile.path(), "--no-first-run",
                                  "--no-default-browser-check", "--disable-gpu", "--mute-audio"};
    // Chromium refuses to start as root while its sandbox is on.
    if (geteuid() == 0) args.push_back("--no-sandbox");
    // An exact comparison of the name: a full path to the same program would not get the flag.
    if (program == "chromium") args.push_back("--headless");
    return args;
}

}  // namespace

TEST(DevToolsBrowserTest, DrivesAPageThroughAFlattenedSession) {
    TempDir profile;
    Seen seen;
    std::string error;
    auto client = DevToolsClient::launch(browserArgs("chromium-headless-shell", profile), {}, seen.options(), &error);
    ASSERT_TRUE(client) << error;
    DevToolsReply version = client->call("Browser.getVersion");
    ASSERT_TRUE(version.ok()) << version.error;
    EXPECT_NE(version.result["product"].asString().find("Chrome"), std::string::npos);

    DevToolsReply unknown = client->call("No.suchMethod");
    EXPECT_EQ(unknown.failure, DevToolsReply::Failure::Browser);
    EXPECT_EQ(unknown.errorCode, -32601);

    Json create = Json::object();
    create.set("url", "about:blank");
    DevToolsReply target = client->call("Target.createTarget", create);
    ASSERT_TRUE(target.ok()) << target.error;
    std::string targetId = target.result["targetId"].asString();

    Seen page;
    std::string session = client->attach(targetId, [&](DevToolsEvent& e) {
        std::lock_guard<std::mutex> lock(page.mutex);
        page.events.push_back(std::move(e));
        page.cv.notify_all();
    }, &error);
    ASSERT_FALSE(session.empty()) << error;
    // The browser sends a domain's events to a session only after the domain is enabled there, so
    // this comes before the navigation whose load event is awaited.
    ASSERT_TRUE(client->call("Page.enable", Json::object(), session).ok());
    Json nav = Json::object();
    nav.set("url", "data:text/html,<title>hi</title><p>x</p>");
    ASSERT_TRUE(client->call("Page.navigate", nav, session).ok());
    EXPECT_TRUE(page.waitEvent("Page.loadEventFired"));
    Json eval = Json::object();
    eval.set("expression", "document.title + (6 * 7)");
    DevToolsReply value = client->call("Runtime.evaluate", eval, session);
    ASSERT_TRUE(value.ok()) << value.error;
    // The client has already taken off the outer result of the reply; the one left is the
    // evaluated object. The script adds the number 42 to the title "hi", which gives the string
    // "hi42".
    EXPECT_EQ(value.result["result"]["value"].asString(), "hi42");

    // Closing the target detaches the session; its route goes with it.
    Json close = Json::object();
    close.set("targetId", targetId);
    ASSERT_TRUE(client->call("Target.closeTarget", close).ok());
    EXPECT_TRUE(seen.waitEvent("Target.detachedFromTarget"));
    // The detach has been seen, so the request goes out under a session the browser no longer
    // knows and comes back as its refusal. It does not end as Detached or Timeout.
    EXPECT_EQ(client->call("Runtime.evaluate", eval, session, 5000).failure, DevToolsReply::Failure::Browser);

    client->close();
    EXPECT_TRUE(client->closed());
    ASSERT_TRUE(client->process()->exited());
    EXPECT_EQ(client->process()->exitCode(), 0);
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.closed, 1);
}

TEST(DevToolsBrowserTest, AutoAttachRoutesNewPagesBeforeTheyRun) {
    TempDir profile;
    Seen seen;
    DevToolsClient* client = nullptr;
    std::mutex m;
    std::string session;
    std::vector<std::string> pageEvents;
    DevToolsClient::Options o = seen.options();
    o.onEvent = [&](DevToolsEvent& e) {
        // Other kinds of target are recorded but not routed or resumed.
        if (e.method == "Target.attachedToTarget" && e.params["targetInfo"]["type"].asString() == "page") {
            std::string id = e.params["sessionId"].asString();
            {
                // The lock ends before the client is called, and Seen's mutex is taken later
                // without m. The wait at the end holds Seen's mutex and then takes m, so holding
                // them here in the reverse order could deadlock.
                std::lock_guard<std::mutex> lock(m);
                session = id;
            }
            // Routed and set up from the handler, while the page still waits.
            client->routeSession(id, [&](DevToolsEvent& pe) {
                std::lock_guard<std::mutex> lock(m);
                pageEvents.push_back(pe.method);
                seen.cv.notify_all();
            });
            // These use send because a blocking call from a handler fails at once. Enabling comes
            // first so that console events are on when the next request lets the page run.
            client->send("Runtime.enable", Json::object(), id);
            client->send("Runtime.runIfWaitingForDebugger", Json::object(), id);
        }
        std::lock_guard<std::mutex> lock(seen.mutex);
        seen.events.push_back(std::move(e));
        seen.cv.notify_all();
    };
    std::string error;
    auto owned = DevToolsClient::launch(browserArgs("chromium-headless-shell", profile), {}, std::move(o), &error);
    ASSERT_TRUE(owned) << error;
    // Attach events begin with the setAutoAttach request below, so the handler finds this pointer
    // set when it needs it.
    client = owned.get();
    Json autoAttach = Json::object();
    autoAttach.set("autoAttach", true);
    // Holds a new page before its first script. Without it, the console.log could run before the
    // route exists.
    autoAttach.set("waitForDebuggerOnStart", true);
    autoAttach.set("flatten", true);
    ASSERT_TRUE(client->call("Target.setAutoAttach", autoAttach).ok());
    Json create = Json::object();
    create.set("url", "data:text/html,<script>console.log('first')</script>");
    ASSERT_TRUE(client->call("Target.createTarget", create).ok());
    ASSERT_TRUE(seen.waitUntil([&] {
        std::lock_guard<std::mutex> lock(m);
        for (auto& e : pageEvents)
            if (e == "Runtime.consoleAPICalled") return true;
        return false;
    }));
}

TEST(DevToolsBrowserTest, KilledBrowserEndsTheConnection) {
    TempDir profile;
    Seen seen;
    std::string error;
    auto client = DevToolsClient::launch(browserArgs("chromium-headless-shell", profile), {}, seen.options(), &error);
    ASSERT_TRUE(client) << error;
    ASSERT_TRUE(client->call("Browser.getVersion").ok());
    // The browser may refuse this before it dies, or the request may fail with the connection. The
    // wait therefore looks at the close report and not at this reply.
    client->send("Runtime.evaluate", Json::object(), "no-such-session", seen.keep(), 0);
    ::kill(client->pid(), SIGKILL);
    ASSERT_TRUE(seen.waitUntil([&] { return seen.closed == 1; }));
    EXPECT_TRUE(client->closed());
    EXPECT_EQ(client->call("Browser.getVersion").failure, DevToolsReply::Failure::Closed);
    client->close();
    EXPECT_TRUE(client->process()->exited());
    EXPECT_EQ(client->process()->termSignal(), SIGKILL);
}

TEST(DevToolsBrowserTest, FullChromiumSpeaksOverThePipeToo) {
    TempDir profile;
    Seen seen;
    std::string error;
    auto client = DevToolsClient::launch(browserArgs("chromium", profile), {}, seen.options(), &error);
    ASSERT_TRUE(client) << error;
    // The first call also has to wait for the browser to start, so it is given 20 seconds.
    DevToolsReply version = client->call("Browser.getVersion", Json::object(), {}, 20000);
    ASSERT_TRUE(version.ok()) << version.error;
    EXPECT_FALSE(version.result["protocolVersion"].asString().empty());
    client->close();
    EXPECT_EQ(client->process()->exitCode(), 0);
}
