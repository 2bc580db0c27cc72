// The TikTok module against a fake TikTok written here: a plain HTTP/1.1
// server on 127.0.0.1 (and once behind a TLS front) that answers each path
// with the JSON a test gives it and records every request. The module runs
// with its real client, its real worker and ping threads; the shell's hooks
// are the test's, and the login window is a test double of the window
// interface (no browser here: the Chromium implementation is tested on its own).
#include "libs/credentials/destinations.h"
#include "libs/common/task_loop.h"
#include "shell/shell.h"
#include "shell/tiktok.h"
#include "shell/tiktok_replies.h"
#include "shell/tiktok_windows.h"
#include "shell/ui_host.h"
#include "support/engine_process.h"
#include "support/ingest_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <map>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// ---- The fake TikTok ----

struct SeenRequest {
    std::string method;
    std::string path;
    std::string query;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    // A missing header and a header sent empty both read as an empty string here, so checks for
    // absence go through hasHeader. The name must be passed in lower case, since that is how
    // serve() stores it.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool hasHeader(const std::string& name) const { return headers.count(name) != 0; }
};

// What a handler returns. serve() adds the status line, the JSON content type and the length, so a
// test supplies just these two.
struct FakeAnswer {
    int status = 200;
    std::string body;
};

// One thread accepts and each connection gets its own thread, which reads one request, records it,
// asks the path's handler and closes. mutex_ guards handlers_, seen_ and connections_, because the
// test thread changes or reads them while requests arrive.
class FakeTiktok {
public:
    using Handler = std::function<FakeAnswer(const SeenRequest&)>;

    // The port is left at 0 in the zeroed address, so the kernel picks a free one and getsockname
    // reads it back. If any of the three calls fails, listen_ goes back to -1, port_ stays 0 and
    // no thread starts, which the fixture's SetUp detects by checking the port.
    FakeTiktok() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(listen_);
            listen_ = -1;
            return;
        }
        port_ = ntohs(a.sin_port);
        accepter_ = std::thread([this] { acceptLoop(); });
    }
    // The order matters. stop_ is set first so that the accept loop, once woken, sees it and
    // returns. Joining the accepter next means no connection can be added while the list is taken,
    // and the listening descriptor is closed last, when no thread uses it any longer.
    ~FakeTiktok() {
        stop_ = true;
        // On Linux, shutting down a listening socket makes a blocked accept4 return with an error.
        // Without it the join below would wait for a connection that never comes.
        if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
        if (accepter_.joinable()) accepter_.join();
        std::vector<std::thread> conns;
        {
            // The threads are moved out under the lock but joined outside it. serve() takes the
            // same mutex to record its request, so joining with the lock held could wait forever.
            std::lock_guard lock(mutex_);
            conns.swap(connections_);
        }
        for (auto& t : conns) t.join();
        if (listen_ >= 0) ::close(listen_);
    }
    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Replaces an earlier handler for the same path, which lets a test change an answer midway.
    // serve() works on its own copy, so a request already being answered keeps the old handler.
    void on(const std::string& path, Handler h) {
        std::lock_guard lock(mutex_);
        handlers_[path] = std::move(h);
    }
    // The body and status are captured by value, so the fixed answer outlives the strings the test
    // passed in.
    void json(const std::string& path, const std::string& body, int status = 200) {
        on(path, [body, status](const SeenRequest&) { return FakeAnswer{status, body}; });
    }
    // Returns copies in order of arrival, so a test can hold them while more requests come in. The
    // path is compared without its query string.
    std::vector<SeenRequest> requests(const std::string& path) const {
        std::lock_guard lock(mutex_);
        std::vector<SeenRequest> out;
        for (const auto& r : seen_)
            if (r.path == path) out.push_back(r);
        return out;
    }
    size_t total() const {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }
    // The n-th request (from 1) of a path, waiting up to `ms` for it.
    bool waitFor(const std::string& path, size_t n, int ms = 5000) const {
        // The predicate runs before the first wait, so requests that came earlier count and the
        // call returns at once if there are enough. Otherwise each recorded request wakes it for a
        // recount, and a timeout gives false.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            size_t count = 0;
            // The comparison adds 0 or 1.
            for (const auto& r : seen_) count += r.path == path;
            return count >= n;
        });
    }

private:
    void acceptLoop() {
        while (!stop_) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // The destructor's shutdown makes accept4 fail, and this is the way out of the
                // loop. Other failures, such as an interrupted call, are simply tried again.
                if (stop_) return;
                continue;
            }
            // Held while the thread is stored, so the vector is not touched by two threads. The
            // new thread can start reading at once and waits only when it comes to record its
            // request.
            std::lock_guard lock(mutex_);
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }
    // Reads one request by hand in three steps: bytes up to the blank line, then the request line
    // and headers, then the body by its declared length. It runs on the connection's own thread,
    // so a handler may block without holding up other connections.
    void serve(int fd) {
        // Each receive gives up after five seconds, so a client that connects and stays silent
        // cannot block the destructor's join for good.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string in;
        char buf[16384];
        size_t headEnd = std::string::npos;
        while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // A connection that closes or times out before its headers are complete is dropped
            // without being recorded, so it never shows up in total() or requests().
            if (n <= 0) return (void)::close(fd);
            in.append(buf, static_cast<size_t>(n));
        }
        SeenRequest r;
        const std::string head = in.substr(0, headEnd);
        size_t lineEnd = head.find("\r\n");
        // With no header lines lineEnd is npos, and substr then takes the whole head as the
        // request line.
        const std::string first = head.substr(0, lineEnd);
        // The target lies between the first and the last space. For "POST /a?b=1 HTTP/1.1" these
        // are at 4 and 11, so 11 - 4 - 1 = 6 characters are taken: "/a?b=1".
        const size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
        r.method = first.substr(0, sp1);
        const std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        const size_t q = target.find('?');
        // Without a question mark q is npos, so the whole target becomes the path and the query
        // stays empty.
        r.path = target.substr(0, q);
        if (q != std::string::npos) r.query = target.substr(q + 1);
        // Starts just past the request line's CRLF, or at the end of the head when there are no
        // headers, so the loop below is skipped.
        size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            size_t end = head.find("\r\n", pos);
            if (end == std::string::npos) end = head.size();
            const std::string line = head.substr(pos, end - pos);
            const size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                // The cast to unsigned char is needed because tolower is undefined for negative
                // values, which a plain char can hold.
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                size_t v = colon + 1;
                while (v < line.size() && line[v] == ' ') ++v;
                // If a header comes twice, the later value replaces the earlier one.
                r.headers[name] = line.substr(v);
            }
            // After the last line this lands two past the end of the head, which also ends the
            // loop.
            pos = end + 2;
        }
        // Without a Content-Length the body is taken to be whatever came along with the headers.
        const size_t length = r.hasHeader("content-length") ? std::stoul(r.header("content-length")) : 0;
        // Skips the four bytes of the blank line. The receive that completed the headers may
        // already have brought part of the body, or all of it.
        r.body = in.substr(headEnd + 4);
        while (r.body.size() < length) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // A body cut short is still recorded and answered with what arrived.
            if (n <= 0) break;
            r.body.append(buf, static_cast<size_t>(n));
        }
        // The handler is copied under the lock and called after it is released. Some tests block
        // for seconds inside a handler, and meanwhile the test thread must still be able to call
        // waitFor() and requests().
        Handler handler;
        {
            // Recorded on arrival, so a test can wait for a request its answer holds.
            std::lock_guard lock(mutex_);
            seen_.push_back(r);
            auto it = handlers_.find(r.path);
            if (it != handlers_.end()) handler = it->second;
        }
        changed_.notify_all();
        // A path no test has set up gets a 404 but has been recorded all the same, so checks that
        // a path was never asked for remain valid.
        FakeAnswer a = handler ? handler(r) : FakeAnswer{404, "not found"};
        // The length counts bytes, not characters, which matters for Arabic text in UTF-8.
        // Connection: close tells the client that the next request needs a new connection.
        const std::string out = "HTTP/1.1 " + std::to_string(a.status) +
                                " X\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
        size_t sent = 0;
        while (sent < out.size()) {
            // send may take only part of the answer, hence the loop. MSG_NOSIGNAL turns a client
            // that has already gone into an error return instead of a SIGPIPE that would end the
            // test process.
            const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        ::close(fd);
    }

    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread accepter_;
    // Mutable, like the condition variable, so that the const readers can lock it.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, Handler> handlers_;
    std::vector<SeenRequest> seen_;
    std::vector<std::thread> connections_;
};

// ---- The login window's double ----

class FakeWindows : public TiktokWindows {
public:
    // One opened window: what the module asked for, the callbacks it handed over, and the cookie
    // questions it is still waiting on. Tests play the browser by calling the handlers themselves.
    struct Window {
        TiktokWindowRequest request;
        Handlers handlers;
        bool closed = false;
        std::vector<std::function<void(bool, TiktokCookieList)>> pending;  // cookie questions
        std::vector<std::string> askedUrls;
    };
    // Identifiers count from 1, so the first window of a test is windows[1], and 0 is left to mean
    // that no window opened. A refusal uses up no number.
    int open(const TiktokWindowRequest& request, Handlers handlers) override {
        if (refuse) return 0;
        windows[++last] = Window{request, std::move(handlers), false, {}, {}};
        return last;
    }
    // The question is only stored. The module gets nothing back until the test calls answer(),
    // which makes it possible to destroy the module while a question is open.
    void cookies(int window, const std::string& url, std::function<void(bool, TiktokCookieList)> done) override {
        windows[window].pending.push_back(std::move(done));
        windows[window].askedUrls.push_back(url);
    }
    // Only marks the window. The module's closed handler is not called from here, so a test that
    // wants that report sends it itself.
    void close(int window) override { windows[window].closed = true; }
    // The browser's answer to the oldest open question.
    void answer(int window, bool ok, TiktokCookieList list) {
        // The callback is copied and removed from the list before it runs, so the list is already
        // consistent if the callback closes the window or asks again. At least one question must
        // be open, since front() on an empty vector is undefined.
        auto done = windows[window].pending.front();
        windows[window].pending.erase(windows[window].pending.begin());
        done(ok, std::move(list));
    }
    // A map keeps references to its elements valid when others are added, so a test can hold on to
    // the first window while it opens a second.
    std::map<int, Window> windows;
    int last = 0;
    bool refuse = false;
};

// ---- The shell's side ----

constexpr const char* kCookie =
    "sessionid=sess42secret; multi_sids=7000000000000000001%3Dsess42secret; ttwid=tw";
// The last path segment plays the stream key. The start command is expected to carry it as its
// "secret", and TearDown searches the UI messages for it.
constexpr const char* kPushUrl = "rtmp://push.example/live/stream-key-secret";

// The test thread plays the shell's UI thread: it calls the module directly, while the hooks may
// run on the module's own threads. What the hooks write is therefore guarded by mutex, and changed
// wakes a test waiting for a message or a stream command.
class TiktokE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(server.port(), 0);
        // The three hosts all lead to the one fake server, so a request can be told apart by its
        // path but not by the host it was meant for.
        endpoints.site = endpoints.api = endpoints.webcast = server.base();
    }
    void TearDown() override {
        // The module is declared before the mutex, the condition variable and the message list, so
        // plain member destruction would take those away first. Dropping it here, after up to five
        // seconds for its workers to finish, keeps the hooks from running on destroyed members.
        if (module) {
            // Every worker has answered before the hooks' owner goes.
            for (int i = 0; i < 500 && module->busy(); ++i) std::this_thread::sleep_for(10ms);
            module.reset();
        }
        // No secret ever reaches the UI.
        std::lock_guard lock(mutex);
        // Covers what was posted since the list was last cleared; a test that clears it takes the
        // earlier messages out of this check.
        for (const Json& p : posted) {
            const std::string text = p.dump();
            EXPECT_EQ(text.find("sess42secret"), std::string::npos) << text;
            EXPECT_EQ(text.find("stream-key-secret"), std::string::npos) << text;
        }
    }

    // An empty cookie means an account that is not linked. A test may reset the module and call
    // this again to begin a second session: the server's handlers, its recorded requests and the
    // numbering of request ids carry on from the first.
    void start(const std::string& storedCookie = kCookie) {
        if (!storedCookie.empty()) credentials["tiktok-session"] = storedCookie;
        else credentials.erase("tiktok-session");
        module = std::make_unique<TiktokModule>(endpoints, &windows);
        // Installed before init, so it is in place before the module is given a request. An empty
        // sleeper leaves the module's own waiting as it is.
        if (sleeper) module->setSleep(sleeper);
        HostHooks h;
        h.post = [this](Json v) {
            std::lock_guard lock(mutex);
            posted.push_back(std::move(v));
            changed.notify_all();
        };
        h.credRead = [this](const std::string& name, std::string& out) {
            std::lock_guard lock(mutex);
            auto it = credentials.find(name);
            // A false return stands for a credential that does not exist, which is how the module
            // starts out unlinked.
            if (it == credentials.end()) return false;
            out = it->second;
            return true;
        };
        h.credWrite = [this](const std::string& name, const std::string& value) {
            std::lock_guard lock(mutex);
            ++credentialWrites;
            credentials[name] = value;
            return true;
        };
        h.credDelete = [this](const std::string& name) {
            std::lock_guard lock(mutex);
            credentials.erase(name);
        };
        // What the shell makes of the call: the engine's "stream.start".
        h.streamStart = [this](const std::string& url, const std::string& secret, const Json& options) {
            // Only Kick has a stored key here, so an extra destination on another platform finds
            // none.
            auto readKey = [](const std::string& name) -> std::optional<std::string> {
                if (name == "stream-key-kick") return std::string("kick-key");
                return std::nullopt;
            };
            Json command = integrationStreamCommand(url, secret, options, readKey, DestinationRules{});
            // Runs before the lock is taken. A test that stretches the stream start can then still
            // send requests and receive replies, both of which need the mutex.
            if (duringStreamStart) duringStreamStart();
            std::lock_guard lock(mutex);
            streamCommands.push_back(std::move(command));
            // Kept beside the command list so that a test can check that a stop came after its
            // start and not before.
            streamOrder.push_back("start");
            changed.notify_all();
        };
        h.streamStop = [this] {
            std::lock_guard lock(mutex);
            ++streamStops;
            streamOrder.push_back("stop");
        };
        module->init(h);
    }

    // The first posted message that matches, waiting up to `ms`.
    Json waitPosted(const std::function<bool(const Json&)>& match, int ms = 5000) {
        // The search begins at the oldest message each time, so a match posted before the call
        // counts. A test that produces the same state twice must clear posted in between or it
        // finds the first one again. On a timeout the result is a null Json.
        std::unique_lock lock(mutex);
        Json found;
        changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (const Json& p : posted)
                if (match(p)) {
                    found = p;
                    return true;
                }
            return false;
        });
        return found;
    }
    // Replies carry back the request's id as a string, which tells them apart when several are on
    // their way.
    Json reply(const std::string& rid, int ms = 5000) {
        return waitPosted([&](const Json& p) { return p.get("ev").asString() == "host.reply" && p.get("rid").asString() == rid; },
                          ms);
    }
    Json state(const std::string& name, int ms = 5000) {
        return waitPosted([&](const Json& p) { return p.get("ev").asString() == "tiktok.state" && p.get("state").asString() == name; },
                          ms);
    }
    // Counts what is there now without waiting, so call it once the work in question is known to
    // be over. Without a state name it counts each message of that event.
    int count(const std::string& ev, const std::string& stateName = "") {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const Json& p : posted)
            n += p.get("ev").asString() == ev && (stateName.empty() || p.get("state").asString() == stateName);
        return n;
    }
    // Ids run r1, r2, r3 and so on through the whole test, also across a restarted module, which
    // is why the exact replies compared below contain particular numbers. Sending without waiting
    // is done by calling handle() directly, with no id and so no reply.
    Json ask(Json request) {
        const std::string rid = "r" + std::to_string(++rids);
        request.set("rid", rid);
        module->handle(request);
        return reply(rid);
    }
    std::string credential() {
        std::lock_guard lock(mutex);
        auto it = credentials.find("tiktok-session");
        return it == credentials.end() ? std::string("<none>") : it->second;
    }
    // extraData is pasted into the "data" object after the stream id, so it must start with a
    // comma, as in ,"visible_scope_type":2. The room id sits inside living_room_attrs here, while
    // other tests put room_id_str directly in "data", so both places get exercised.
    void answerRoomCreation(const std::string& extraData = "") {
        server.json("/webcast/room/create/",
                    std::string(R"({"status_code":0,"data":{"stream_url":{"rtmp_push_url":")") + kPushUrl +
                        R"("},"living_room_attrs":{"room_id_str":"7301"},"stream_id_str":"9901")" + extraData + "}}");
        server.json("/webcast/room/ping/anchor/", R"({"status_code":0})");
    }

    FakeTiktok server;
    TiktokEndpoints endpoints;
    FakeWindows windows;
    std::unique_ptr<TiktokModule> module;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Json> posted;
    std::map<std::string, std::string> credentials;
    int credentialWrites = 0;
    std::vector<Json> streamCommands;
    int streamStops = 0;
    int rids = 0;
    // Must be set before start(), which hands it to the module.
    std::function<void(int)> sleeper;
    std::function<void()> duringStreamStart;  // runs on the go-live worker inside the stream start
    std::vector<std::string> streamOrder;
};

Json req(const char* op) { return Json::object().set("op", op); }

// Plays the browser step by step: timer and navigation events each make the module ask for
// cookies, and the link is made by the first answer holding a session id that is not empty.
TEST_F(TiktokE2E, LoginWindowLinksOnceASessionCookieAppearsAndStoresIt) {
    start("");
    ASSERT_TRUE(module->openLogin(""));
    // Stays valid while the profile window is opened further down, because the windows live in a
    // map.
    FakeWindows::Window& w = windows.windows[1];
    EXPECT_EQ(w.request.title, "ربط حساب TikTok");
    EXPECT_EQ(w.request.url, server.base() + "/login/qrcode?redirect_url=https%3A%2F%2Fwww.tiktok.com%2Flive");
    EXPECT_EQ(w.request.width, 480);
    EXPECT_EQ(w.request.height, 660);
    EXPECT_EQ(w.request.pollMs, 1500);

    // Logged out: cookies without a session id (or an empty one) keep polling.
    w.handlers.timer(1);
    ASSERT_EQ(w.pending.size(), 1u);
    EXPECT_EQ(w.askedUrls[0], server.base() + "/");
    // A cookie named sessionid is present but has no value, which must not count as logged in.
    windows.answer(1, true, {{"ttwid", "tw"}, {"sessionid", ""}});
    w.handlers.navigated(1);
    // The answer to the question the navigation raised. A browser that could not read its cookies
    // leaves the window open, just like a login that is not done yet.
    windows.answer(1, false, {});
    EXPECT_FALSE(w.closed);
    EXPECT_EQ(module->cookie(), "");

    w.handlers.timer(1);
    // The nameless cookie is left out of the header, while one with an empty value stays as
    // "empty=". The order of the browser's list is kept.
    windows.answer(1, true, {{"ttwid", "tw"}, {"", "nameless"}, {"sessionid", "sess42secret"}, {"empty", ""}});
    EXPECT_TRUE(w.closed);
    EXPECT_EQ(module->cookie(), "ttwid=tw; sessionid=sess42secret; empty=");
    EXPECT_EQ(credential(), "ttwid=tw; sessionid=sess42secret; empty=");
    EXPECT_TRUE(waitPosted([](const Json& p) { return p.get("ev").asString() == "tiktok.linked"; }).get("linked").asBool(false));
    // A captured window is never asked again.
    w.handlers.timer(1);
    // The timer may fire once more after the window was told to close, so the module has to ignore
    // it rather than link a second time.
    EXPECT_TRUE(w.pending.empty());

    // The profile window shows a page and never polls.
    ASSERT_TRUE(module->openLogin("some.user_1"));
    FakeWindows::Window& profile = windows.windows[2];
    EXPECT_EQ(profile.request.url, server.base() + "/@some.user_1");
    EXPECT_EQ(profile.request.title, "صفحة المشاهد في TikTok");
    EXPECT_EQ(profile.request.width, 1000);
    // A poll interval of 0 asks for no timer at all. The login window asked for 1500 ms.
    EXPECT_EQ(profile.request.pollMs, 0);
    profile.handlers.navigated(2);
    EXPECT_TRUE(profile.pending.empty());

    // A window that cannot be opened and a module built without any window interface both have to
    // make openLogin return false instead of failing later.
    windows.refuse = true;
    EXPECT_FALSE(module->openLogin(""));
    TiktokModule windowless(endpoints, nullptr);
    EXPECT_FALSE(windowless.openLogin(""));
}

// A cookie question is left open, then the module is destroyed. The window double still holds the
// module's callbacks, and calling them afterwards must neither touch freed memory nor store the
// late cookie.
TEST_F(TiktokE2E, WindowsThatReportAfterTheModuleWentFindItGone) {
    start("");
    ASSERT_TRUE(module->openLogin(""));
    windows.windows[1].handlers.timer(1);
    module.reset();
    // Destroying the module closes the window it had open.
    EXPECT_TRUE(windows.windows[1].closed);
    windows.answer(1, true, {{"sessionid", "late"}});
    windows.windows[1].handlers.timer(1);
    windows.windows[1].handlers.closed(1);
    EXPECT_EQ(credential(), "<none>");
    EXPECT_EQ(count("tiktok.linked"), 0);
}

TEST_F(TiktokE2E, LongCookieHeaderIsStoredReducedWhileTheSessionKeepsItWhole) {
    start("");
    ASSERT_TRUE(module->openLogin(""));
    // The 3000 character cookie pushes the header past what is stored in full. The stored form
    // drops it and keeps the session id and ttwid.
    TiktokCookieList list = {{"junk", std::string(3000, 'j')}, {"sessionid", "sess42secret"}, {"ttwid", "tw"}};
    windows.windows[1].handlers.timer(1);
    windows.answer(1, true, list);
    EXPECT_EQ(credential(), "sessionid=sess42secret; ttwid=tw");
    // Adds up the full header: "junk=" is 5, its value 3000, a separator 2,
    // "sessionid=sess42secret" 22, another separator 2 and "ttwid=tw" 8, so 3039 in all.
    EXPECT_EQ(module->cookie().size(), 5 + 3000 + 2 + 22 + 2 + 8);
    EXPECT_TRUE(waitPosted([](const Json& p) { return p.get("ev").asString() == "tiktok.linked"; }).get("linked").asBool(false));
}

TEST_F(TiktokE2E, StatusReportsTheAccountAndItsPermission) {
    start("");
    // Comparing the dumped text checks the order of the fields as well as their values. Without a
    // cookie the answer is given without contacting the server, as the next line confirms.
    EXPECT_EQ(ask(req("tiktok.status")).dump(), R"({"ok":true,"linked":false,"ev":"host.reply","rid":"r1"})");
    EXPECT_EQ(server.total(), 0u);
    module.reset();
    // The messages of the first module would otherwise be searched along with those of the second.
    // The id counter is not reset, so the next reply is r2.
    posted.clear();

    start();
    server.json("/webcast/room/create_info/",
                R"({"status_code":0,"data":{"owner":{"nickname":"Nick"},"have_super_fans_permission":1}})");
    server.json("/passport/web/account/info/", R"({"data":{"username":"nick.name"}})");
    const Json a = ask(req("tiktok.status"));
    // The reply is put together from two requests: the nickname and the super fans permission come
    // from the room information, the username from the passport account.
    EXPECT_EQ(a.dump(),
              R"({"ok":true,"linked":true,"eligible":true,"account":"Nick","username":"nick.name","superFans":true,)"
              R"("ev":"host.reply","rid":"r2"})");
    const auto info = server.requests("/webcast/room/create_info/");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].method, "GET");
    EXPECT_EQ(info[0].header("cookie"), kCookie);
    EXPECT_NE(info[0].query.find("&live_studio=1"), std::string::npos);
    // A GET has no body, so neither a content type nor the body checksum header may be sent.
    EXPECT_FALSE(info[0].hasHeader("content-type"));
    EXPECT_FALSE(info[0].hasHeader("x-ss-stub"));
    EXPECT_EQ(info[0].header("referer"), "https://www.tiktok.com/");
    EXPECT_EQ(info[0].header("origin"), "https://www.tiktok.com");
    EXPECT_EQ(info[0].header("user-agent"), kTiktokUserAgent);
    EXPECT_NE(server.requests("/passport/web/account/info/")[0].query.find("&aid=1459"), std::string::npos);

    // This refusal differs from an expired session: the account stays linked, but it is reported
    // as not eligible and in need of authorization.
    server.json("/webcast/room/create_info/", R"({"status_code":20800})");
    const Json denied = ask(req("tiktok.status"));
    EXPECT_TRUE(denied.get("linked").asBool(false));
    // The default given to asBool is the opposite of the expected value, here and in many checks
    // below, so a missing field fails the test instead of passing by accident.
    EXPECT_FALSE(denied.get("eligible").asBool(true));
    EXPECT_TRUE(denied.get("needAuth").asBool(false));
    EXPECT_NE(denied.get("reason").asString().find("LIVE Studio"), std::string::npos);
}

TEST_F(TiktokE2E, ExpiredCookieUnlinksWithoutAskingForTheAccount) {
    start();
    server.json("/webcast/room/create_info/", R"({"status_code":20003,"data":{"message":"session expired"}})");
    const Json a = ask(req("tiktok.status"));
    EXPECT_FALSE(a.get("linked").asBool(true));
    EXPECT_FALSE(a.get("eligible").asBool(true));
    EXPECT_EQ(a.get("reason").asString(), "انتهت جلسة TikTok. أعد ربط الحساب.");
    EXPECT_FALSE(a.get("needAuth").asBool(true));
    // Once the first request shows that the session is over, the second one that would fetch the
    // username is not made.
    EXPECT_TRUE(server.requests("/passport/web/account/info/").empty());
    EXPECT_EQ(module->cookie(), "");
    EXPECT_EQ(credential(), "<none>");
    // The caller learns of the unlinking from the reply itself, so no separate event is posted in
    // this case.
    EXPECT_EQ(count("tiktok.linked"), 0);

    // A room creation with an expired session ends the link as well.
    module.reset();
    posted.clear();
    // Puts the cookie back into the credentials, which the expiry above had deleted.
    start();
    server.json("/webcast/room/create/", R"({"status_code":20003})");
    // "ok" only means that the go-live was accepted. The creation runs on a worker, and its
    // failure comes later as an error state.
    EXPECT_TRUE(ask(req("tiktok.goLive")).get("ok").asBool(false));
    const Json error = state("error");
    EXPECT_EQ(error.get("message").asString(), "انتهت جلسة TikTok. أعد ربط الحساب.");
    EXPECT_TRUE(error.get("relink").asBool(false));
    EXPECT_FALSE(error.get("needAuth").asBool(true));
    EXPECT_EQ(module->cookie(), "");
    EXPECT_EQ(credential(), "<none>");
    EXPECT_TRUE(streamCommands.empty());
}

// Follows one broadcast from start to end: the form that creates the room, the command to the
// engine, the pings that keep the room alive, and the single ping that ends it.
TEST_F(TiktokE2E, GoLiveStartsTheStreamPingsAndEnds) {
    start();
    answerRoomCreation();
    Json go = req("tiktok.goLive");
    // The title and topic contain Arabic letters, spaces and an ampersand, to show that they are
    // percent-encoded and cannot break the form. "5 5" becomes hashtag_id=5%205.
    go.set("title", "ليلة سعيدة & more").set("topicId", "5 5").set("vertical", false).set("kbps", 4500);
    go.set("extra", Json::array().push(Json::object().set("platform", "kick").set("server", "rtmp://kick.example/app")));
    EXPECT_EQ(ask(go).dump(), R"({"ok":true,"ev":"host.reply","rid":"r1"})");
    EXPECT_FALSE(state("creating").isNull());
    const Json live = state("live");
    EXPECT_EQ(live.dump(), R"({"ev":"tiktok.state","state":"live","roomId":"7301","audience":"everyone"})");

    const auto create = server.requests("/webcast/room/create/");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0].method, "POST");
    EXPECT_EQ(create[0].body,
              "title=%D9%84%D9%8A%D9%84%D8%A9%20%D8%B3%D8%B9%D9%8A%D8%AF%D8%A9%20%26%20more&live_studio=1&gen_replay="
              "true&chat_auth=1&gift_auth=1&chat_l2=1&star_comment_switch=true&cover_uri=&close_room_when_close_"
              "stream=false&multi_stream_scene=0&multi_stream_source=0&hashtag_id=5%205&game_tag_id=0");
    EXPECT_EQ(create[0].header("content-type"), "application/x-www-form-urlencoded");
    // The header holds the MD5 of the exact body bytes in hex, so it has to be computed after the
    // form has been encoded.
    EXPECT_EQ(create[0].header("x-ss-stub"), md5Hex(create[0].body));
    EXPECT_EQ(create[0].query, kTiktokBaseQuery);
    // Everyone watches: no visibility list, no privacy check.
    EXPECT_TRUE(server.requests("/webcast/room/visible_scope/upsert/").empty());
    EXPECT_TRUE(server.requests("/webcast/room/info/").empty());

    {
        // The command is pushed by the go-live worker, so it is read under the same lock.
        std::lock_guard lock(mutex);
        ASSERT_EQ(streamCommands.size(), 1u);
        EXPECT_EQ(streamCommands[0].dump(),
                  R"({"cmd":"stream.start","urls":[{"url":"rtmp://push.example/live/stream-key-secret",)"
                  R"("secret":"stream-key-secret"},{"url":"rtmp://kick.example/app/kick-key","secret":"kick-key"}],)"
                  R"("url":"rtmp://push.example/live/stream-key-secret","secret":"stream-key-secret",)"
                  R"("encoder":null,"kbps":4500})");
    }

    // The ping thread runs by itself, so the live state does not guarantee that a ping has arrived
    // yet.
    ASSERT_TRUE(server.waitFor("/webcast/room/ping/anchor/", 1));
    const SeenRequest ping = server.requests("/webcast/room/ping/anchor/")[0];
    // status=2 marks a ping of a running room, status=4 the one that ends it.
    EXPECT_EQ(ping.body, "room_id=7301&stream_id=9901&status=2");
    EXPECT_EQ(ping.header("x-ss-stub"), md5Hex(ping.body));
    EXPECT_EQ(ping.header("cookie"), kCookie);

    // A second go-live while live is refused.
    EXPECT_EQ(ask(req("tiktok.goLive")).get("error").asString(), "البث يعمل بالفعل.");

    Json end = req("tiktok.endLive");
    // The id is r3 because the refused go-live just before used r2.
    EXPECT_EQ(ask(end).dump(), R"({"ok":true,"ev":"host.reply","rid":"r3"})");
    EXPECT_FALSE(state("ended").isNull());
    const auto pings = server.requests("/webcast/room/ping/anchor/");
    // At least one ping while running and one to end. The exact number depends on timing, so only
    // the last one and the count of endings are fixed.
    ASSERT_GE(pings.size(), 2u);
    EXPECT_EQ(pings.back().body, "room_id=7301&stream_id=9901&status=4");
    size_t ended = 0;
    for (const auto& p : pings) ended += p.body.find("status=4") != std::string::npos;
    EXPECT_EQ(ended, 1u);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(streamStops, 1);
    }
    // The ping thread is gone: no ping follows the end.
    for (int i = 0; i < 100 && module->busy(); ++i) std::this_thread::sleep_for(10ms);
    const size_t after = server.requests("/webcast/room/ping/anchor/").size();
    module->shutdown();
    EXPECT_EQ(server.requests("/webcast/room/ping/anchor/").size(), after);
    EXPECT_EQ(server.requests("/webcast/room/ping/anchor/").back().body.find("status=2"), std::string::npos);
}

// First the requests that are refused in the reply itself, then a room limited to chosen people,
// whose list must be sent to TikTok separately.
TEST_F(TiktokE2E, GoLiveRefusalsAndThePeopleAudience) {
    start("");
    EXPECT_EQ(ask(req("tiktok.goLive")).get("error").asString(), "اربط حساب TikTok أولًا.");
    module.reset();
    start();
    struct Case {
        Json request;
        const char* error;
    } cases[] = {
        {req("tiktok.goLive").set("audience", "Friends"), "اختيار غير معروف لمن يشاهد البث."},
        {req("tiktok.goLive").set("audience", 3), "اختيار غير معروف لمن يشاهد البث."},
        {req("tiktok.goLive").set("audience", "people").set("people", Json::parse(R"(["0","12a","",null,{}])")),
         "اختر شخصًا واحدًا على الأقل."},
        {req("tiktok.goLive").set("audience", "people").set("people", "123"), "اختر شخصًا واحدًا على الأقل."},
    };
    // The audience name is matched exactly, so "Friends" with a capital is unknown, and so is a
    // number. A people list whose entries are all unusable counts as empty, as does one that is
    // not an array.
    for (Case& c : cases) {
        const Json a = ask(c.request);
        EXPECT_FALSE(a.get("ok").asBool(true)) << c.request.dump();
        EXPECT_EQ(a.get("error").asString(), c.error) << c.request.dump();
    }
    // The refusals are given before any work starts, so the UI sees no state change.
    EXPECT_EQ(count("tiktok.state"), 0);

    // The creation answer already reports visibility 2, the value asked for, and that is
    // confirmation enough: the separate privacy question is not sent, as checked at the end of
    // this test.
    answerRoomCreation(R"(,"visible_scope_type":2)");
    server.json("/webcast/room/visible_scope/upsert/", R"({"status_code":0})");
    // Of the three entries only 4567 survives: "0" and "x1" are not usable ids. A JSON number is
    // accepted just as a string would be.
    EXPECT_TRUE(ask(req("tiktok.goLive").set("audience", "people").set("people", Json::parse(R"(["0",4567,"x1"])")))
                    .get("ok")
                    .asBool(false));
    EXPECT_EQ(state("live").get("audience").asString(), "people");
    const auto upsert = server.requests("/webcast/room/visible_scope/upsert/");
    ASSERT_EQ(upsert.size(), 1u);
    EXPECT_EQ(upsert[0].body,
              R"({"visible_scope":{"visible_scope_type":2,"visible_user_id_list":[4567],"visible_chat_id_list":[]}})");
    // This request goes out as JSON, not as a form, and therefore without the checksum header.
    EXPECT_EQ(upsert[0].header("content-type"), "application/json; charset=UTF-8");
    EXPECT_FALSE(upsert[0].hasHeader("x-ss-stub"));
    EXPECT_NE(upsert[0].query.find("app_language=ar"), std::string::npos);
    const std::string form = server.requests("/webcast/room/create/")[0].body;
    EXPECT_NE(form.find("&multi_stream_source=1&visible_scope_type=2&hashtag_id=0&"), std::string::npos);
    EXPECT_TRUE(server.requests("/webcast/room/info/").empty());
    // Sent without an id, so there is no reply to wait for and the state event shows that it is
    // done.
    module->handle(req("tiktok.endLive"));
    EXPECT_FALSE(state("ended").isNull());
}

// The room exists on TikTok before its privacy is known. If the privacy is not confirmed, the room
// has to be closed and the engine must not have been started.
TEST_F(TiktokE2E, PrivateRoomThatTiktokDoesNotConfirmIsEndedBeforeAnyPicture) {
    start();
    answerRoomCreation(R"(,"visible_scope_type":0)");
    server.json("/webcast/room/info/", R"({"status_code":0,"data":{"visible_scope_type":0}})");
    EXPECT_TRUE(ask(req("tiktok.goLive").set("audience", "friends")).get("ok").asBool(false));
    // The module really waits here. Four questions with three waits of 600 ms take about 1.8
    // seconds, which fits into the five seconds that state() allows.
    const Json error = state("error");
    EXPECT_EQ(error.get("message").asString(),
              "لم يقبل TikTok أن يكون البث خاصًا لهذا الحساب، فأغلقناه قبل إرسال أي صورة.");
    EXPECT_FALSE(error.get("relink").asBool(true));
    const auto info = server.requests("/webcast/room/info/");
    ASSERT_EQ(info.size(), 4u);
    EXPECT_NE(info[0].query.find("&room_id=7301"), std::string::npos);
    const auto pings = server.requests("/webcast/room/ping/anchor/");
    // The one ping is the ending one, so the pings that keep a room alive had not begun.
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].body, "room_id=7301&stream_id=9901&status=4");
    EXPECT_TRUE(streamCommands.empty());
    EXPECT_NE(server.requests("/webcast/room/create/")[0].body.find("&visible_scope_type=1&"), std::string::npos);
}

// The waits of the ping and of the privacy check, counted on a fake sleep
// in order with the requests they separate.
class TiktokPacingE2E : public TiktokE2E {
protected:
    void SetUp() override {
        TiktokE2E::SetUp();
        // Writes down each wait and then sleeps for only 200 microseconds. The order can be
        // checked without spending the real time, and a waiting loop still gives up the processor
        // between rounds.
        sleeper = [this](int ms) {
            note("sleep " + std::to_string(ms));
            std::this_thread::sleep_for(200us);
        };
    }
    void note(const std::string& what) {
        std::lock_guard lock(logMutex);
        log.push_back(what);
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(logMutex);
        return log;
    }
    // A lock of its own, separate from the fixture's, since the log is written from the module's
    // threads and from the server's connection threads.
    std::mutex logMutex;
    std::vector<std::string> log;
};

TEST_F(TiktokPacingE2E, PingsGoOutAtOnceThenEveryFiftyWaitsOfATenthOfASecond) {
    start();
    answerRoomCreation();
    server.on("/webcast/room/ping/anchor/", [this](const SeenRequest& r) {
        // Noted before the answer is sent, so the entry is in the log before the module can go on
        // to its next wait.
        note(r.body.find("status=2") != std::string::npos ? "ping" : "end");
        return FakeAnswer{200, R"({"status_code":0})"};
    });
    ask(req("tiktok.goLive"));
    ASSERT_TRUE(server.waitFor("/webcast/room/ping/anchor/", 3));
    module->handle(req("tiktok.endLive"));
    ASSERT_FALSE(state("ended").isNull());
    const std::vector<std::string> seen = taken();
    // Indexes 0 to 102: a ping, 50 waits, a ping, 50 waits and a third ping. Fifty waits of 100 ms
    // put five seconds between pings, in steps short enough for an end to be noticed quickly.
    ASSERT_GE(seen.size(), 103u);
    EXPECT_EQ(seen[0], "ping");
    for (size_t i = 1; i <= 50; ++i) EXPECT_EQ(seen[i], "sleep 100") << i;
    EXPECT_EQ(seen[51], "ping");
    for (size_t i = 52; i <= 101; ++i) EXPECT_EQ(seen[i], "sleep 100") << i;
    EXPECT_EQ(seen[102], "ping");
    // The end request comes after the last wait was cut short, and nothing after it.
    EXPECT_EQ(seen.back(), "end");
    // How far the module gets before the end request takes hold varies, so this stretch may hold
    // any mix of waits and pings but no second ending.
    for (size_t i = 103; i + 1 < seen.size(); ++i) EXPECT_TRUE(seen[i] == "sleep 100" || seen[i] == "ping") << seen[i];
}

TEST_F(TiktokPacingE2E, PrivacyIsAskedFourTimesWithAWaitBetweenEach) {
    start();
    answerRoomCreation();
    // The answer succeeds but says nothing about visibility, which must be treated as not
    // confirmed.
    server.on("/webcast/room/info/", [this](const SeenRequest&) {
        note("info");
        return FakeAnswer{200, R"({"status_code":0,"data":{}})"};
    });
    server.on("/webcast/room/ping/anchor/", [this](const SeenRequest&) {
        note("end");
        return FakeAnswer{200, R"({"status_code":0})"};
    });
    ask(req("tiktok.goLive").set("audience", "superfans"));
    EXPECT_EQ(state("error").get("message").asString(), "لم يؤكد TikTok أن البث خاص، فأغلقناه قبل إرسال أي صورة.");
    // Three waits for four questions: none comes after the last one, where the room is ended at
    // once.
    EXPECT_EQ(taken(), (std::vector<std::string>{"info", "sleep 600", "info", "sleep 600", "info", "sleep 600", "info",
                                                 "end"}));
    EXPECT_NE(server.requests("/webcast/room/create/")[0].body.find("&live_sub_only=1&"), std::string::npos);

    // Confirmed on the second answer: two questions, one wait, and the room goes live.
    {
        std::lock_guard lock(logMutex);
        log.clear();
    }
    // Counts the questions across requests, so it lives outside the handler and is captured by
    // reference.
    int asked = 0;
    server.on("/webcast/room/info/", [this, &asked](const SeenRequest&) {
        note("info");
        // The first answer is an error from TikTok. It uses up one attempt but does not end the
        // room, and the second answer confirms the restriction.
        return FakeAnswer{200, ++asked < 2 ? R"({"status_code":5})" : R"({"status_code":0,"data":{"live_sub_only":1}})"};
    });
    // Replaces the handler that wrote "end". Waits between pings still reach the log through the
    // sleeper, which is why only its first three entries are compared.
    server.on("/webcast/room/ping/anchor/", [](const SeenRequest&) { return FakeAnswer{200, R"({"status_code":0})"}; });
    ask(req("tiktok.goLive").set("audience", "superfans"));
    EXPECT_EQ(state("live").get("audience").asString(), "superfans");
    const std::vector<std::string> seen = taken();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ((std::vector<std::string>(seen.begin(), seen.begin() + 3)),
              (std::vector<std::string>{"info", "sleep 600", "info"}));
    module->handle(req("tiktok.endLive"));
    EXPECT_FALSE(state("ended").isNull());
}

TEST_F(TiktokE2E, FailedRequestsSayWhyInArabic) {
    start();
    // Each case is an answer to the room creation and the text the user should see. They range
    // from a plain HTTP failure and a body that is not JSON to a success that lacks the push
    // address.
    struct Case {
        int status;
        std::string body;
        std::string message;
    } cases[] = {
        {500, "<html>oops</html>", "رفض TikTok الطلب (500)"},
        {200, "not json", "رد غير مفهوم من TikTok"},
        {200, R"({"status_code":10011,"data":{"message":"Signature verification failed"}})",
         "رفض TikTok الطلب دون توقيع (Signature verification failed). هذا الحساب أو المنطقة يتطلب خادم توقيع، وهو خارج "
         "نطاق هذه النسخة."},
        {200, R"({"status_code":4003110,"data":{"prompts":"غير مسموح"}})", "غير مسموح"},
        {200, R"({"status_code":0,"data":{"stream_url":{}}})",
         "لم يُرجع TikTok رابط الإرسال. قد يتطلب هذا الحساب توقيعًا، وهو خارج نطاق هذه النسخة."},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard lock(mutex);
            // Without this, state("error") would find the message of the previous case.
            posted.clear();
        }
        server.json("/webcast/room/create/", c.body, c.status);
        ask(req("tiktok.goLive"));
        EXPECT_EQ(state("error").get("message").asString(), c.message) << c.body;
    }

    // Nobody listens: the transport's text.
    TiktokEndpoints nowhere = endpoints;
    // Only the API host is changed. Nothing is expected to listen on port 1, so the connection is
    // refused straight away instead of timing out.
    nowhere.api = "http://127.0.0.1:1";
    module.reset();
    posted.clear();
    // start() builds the module from this field, so the changed address has to be in place first.
    endpoints = nowhere;
    start();
    EXPECT_EQ(ask(req("tiktok.people").set("list", "friends")).get("error").asString(), "تعذر الوصول إلى خادم TikTok");
}

TEST_F(TiktokE2E, ModerationRequestsByAction) {
    start();
    for (const char* path : {"/webcast/user/admin/update/", "/webcast/room/unkick/user/", "/webcast/room/silence/",
                             "/webcast/room/unsilence/", "/webcast/room/kick/user/"})
        server.json(path, R"({"status_code":0})");
    // form tells the two kinds of body apart: URL-encoded ones must carry the checksum header and
    // JSON ones must not. The anchor_id expected for admin and unadmin is not in the request; it
    // comes from the multi_sids part of the stored cookie, in front of the encoded equals sign.
    struct Case {
        Json request;
        const char* path;
        std::string body;
        bool form;
    } cases[] = {
        {Json::parse(R"({"action":"mute","userId":"55","secUid":"MS4x","roomId":"7301","seconds":45})"),
         "/webcast/room/silence/",
         R"({"room_id":"7301","user_id":"55","sec_user_id":"MS4x","silence_type":0,"duration":0})", false},
        {Json::parse(R"({"action":"mute","userId":55,"roomId":"7301","seconds":"300"})"), "/webcast/room/silence/",
         R"({"room_id":"7301","user_id":"55","sec_user_id":"","silence_type":1,"duration":300})", false},
        {Json::parse(R"({"action":"unmute","userId":"55","secUid":"s","roomId":"7301"})"), "/webcast/room/unsilence/",
         R"({"room_id":"7301","user_id":"55","sec_user_id":"s"})", false},
        {Json::parse(R"({"action":"block","userId":"55","secUid":"s","roomId":"7301"})"), "/webcast/room/kick/user/",
         R"({"room_id":"7301","kick_uid":"55","sec_kick_uid":"s"})", false},
        {Json::parse(R"({"action":"unblock","userId":"55","roomId":"7301"})"), "/webcast/room/unkick/user/",
         "kick_uid=55&room_id=7301", true},
        {Json::parse(R"({"action":"admin","userId":"55","roomId":"7301"})"), "/webcast/user/admin/update/",
         "current_room_id=7301&update_type=3&anchor_id=7000000000000000001&to_user_id=55", true},
        {Json::parse(R"({"action":"unadmin","userId":"55","roomId":"7301"})"), "/webcast/user/admin/update/",
         "current_room_id=7301&update_type=2&anchor_id=7000000000000000001&to_user_id=55", true},
    };
    for (Case& c : cases) {
        // Some cases share a path, so the test checks that one more request arrived rather than
        // that there is exactly one.
        const size_t before = server.requests(c.path).size();
        c.request.set("op", "tiktok.moderate");
        // The first 27 characters end at the quote that opens the next field. The rest is left out
        // because the request id differs from case to case.
        EXPECT_EQ(ask(c.request).dump().substr(0, 27), R"({"ok":true,"relink":false,")") << c.request.dump();
        const auto seen = server.requests(c.path);
        ASSERT_EQ(seen.size(), before + 1) << c.request.dump();
        EXPECT_EQ(seen.back().body, c.body);
        EXPECT_EQ(seen.back().header("content-type"),
                  c.form ? "application/x-www-form-urlencoded" : "application/json; charset=UTF-8");
        EXPECT_EQ(seen.back().hasHeader("x-ss-stub"), c.form);
        EXPECT_NE(seen.back().query.find("aid=1988&app_language=ar&"), std::string::npos);
    }

    server.json("/webcast/room/kick/user/", R"({"status_code":20800})");
    const Json denied = ask(Json::parse(R"({"op":"tiktok.moderate","action":"block","userId":"55","roomId":"7301"})"));
    // The id is r8 because the seven cases above used r1 to r7.
    EXPECT_EQ(denied.dump(),
              R"({"ok":false,"relink":false,"error":"لا يملك الحساب المربوط صلاحية هذا الإجراء.","ev":"host.reply","rid":"r8"})");
}

TEST_F(TiktokE2E, ModerationRefusalsOnTheUiThread) {
    // The account id in multi_sids is 0, which is not a usable one. Naming an admin needs the
    // owner's id, so that action asks for a new link, while the other refusals have nothing to do
    // with the session.
    start("sessionid=abc; multi_sids=0%3Dabc");
    struct Case {
        const char* request;
        const char* error;
        bool relink;
    } cases[] = {
        {R"({"action":"mute","userId":"0","roomId":"7301"})", "تعذر معرفة حساب هذا المشاهد في تيك توك.", false},
        {R"({"action":"mute","userId":"55"})", "لا يوجد بث تيك توك شغال الآن.", false},
        {R"({"action":"Mute","userId":"55","roomId":"7301"})", "إجراء غير معروف.", false},
        {R"({"action":"admin","userId":"55","roomId":"7301"})", "أعد ربط حساب تيك توك ثم جرّب.", true},
    };
    for (const Case& c : cases) {
        Json r = Json::parse(c.request);
        r.set("op", "tiktok.moderate");
        const Json a = ask(r);
        EXPECT_FALSE(a.get("ok").asBool(true)) << c.request;
        EXPECT_EQ(a.get("error").asString(), c.error) << c.request;
        // The default is the opposite of what is expected, so a reply without the field fails in
        // either case.
        EXPECT_EQ(a.get("relink").asBool(!c.relink), c.relink) << c.request;
    }
    // The refusals were all decided locally, without a single request to TikTok.
    EXPECT_EQ(server.total(), 0u);
    module.reset();
    start("");
    const Json unlinked = ask(Json::parse(R"({"op":"tiktok.moderate","action":"mute","userId":"55","roomId":"1"})"));
    EXPECT_EQ(unlinked.get("error").asString(), "اربط حساب تيك توك أولًا.");
    EXPECT_TRUE(unlinked.get("relink").asBool(false));
}

TEST_F(TiktokE2E, ModerationWhileLiveUsesTheRunningRoom) {
    start();
    answerRoomCreation();
    server.json("/webcast/room/unkick/user/", R"({"status_code":0})");
    ask(req("tiktok.goLive"));
    ASSERT_FALSE(state("live").isNull());
    // The request names room 1111, but while a broadcast runs the module uses its own room, 7301.
    ask(Json::parse(R"({"op":"tiktok.moderate","action":"unblock","userId":"55","roomId":"1111"})"));
    EXPECT_EQ(server.requests("/webcast/room/unkick/user/").back().body, "kick_uid=55&room_id=7301");
    // Unlinking during a broadcast must end the room too. The cookie is cleared as part of this,
    // so the ending ping has to keep the session it started with.
    module->handle(req("tiktok.unlink"));
    EXPECT_FALSE(state("ended").isNull());
    EXPECT_EQ(module->cookie(), "");
    EXPECT_EQ(credential(), "<none>");
    // The room was ended with the cookie of the session that ran it.
    const auto pings = server.requests("/webcast/room/ping/anchor/");
    EXPECT_EQ(pings.back().body, "room_id=7301&stream_id=9901&status=4");
    EXPECT_EQ(pings.back().header("cookie"), kCookie);
    // No "rid": no answer, but the link's event.
    EXPECT_EQ(count("tiktok.linked"), 1);
    // One reply for the go-live and one for the unblock.
    EXPECT_EQ(count("host.reply"), 2);
}

TEST_F(TiktokE2E, PeopleListsAndPages) {
    start();
    server.json("/webcast/anchor/follower_list/",
                R"({"status_code":0,"data":{"follower_list":[{"user_info":{"id_str":"101","nickname":"A","display_id":"a"}}],
                    "has_more":1,"cursor":"1700"}})");
    std::string twenty = "[";
    // Builds twenty users with ids from 200 to 219, except that the fourth has id 0, which does
    // not stand for a real account.
    for (int i = 0; i < 20; ++i) twenty += std::string(i ? "," : "") + R"({"id_str":")" + (i == 3 ? "0" : std::to_string(200 + i)) + R"("})";
    twenty += "]";
    server.json("/webcast/anchor/user_search/", R"({"status_code":0,"data":{"matched_user_list":)" + twenty + "}}");

    const Json followers = ask(req("tiktok.people").set("list", "followers").set("cursor", 0));
    // The cursor arrives as the text "1700" and is passed on as a number, and has_more 1 becomes
    // true.
    EXPECT_EQ(followers.dump(),
              R"({"ok":true,"users":[{"id":"101","nickname":"A","username":"a","avatar":""}],"hasMore":true,)"
              R"("cursor":1700,"ev":"host.reply","rid":"r1"})");
    const SeenRequest f = server.requests("/webcast/anchor/follower_list/")[0];
    const std::string tail = "&device_id=0&cursor=0&count=50&webcast_language=ar";
    // Guards the subtraction below, which would wrap around if the query were shorter than the
    // expected tail.
    ASSERT_GT(f.query.size(), tail.size());
    EXPECT_EQ(f.query.substr(f.query.size() - tail.size()), tail);
    EXPECT_NE(f.query.find("app_language=ar"), std::string::npos);

    // The cursor may also be given as text. The space in the keyword must be encoded as %20.
    const Json search = ask(req("tiktok.people").set("list", "search").set("cursor", "50").set("keyword", "ab c"));
    // The user with id 0 is left out, so 19 of the 20 remain.
    EXPECT_EQ(search.get("users").items().size(), 19u);
    // The next offset is 50 + 20 = 70. It counts the entries TikTok sent, not the 19 that were
    // kept; otherwise the next page would repeat one.
    EXPECT_EQ(search.get("cursor").asInt(0), 70);
    EXPECT_FALSE(search.get("hasMore").asBool(true));
    const SeenRequest s = server.requests("/webcast/anchor/user_search/")[0];
    EXPECT_NE(s.query.find("&offset=50&count=50&webcast_language=ar&keyword=ab%20c"), std::string::npos);

    server.json("/webcast/anchor/friend_list/", R"({"status_code":20003})");
    // A list name that is not recognized is served from the friends list.
    const Json refused = ask(req("tiktok.people").set("list", "anything"));
    EXPECT_EQ(refused.get("relink").asBool(false), true);
    // Queries never end the session themselves.
    EXPECT_EQ(module->cookie(), kCookie);
}

TEST_F(TiktokE2E, GamesWalkTheTreeOrExplainAnEmptyList) {
    start("");
    server.json("/webcast/room/hashtag/list/",
                R"({"status_code":0,"data":{"hashtag_list":[{"id":"1","title":"Games","sub_hashtag_list":[{"id":"2","title":"Chess"}]}]}})");
    // The tree is flattened with each parent before its children. The list also works without a
    // linked account, and then no cookie header is sent at all.
    EXPECT_EQ(ask(req("tiktok.games")).get("games").dump(), R"([{"id":"1","title":"Games"},{"id":"2","title":"Chess"}])");
    EXPECT_FALSE(server.requests("/webcast/room/hashtag/list/")[0].hasHeader("cookie"));

    server.json("/webcast/room/hashtag/list/", R"({"status_code":0,"data":{}})");
    // An empty list comes with a line for diagnosis: the HTTP status, the reason and the raw body,
    // separated by middle dots.
    EXPECT_EQ(ask(req("tiktok.games")).get("debug").asString(),
              "http 200 \u00b7 ردٌّ بلا قائمة \u00b7 {\"status_code\":0,\"data\":{}}");
    server.json("/webcast/room/hashtag/list/", "nope", 403);
    const Json refused = ask(req("tiktok.games"));
    // Even a refused list is a successful reply, with the reason in the debug text rather than in
    // an error.
    EXPECT_TRUE(refused.get("ok").asBool(false));
    EXPECT_EQ(refused.get("debug").asString(), "http 403 \u00b7 رفض TikTok الطلب (403) \u00b7 nope");
}

TEST_F(TiktokE2E, EndLiveWhileNothingRunsAndTwiceInARow) {
    start();
    // Ending when nothing runs is not an error. The UI still gets its "ended" state, but there is
    // no room to send a ping for.
    EXPECT_TRUE(ask(req("tiktok.endLive")).get("ok").asBool(false));
    EXPECT_FALSE(state("ended").isNull());
    EXPECT_TRUE(server.requests("/webcast/room/ping/anchor/").empty());

    // The second end finds the first still running: one worker, two answers.
    answerRoomCreation();
    server.on("/webcast/room/ping/anchor/", [](const SeenRequest& r) {
        // Only the ending ping is slowed down, which leaves 300 ms in which the second end request
        // meets the first one still at work.
        if (r.body.find("status=4") != std::string::npos) std::this_thread::sleep_for(300ms);
        return FakeAnswer{200, R"({"status_code":0})"};
    });
    {
        std::lock_guard lock(mutex);
        // Removes the "ended" of the first part, which would satisfy the wait below and spoil the
        // final count.
        posted.clear();
    }
    ask(req("tiktok.goLive"));
    ASSERT_FALSE(state("live").isNull());
    EXPECT_TRUE(ask(req("tiktok.endLive")).get("ok").asBool(false));
    EXPECT_TRUE(ask(req("tiktok.endLive")).get("ok").asBool(false));
    EXPECT_FALSE(state("ended").isNull());
    for (int i = 0; i < 300 && module->busy(); ++i) std::this_thread::sleep_for(10ms);
    // Both requests were answered, but the room was ended once.
    EXPECT_EQ(count("tiktok.state", "ended"), 1);
}

// The room creation is held at the server while the user ends the broadcast. When the answer
// finally comes, the room it describes must be closed and never streamed to.
TEST_F(TiktokE2E, EndLiveWhileCreatingMakesTheCreationStale) {
    start();
    answerRoomCreation();
    std::atomic<bool> release{false};
    server.on("/webcast/room/create/", [&](const SeenRequest&) {
        // Waits for release in steps of 10 ms, at most five seconds, so a failing test still comes
        // to an end.
        for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
        return FakeAnswer{200, std::string(R"({"status_code":0,"data":{"stream_url":{"rtmp_push_url":")") + kPushUrl +
                                   R"("},"room_id_str":"7302","stream_id_str":"9902"}})"};
    });
    ask(req("tiktok.goLive"));
    ASSERT_TRUE(server.waitFor("/webcast/room/create/", 1));
    ask(req("tiktok.endLive"));
    release = true;
    // Two "ended" states are expected in all, because the creation that comes too late finishes
    // with one as well. The loop waits for both and for the worker to be done.
    for (int i = 0; i < 300 && (count("tiktok.state", "ended") < 2 || module->busy()); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(count("tiktok.state", "ended"), 2);
    EXPECT_EQ(count("tiktok.state", "live"), 0);
    EXPECT_TRUE(streamCommands.empty());
    const auto pings = server.requests("/webcast/room/ping/anchor/");
    ASSERT_EQ(pings.size(), 1u);
    // The ids come from the late answer, which shows that the module read it in order to close the
    // room that had been created after all.
    EXPECT_EQ(pings[0].body, "room_id=7302&stream_id=9902&status=4");
}

// Here the end arrives one step later than in the test before: the room exists and the stream
// start is under way on the worker.
TEST_F(TiktokE2E, AnEndAskedForWhileTheStreamStartsStopsItAfterwardsAndEndsTheRoom) {
    std::atomic<bool> starting{false};
    duringStreamStart = [&] {
        starting = true;
        // Keeps the start open for 200 ms so that the end request lands inside it.
        std::this_thread::sleep_for(200ms);
    };
    start();
    answerRoomCreation();
    ask(req("tiktok.goLive"));
    for (int i = 0; i < 500 && !starting; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(starting);
    ask(req("tiktok.endLive"));
    for (int i = 0; i < 300 && module->busy(); ++i) std::this_thread::sleep_for(10ms);
    {
        std::lock_guard lock(mutex);
        // The stop has to come after the start. In the other order the engine would be left
        // streaming to a room that is closed.
        EXPECT_EQ(streamOrder, (std::vector<std::string>{"start", "stop"}));
    }
    EXPECT_EQ(count("tiktok.state", "live"), 0);
    EXPECT_EQ(count("tiktok.state", "ended"), 1);
    const auto pings = server.requests("/webcast/room/ping/anchor/");
    // The only ping is the ending one, so the pings that keep a room alive never started.
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].body, "room_id=7301&stream_id=9901&status=4");
}

TEST_F(TiktokE2E, NoPingStartsOnceTheShellIsShuttingDown) {
    start();
    answerRoomCreation();
    std::atomic<bool> release{false};
    server.on("/webcast/room/create/", [&](const SeenRequest&) {
        for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
        return FakeAnswer{200, std::string(R"({"status_code":0,"data":{"stream_url":{"rtmp_push_url":")") + kPushUrl +
                                   R"("},"room_id_str":"7303","stream_id_str":"9903"}})"};
    });
    ask(req("tiktok.goLive"));
    ASSERT_TRUE(server.waitFor("/webcast/room/create/", 1));
    // Called while the creation is still waiting at the server, so the worker gets its answer only
    // after the shut-down began.
    module->shutdown();
    release = true;
    for (int i = 0; i < 300 && module->busy(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(module->busy());
    // The room was made and its stream started (the shut-down leaves both to
    // the engine's stop), but it is not kept alive any more.
    EXPECT_EQ(streamCommands.size(), 1u);
    EXPECT_TRUE(server.requests("/webcast/room/ping/anchor/").empty());
}

TEST_F(TiktokE2E, HttpsWithTheTestCertificateOnly) {
    // The process id keeps test runs that share a temporary directory apart.
    const std::string dir = ::testing::TempDir() + "tiktok-tls-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    TlsFront front(server.port(), dir, true);
    ASSERT_TRUE(front.ok());
    server.json("/webcast/room/hashtag/list/", R"({"status_code":0,"data":{"list":[{"id":"9","name":"T"}]}})");
    TiktokEndpoints tls = endpoints;
    tls.api = "https://127.0.0.1:" + std::to_string(front.port());
    // The first call names no CA file, so the front's own certificate is not accepted and the user
    // gets the same text as for a server that cannot be reached.
    TiktokResponse untrusted = tiktokRequest(tls, TiktokHost::Api, false, "/webcast/room/hashtag/list/", "", "", "", false);
    EXPECT_EQ(untrusted.error, "تعذر الوصول إلى خادم TikTok");
    // With the front's certificate given as the CA, the same address is accepted, and this time
    // the request is a POST with a cookie and a body.
    tls.caFile = dir + "/front-cert.pem";
    TiktokResponse trusted = tiktokRequest(tls, TiktokHost::Api, true, "/webcast/room/hashtag/list/", "", "a=1", "x=1", false);
    EXPECT_EQ(trusted.error, "");
    EXPECT_EQ(trusted.status, 200);
    EXPECT_EQ(trusted.body, R"({"status_code":0,"data":{"list":[{"id":"9","name":"T"}]}})");
    const SeenRequest seen = server.requests("/webcast/room/hashtag/list/").back();
    EXPECT_EQ(seen.body, "x=1");
    EXPECT_EQ(seen.header("cookie"), "a=1");
    std::filesystem::remove_all(dir);
}

// ---- Through the shell's dispatcher ----

// Stands in for the shell's integrations service until the chat relay's
// joins it: TikTok alone.
class TiktokOnlyIntegrations : public Integrations {
public:
    // Keeps a reference only, so the module must outlive this object.
    explicit TiktokOnlyIntegrations(TiktokModule& module) : module_(module) {}
    // The chat hooks are ignored, since TikTok alone is connected here.
    void init(const ChatHooks&, const HostHooks& host) override { module_.init(host); }
    bool openLogin(const std::string& username) override { return module_.openLogin(username); }
    void handle(const Json& request) override { module_.handle(request); }
    void shutdown() override { module_.shutdown(); }

private:
    TiktokModule& module_;
};

class RecordingUi : public UiHost {
public:
    bool hasView() const override { return true; }
    void postMessage(const std::string& json) override { messages.push_back(Json::parse(json)); }
    unsigned long windowId() override { return 0; }
    void raise() override {}
    void hide() override {}
    void openDevTools() override {}
    void close() override {}
    std::vector<Json> messages;
};

// The lock is needed because the module reads and deletes credentials from its workers as well as
// from the thread that handles requests.
class MapCredentials : public CredentialStore {
public:
    bool read(const std::string& name, std::string& out) override {
        std::lock_guard lock(mutex);
        auto it = values.find(name);
        if (it == values.end()) return false;
        out = it->second;
        return true;
    }
    bool write(const std::string& name, const std::string& value) override {
        std::lock_guard lock(mutex);
        values[name] = value;
        return true;
    }
    void remove(const std::string& name) override {
        std::lock_guard lock(mutex);
        values.erase(name);
    }
    std::mutex mutex;
    std::map<std::string, std::string> values;
};

// The same broadcast as above, but driven by the messages a UI would send and checked at the far
// end, in the lines the engine receives.
TEST(TiktokShellE2E, TheShellsRequestsReachTheModuleAndItsRoomStreamsThroughTheEngine) {
    FakeTiktok server;
    server.json("/webcast/room/create/",
                std::string(R"({"status_code":0,"data":{"stream_url":{"rtmp_push_url":")") + kPushUrl +
                    R"("},"room_id_str":"7301","stream_id_str":"9901"}})");
    server.json("/webcast/room/ping/anchor/", R"({"status_code":0})");
    TiktokEndpoints endpoints;
    endpoints.site = endpoints.api = endpoints.webcast = server.base();
    FakeWindows windows;
    TiktokModule module(endpoints, &windows);
    TiktokOnlyIntegrations integrations(module);

    TempDir dir;
    ShellFolders folders;
    folders.appDir = dir.path();
    folders.dataDir = dir.file("data");
    folders.localDir = dir.file("local");
    folders.cacheDir = dir.file("local/cache");
    folders.logsDir = dir.file("local/logs");
    folders.videosDir = dir.file("videos");
    ASSERT_TRUE(createShellFolders(folders, nullptr));
    // The engine stand-in keeps every command line it is sent.
    const std::string engineInput = dir.file("engine-input");
    const std::string script = dir.file("fake-engine");
    // File descriptor 3 keeps a copy of the original output, so the pipe back to the shell stays
    // open although cat writes to the file. exec replaces the script with cat, so the process ends
    // as soon as its input is closed.
    std::ofstream(script) << "#!/bin/sh\nexec 3>&1\nexec cat > '" << engineInput << "'\n";
    ::chmod(script.c_str(), 0755);
    MapCredentials creds;
    creds.values["tiktok-session"] = kCookie;
    creds.values["stream-key-kick"] = "kick-key";
    ShellServices services;
    services.credentials = &creds;
    services.integrations = &integrations;
    TaskLoop loop{"test-ui"};
    RecordingUi ui;
    ShellSettings settings;
    settings.folders = folders;
    Shell shell(loop, settings);
    // The services, the engine program and the UI are all set before anything is started, because
    // starting the integrations uses them.
    shell.setServices(services);
    shell.setEngineProgram(script);
    shell.setUiHost(&ui);
    shell.startEngine();
    shell.startIntegrations();

    auto seen = [&](const std::function<bool(const Json&)>& match) {
        // Runs the loop on this thread until a message matches or five seconds pass. Messages from
        // the module's workers reach the UI only while the loop is running, so sleeping instead
        // would never see them.
        return loop.runUntil(
            [&] {
                for (const Json& m : ui.messages)
                    if (match(m)) return true;
                return false;
            },
            5s);
    };
    auto stateIs = [](const char* name) {
        return [name](const Json& m) { return m.get("ev").asString() == "tiktok.state" && m.get("state").asString() == name; };
    };
    shell.handleUiMessage(Json::parse(R"({"op":"tiktok.link","rid":1})"));
    // The id is a number here, unlike in the tests above, and must come back as a number.
    EXPECT_TRUE(seen([](const Json& m) { return m.get("rid").asInt(0) == 1 && m.get("ok").asBool(false); }));
    EXPECT_EQ(windows.windows.size(), 1u);

    // There is no stored key for youtube, so that extra is dropped and only the Kick address joins
    // the room's own.
    shell.handleUiMessage(Json::parse(R"({"op":"tiktok.goLive","rid":2,"kbps":6000,
        "extra":[{"platform":"kick","server":"rtmps://kick.example/app"},{"platform":"youtube","server":"rtmp://y.example"}]})"));
    ASSERT_TRUE(seen(stateIs("live")));
    shell.handleUiMessage(Json::parse(R"({"op":"tiktok.endLive","rid":3})"));
    ASSERT_TRUE(seen(stateIs("ended")));
    for (int i = 0; i < 300 && module.busy(); ++i) std::this_thread::sleep_for(10ms);

    shell.stopEngine(5000);
    std::vector<Json> lines;
    std::ifstream in(engineInput);
    for (std::string line; std::getline(in, line);) {
        Json command = Json::parse(line);
        // The quit line belongs to stopping the engine, not to the broadcast, so it is left out of
        // the count.
        if (command.get("cmd").asString() != "quit") lines.push_back(std::move(command));
    }
    ASSERT_EQ(lines.size(), 2u);
    // The room's push address first, then the extras that resolve.
    EXPECT_EQ(lines[0].dump(),
              R"({"cmd":"stream.start","urls":[{"url":"rtmp://push.example/live/stream-key-secret",)"
              R"("secret":"stream-key-secret"},{"url":"rtmps://kick.example/app/kick-key","secret":"kick-key"}],)"
              R"("url":"rtmp://push.example/live/stream-key-secret","secret":"stream-key-secret",)"
              R"("encoder":null,"kbps":6000})");
    EXPECT_EQ(lines[1].dump(), R"({"cmd":"stream.stop"})");
    // The key is in the engine's command lines by design, but it must not appear in anything the
    // UI was sent.
    for (const Json& m : ui.messages) EXPECT_EQ(m.dump().find("stream-key-secret"), std::string::npos) << m.dump();
}

}  // namespace
