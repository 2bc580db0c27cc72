/*
 * Turns the page's chat requests into network work and posts the results back as JSON through the
 * hooks. Requests enter at handle(), whose table picks the handler; fetches and sockets then run
 * on threads that hold State by shared pointer, while sends and closes go straight to the socket
 * found in the map. The map ties an id to the one socket that may report under it, so each change
 * of an entry also settles who posts the final "close". init() has to come before the first
 * request, or the answers have no callback to go to.
 */
#include "shell/chat_relay.h"

#include "libs/common/base64.h"
#include "libs/common/log.h"
#include "libs/net/http_client.h"
#include "shell/chat_socket.h"
#include "shell/hook_gate.h"
#include "shell/host_reply.h"
#include "shell/http_cancel.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

const char* const kChatUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36";

namespace {

constexpr int64_t kFetchChunkBytes = int64_t(64) << 10;
// At the relay's end its threads get this long: a socket closes and a fetch
// breaks off at once, unless a name is still being resolved.
constexpr std::chrono::milliseconds kThreadJoinBound{2000};

// compare() cuts its range to the length of `s`, so a text shorter than the prefix compares
// unequal and does not throw.
bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The one writer of "chat.ws": t is "open", "data" (with b64) or "close" (with why).
Json chatWsEvent(int32_t id, const char* t) {
    return Json::object().set("ev", "chat.ws").set("id", Json(id)).set("t", t);
}

}  // namespace

ChatRelayOptions chatRelayOptionsFromEnvironment(bool testMode) {
    ChatRelayOptions options;
    const char* data = std::getenv("MIVORA_STUDIO_DATA");
    if (!testMode || !data || !*data) return options;
    const char* port = std::getenv("MIVORA_CHAT_TEST_PORT");
    if (port && std::strlen(port) < 16) {
        const long value = std::strtol(port, nullptr, 10);
        // Text without leading digits reads as 0 and a number outside 1 to 65535 becomes 0, and
        // both leave the test port off: "9000" gives 9000, "70000" gives 0.
        options.rules.testPort = value > 0 && value <= 65535 ? static_cast<int>(value) : 0;
    }
    const char* ca = std::getenv("MIVORA_TEST_CHAT_CA");
    // The certificate file counts only together with a valid test port; without one, caFile stays
    // empty and the system's certificates remain in force.
    if (options.rules.testPort != 0 && ca && *ca) {
        options.caFile = ca;
        options.rules.testSecure = true;
    }
    return options;
}

int32_t readChatId(const Json& value) {
    const double d = value.asNumber(0);
    // The range is checked before the cast, because converting a double that does not fit int32_t
    // is undefined. 3e9 becomes 2147483647, and -7.9 is cut to -7.
    if (!std::isfinite(d)) return 0;
    if (d >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (d <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(d);
}

// Lock order: the hooks' gate and `mapMutex` are never held together; a
// socket's own mutex (inside ChatSocket) is taken with neither held.
struct ChatRelay::State {
    // Set in the relay's constructor before a thread can start and only read afterwards, so the
    // threads use it without a lock.
    ChatRelayOptions options;
    // The hooks, closed by closeAllSockets: each post and cookie call holds
    // the gate, so once it is closed none can still be on its way.
    HookGate<ChatHooks> hooks;
    // The fetches in flight, broken off at the relay's end.
    HttpCancelGroup fetches;
    mutable std::mutex mapMutex;  // sockets
    std::map<int32_t, std::shared_ptr<ChatSocket>> sockets;

    void post(Json value) {
        hooks.use([&](const ChatHooks& h) {
            if (h.post) h.post(std::move(value));
        });
    }
    bool stopped() const { return hooks.closed(); }
    // Stays empty when no cookie callback is set; fetch() then sends no Cookie header.
    std::string cookie() {
        std::string value;
        hooks.use([&](const ChatHooks& h) {
            if (h.cookie) value = h.cookie();
        });
        return value;
    }
    void reply(const Json& request, Json payload) { post(hostReplyMessage(request, std::move(payload))); }
    void wsClose(int32_t id, const char* why) { post(chatWsEvent(id, "close").set("why", why ? why : "")); }
    // Hands out a shared pointer of its own, so the caller can go on using the socket after the
    // lock is released, even if its thread erases the entry meanwhile.
    std::shared_ptr<ChatSocket> findSocket(int32_t id) {
        std::lock_guard lock(mapMutex);
        auto it = sockets.find(id);
        return it == sockets.end() ? nullptr : it->second;
    }

    void fetch(const Json& request);
    void socketLoop(std::shared_ptr<ChatSocket> socket, ChatTarget target, std::string cookie, int32_t id);
};

void ChatRelay::State::fetch(const Json& request) {
    const ChatUrlRules& rules = options.rules;
    const std::string url = request.get("url").asString();
    const ChatTarget target = checkChatUrl(url, false, rules);
    if (!target.allowed) {
        reply(request, Json::object().set("ok", false).set("error", "address"));
        return;
    }
    const Json& ownField = request.get("own");
    // A true bool or a non-zero number counts as asked; a string or a missing field does not.
    const bool ownAsked = ownField.isBool() ? ownField.asBool(false) : (ownField.isNumber() && ownField.asNumber(0) != 0);
    // The page's wish alone is not enough for the account's cookie: the URL must also be the
    // message fetch on the TikTok API host. The prefix holds the scheme and the slash after the
    // host, so a longer host name that merely begins the same way does not match.
    const bool own = ownAsked && startsWith(url, "https://" + rules.tiktokWebcastApiHost + "/webcast/im/fetch/");
    const bool kickPost = !rules.kickApiHost.empty() && startsWith(url, "https://" + rules.kickApiHost + "/");
    // A body is taken only for the Kick API host and ignored elsewhere. It also decides the method
    // below: with a non-empty body the request is a POST, otherwise a GET.
    const std::string body = kickPost ? request.get("body").asString() : std::string();

    HttpGetOptions o;
    // The address is rebuilt from the checked target, not copied from the request, so the
    // connection goes where checkChatUrl decided. The port is written only when it differs from
    // the scheme's own: 443 with TLS is left out, 8443 adds ":8443".
    o.url = std::string(target.secure ? "https://" : "http://") + target.host;
    if (target.port != (target.secure ? 443 : 80)) o.url += ":" + std::to_string(target.port);
    o.url += target.path;
    o.post = !body.empty();
    o.body = body;
    o.userAgent = kChatUserAgent;
    o.timeouts.connectMs = 10000;
    o.timeouts.lowSpeedSeconds = 20;
    // A redirect is passed back as it is: following it would carry the
    // headers (the cookie) to an address the allow-list never saw.
    o.followRedirects = false;
    o.decompress = true;
    o.caFile = options.caFile;
    o.keepHeaders = {"x-set-tt-cookie"};
    o.headers.push_back("Accept: application/protobuf,application/json,text/plain,*/*");
    const std::string siteOrigin = "https://" + rules.tiktokSiteHost;
    if ((url.size() > 10 && url.find(rules.tiktokSiteDomain + "/") != std::string::npos) || own) {
        o.headers.push_back("Referer: " + siteOrigin + "/");
        o.headers.push_back("Origin: " + siteOrigin);
    }
    if (!body.empty()) {
        const std::string kickOrigin = "https://" + rules.kickSiteHost;
        o.headers.push_back("Content-Type: application/json");
        o.headers.push_back("Origin: " + kickOrigin);
        o.headers.push_back("Referer: " + kickOrigin + "/");
    }
    if (own) {
        const std::string cookie = this->cookie();
        // A cookie that fails the header check is left out, and the fetch goes on without it.
        if (!cookie.empty() && isCleanHeaderValue(cookie)) o.headers.push_back("Cookie: " + cookie);
    }

    HttpStream stream;
    // Joined before open(), so that cancelAll() can reach the stream while it is still connecting.
    // Declared after `stream`, it is destroyed first and the group is left while the stream still
    // exists.
    const HttpCancelGroup::Member member(&fetches, stream);
    const HttpOpenResult opened = stream.open(o);
    if (opened != HttpOpenResult::Ok) {
        // The host only: a query may carry the page's tokens.
        logLine("chat: fetch from %s failed: %s", target.host.c_str(), stream.error().c_str());
        reply(request, Json::object().set("ok", false));
        return;
    }
    std::string received;
    std::vector<char> chunk(static_cast<size_t>(kFetchChunkBytes));
    // The cap is tested between reads, so the body can pass it by at most one chunk less a byte:
    // with the default 8 MiB, a read that starts one byte below the cap may add a full 64 KiB.
    while (received.size() < options.maxFetchBytes) {
        const int64_t n = stream.read(chunk.data(), kFetchChunkBytes);
        if (n <= 0) break;
        received.append(chunk.data(), static_cast<size_t>(n));
    }
    Json payload = Json::object();
    payload.set("status", Json(stream.head().status));
    payload.set("b64", base64Encode(received));
    payload.set("cookie", stream.head().keptHeader("x-set-tt-cookie"));
    payload.set("ok", true);
    reply(request, std::move(payload));
}

void ChatRelay::State::socketLoop(std::shared_ptr<ChatSocket> socket, ChatTarget target, std::string cookie,
                                  int32_t id) {
    // The socket's session keeps references to `t` and `handlers`, so both must stay in this frame
    // until run() returns.
    ChatSocketTarget t;
    t.host = target.host;
    t.path = target.path;
    t.port = target.port;
    t.secure = target.secure;
    t.cookie = std::move(cookie);
    t.userAgent = kChatUserAgent;
    t.caFile = options.caFile;
    t.maxMessageBytes = options.maxMessageBytes;
    // A socket speaks for its id only while the map holds it there: once a
    // later "chat.open" took the id over, its events would read as the new
    // socket's.
    auto current = [this, &socket, id] { return findSocket(id) == socket; };
    ChatSocket::Handlers handlers;
    handlers.onOpen = [&] {
        if (current()) post(chatWsEvent(id, "open"));
    };
    handlers.onMessage = [&](std::string&& message) {
        if (current()) post(chatWsEvent(id, "data").set("b64", base64Encode(message)));
    };
    const ChatSocket::End end = socket->run(t, handlers);
    if (end == ChatSocket::End::Refused) logLine("chat: socket %d to %s did not open", id, target.host.c_str());
    bool wasCurrent = false;
    {
        std::lock_guard lock(mapMutex);
        auto it = sockets.find(id);
        // The pointer is compared, not just the id. If socket A held id 7 and a later "chat.open"
        // put B there, A's thread finds B, erases nothing and stays silent, and B reports its own
        // end later. The close is posted after the lock is released, as the lock order asks.
        if (it != sockets.end() && it->second == socket) {
            sockets.erase(it);
            wasCurrent = true;
        }
    }
    if (wasCurrent) wsClose(id, end == ChatSocket::End::Refused ? "refused" : "ended");
}

ChatRelay::ChatRelay(ChatRelayOptions options) : state_(std::make_shared<State>()), requests_(makeRequestTable()) {
    state_->options = std::move(options);
}

ChatRelay::~ChatRelay() {
    // The hooks close first, so the sockets and fetches broken off here post nothing. The
    // cancelling comes before the join, or a fetch waiting on a slow server would use up the
    // join's time.
    closeAllSockets();
    state_->fetches.cancelAll();
    threads_.joinAll(kThreadJoinBound);
}

RequestTable ChatRelay::makeRequestTable() {
    auto row = [this](const char* name, void (ChatRelay::*handler)(const Json&)) { return memberRow(name, this, handler); };
    return RequestTable({
        row("chat.get", &ChatRelay::get),
        row("chat.open", &ChatRelay::open),
        row("chat.send", &ChatRelay::send),
        row("chat.close", &ChatRelay::close),
    });
}

void ChatRelay::init(ChatHooks hooks) { state_->hooks.set(std::move(hooks)); }

bool ChatRelay::handle(const Json& request) { return requests_.dispatch(request); }

void ChatRelay::get(const Json& request) {
    // The request is copied into the task, since the caller's reference need not outlast handle().
    Result<> started = threads_.start([state = state_, request] { state->fetch(request); });
    if (!started) logLine("chat: no thread for a fetch: %s", started.failure().reason.c_str());
}

void ChatRelay::open(const Json& request) {
    const int32_t id = readChatId(request.get("id"));
    const std::string cookie = request.get("cookie").asString();
    const ChatTarget target = checkChatUrl(request.get("url").asString(), true, state_->options.rules);
    // The page's cookie ends up in a header of the upgrade request, so it is checked along with
    // the address; if either fails, the page gets a "close" with "address".
    if (!target.allowed || !isCleanHeaderValue(cookie)) {
        state_->wsClose(id, "address");
        return;
    }
    // After the shut-down nothing could be reported: no connection either.
    if (state_->stopped()) return;
    auto socket = std::make_shared<ChatSocket>();
    std::shared_ptr<ChatSocket> replaced;
    {
        std::lock_guard lock(state_->mapMutex);
        // A new id makes an empty slot, which leaves `replaced` null. The swap is done under one
        // lock, so a lookup finds the old socket or the new one, not a gap. The entry must be in
        // place before the thread starts, because socketLoop() posts events only for the socket
        // the map holds.
        std::shared_ptr<ChatSocket>& slot = state_->sockets[id];
        replaced = std::move(slot);
        slot = socket;
    }
    // Nothing could reach or close it any more: it ends, unannounced.
    if (replaced) replaced->close();
    Result<> started =
        threads_.start([state = state_, socket, target, cookie, id] { state->socketLoop(socket, target, cookie, id); });
    if (!started) {
        logLine("chat: no thread for socket %d: %s", id, started.failure().reason.c_str());
        bool wasCurrent = false;
        {
            std::lock_guard lock(state_->mapMutex);
            auto it = state_->sockets.find(id);
            // No socketLoop() will run to remove this entry, so it is done here by the same
            // pointer test, and the page hears "refused" as for a connection that did not open.
            if (it != state_->sockets.end() && it->second == socket) {
                state_->sockets.erase(it);
                wasCurrent = true;
            }
        }
        if (wasCurrent) state_->wsClose(id, "refused");
    }
}

void ChatRelay::send(const Json& request) {
    const auto socket = state_->findSocket(readChatId(request.get("id")));
    std::optional<std::string> bytes = base64Decode(request.get("b64").asString());
    // An unknown id, undecodable base64 or empty data is dropped without a report. The socket also
    // turns bytes down until its upgrade is done or when its send queue is full, and that result
    // is not passed on, so the page has to wait for "open" before it sends.
    if (socket && bytes && !bytes->empty()) socket->send(std::move(*bytes));
}

void ChatRelay::close(const Json& request) {
    // The entry stays in the map: the socket's own thread removes it once run() returns and then
    // posts the "close", with "ended" if it had opened and "refused" if not.
    if (const auto socket = state_->findSocket(readChatId(request.get("id")))) socket->close();
}

void ChatRelay::closeAllSockets() {
    state_->hooks.close();
    std::vector<std::shared_ptr<ChatSocket>> all;
    {
        std::lock_guard lock(state_->mapMutex);
        // The pointers are copied so that each close() runs without mapMutex, as the lock order
        // requires. The entries are left for the sockets' threads to erase. A second call, as from
        // the destructor, does no harm: a socket already closed returns at once.
        for (const auto& [id, socket] : state_->sockets) all.push_back(socket);
    }
    for (const auto& socket : all) socket->close();
}

size_t ChatRelay::socketCount() const {
    // A socket that was closed still counts until its thread has erased the entry, so the number
    // may stay above zero for a while after closeAllSockets().
    std::lock_guard lock(state_->mapMutex);
    return state_->sockets.size();
}
