/*
 * Links a TikTok account, opens and closes its live room, and answers queries and moderation
 * requests. Requests enter through a dispatch table on the caller's thread, which checks them and
 * hands network work to worker threads; results return as replies or state events through the host
 * hooks. Workers share one reference-counted state and not the module itself. A generation
 * counter, raised by every go-live and every end, tells a go-live worker that its room is stale.
 * The live mutex orders stream start against stream stop, and a separate ping thread keeps
 * reporting the room until it is stopped.
 */
#include "shell/tiktok.h"

#include "libs/common/log.h"
#include "shell/hook_gate.h"
#include "shell/host_reply.h"
#include "shell/http_cancel.h"
#include "shell/tiktok_replies.h"
#include "shell/tiktok_windows.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// The key under which the session's cookie header is read, written and deleted in the credential
// store.
constexpr const char* kCredential = "tiktok-session";

// Texts of the room.
constexpr const char* kLinkFirst = "اربط حساب TikTok أولًا.";
constexpr const char* kAlreadyLive = "البث يعمل بالفعل.";
constexpr const char* kUnknownAudience = "اختيار غير معروف لمن يشاهد البث.";
constexpr const char* kPickSomeone = "اختر شخصًا واحدًا على الأقل.";
constexpr const char* kPeopleRefused = "لم يحفظ TikTok قائمة الأشخاص، فلم يبدأ البث. ";
constexpr const char* kNoPushUrl =
    "لم يُرجع TikTok رابط الإرسال. قد يتطلب هذا الحساب توقيعًا، وهو خارج نطاق هذه النسخة.";
constexpr const char* kPrivateRefused = "لم يقبل TikTok أن يكون البث خاصًا لهذا الحساب، فأغلقناه قبل إرسال أي صورة.";
constexpr const char* kPrivateUnconfirmed = "لم يؤكد TikTok أن البث خاص، فأغلقناه قبل إرسال أي صورة.";
// Texts of moderation.
constexpr const char* kModLinkFirst = "اربط حساب تيك توك أولًا.";
constexpr const char* kModNoViewer = "تعذر معرفة حساب هذا المشاهد في تيك توك.";
constexpr const char* kModNoRoom = "لا يوجد بث تيك توك شغال الآن.";
constexpr const char* kModUnknownAction = "إجراء غير معروف.";
constexpr const char* kModRelink = "أعد ربط حساب تيك توك ثم جرّب.";
constexpr const char* kModNoPermission = "لا يملك الحساب المربوط صلاحية هذا الإجراء.";
constexpr const char* kGamesNoList = "ردٌّ بلا قائمة";

// The end-live worker gets this long before a go-live or the shut-down
// goes on without it.
constexpr int kEndWaitSteps = 150;
// 150 steps of 20 ms make a limit of about 3 seconds.
constexpr auto kEndWaitStep = std::chrono::milliseconds(20);
// At the module's end, workers whose requests were broken off get this long
// (a go-live may still wait for an end-live, or between its checks).
constexpr std::chrono::milliseconds kWorkerJoinBound{2000};

// The one writer of "tiktok.state": the room's progress ("creating",
// "live", "ended", "error"); each caller adds that state's fields.
Json tiktokStateEvent(const char* state) { return Json::object().set("ev", "tiktok.state").set("state", state); }

// The one writer of "tiktok.linked".
Json tiktokLinkedEvent(bool linked) { return Json::object().set("ev", "tiktok.linked").set("linked", linked); }

// A number as a request field reads it: a bool 1 or 0, a non-empty string
// as a decimal number, anything else `def`.
double numberOf(const Json& v, double def) {
    // An empty string gives the default instead of being parsed as a number, and so do null,
    // arrays and objects.
    if (v.isNumber() || v.isBool() || (v.isString() && !v.str().empty())) return v.asNumber(def);
    return def;
}

// The start of a body for the UI's debug text: at most `limit` bytes, cut
// at a character boundary so the event stays valid UTF-8.
std::string headOf(const std::string& body, size_t limit) {
    // A body of exactly `limit` bytes is returned whole, which also keeps body[n] below inside the
    // string. If a two-byte letter occupies bytes 299 and 300 and the limit is 300, body[300] is a
    // continuation byte, so n drops to 299 and the letter is left out whole.
    if (body.size() <= limit) return body;
    // Steps back over UTF-8 continuation bytes.
    size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(body[n]) & 0xC0) == 0x80) --n;
    return body.substr(0, n);
}

}  // namespace

// The module's shared state: one per module, kept alive by every worker.
struct TiktokState {
    // Set in the module's constructor, before any worker exists, and read by the workers without a
    // lock.
    TiktokEndpoints endpoints;
    HookGate<HostHooks> hooks;
    // The requests in flight, broken off at the module's end.
    HttpCancelGroup requests;

    // Makes stream start and stop exclusive, together with the change of `live` that goes with
    // each. Where sessionMutex is needed as well, it is taken inside this one; keep that order.
    std::mutex liveMutex;
    mutable std::mutex sessionMutex;
    std::string cookie;    // guarded by sessionMutex
    std::string roomId;    // guarded by sessionMutex
    std::string streamId;  // guarded by sessionMutex
    // Guards the thread handle and the decision to start a ping. It is released before a join, so
    // nobody waits for it while a ping request finishes.
    std::mutex pingMutex;
    std::thread ping;  // guarded by pingMutex

    // Written under liveMutex, but read without it for quick checks such as refusing a second
    // go-live.
    std::atomic<bool> live{false};
    std::atomic<bool> pingStop{false};
    // Claimed by endLive and cleared by its worker, so at most one end worker is at work.
    std::atomic<bool> endBusy{false};
    // A go-live remembers the value it was given. If it got 5 and an end raises the counter to 6,
    // the worker sees the difference and gives its room up.
    std::atomic<int> generation{0};
    // Set by the shut-down: no ping thread starts after it.
    std::atomic<bool> shutDown{false};
    // The waits of the ping and of the privacy check (tests count them).
    std::function<void(int ms)> sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };

    // Hands out a copy so that no request runs with the mutex held.
    std::string copyCookie() const {
        std::lock_guard lock(sessionMutex);
        return cookie;
    }
    // Every event and reply passes through this gate, from whichever thread it comes; without a
    // post hook it is dropped.
    void post(Json event) const {
        hooks.use([&](const HostHooks& h) {
            if (h.post) h.post(std::move(event));
        });
    }
    void reply(const Json& request, Json payload) const { post(hostReplyMessage(request, std::move(payload))); }
    void stateError(const std::string& message, bool relink) const {
        post(tiktokStateEvent("error").set("message", message).set("relink", relink));
    }
    void credentialWrite(const std::string& header) const {
        hooks.use([&](const HostHooks& h) {
            if (!h.credWrite) return;
            // The credential store holds at most 2560 bytes of a secret (Windows
            // refuses more; the other stores are held to the same size, so a
            // session survives a restart the same way everywhere): a longer
            // header is stored as its session cookies alone.
            const bool fits = header.size() <= 2560;
            // A header of 3000 bytes goes straight to the reduced form. One of 2000 bytes is tried
            // whole first and reduced only if the store refuses it.
            if (!fits || !h.credWrite(kCredential, header)) h.credWrite(kCredential, reducedSessionHeader(header));
        });
    }
    void credentialDelete() const {
        hooks.use([](const HostHooks& h) {
            if (h.credDelete) h.credDelete(kCredential);
        });
    }
    // An expired session: cookie and credential go together.
    void clearSession() {
        // The lock stays held while the delete hook runs, so that hook must not call back into
        // anything that takes sessionMutex, such as cookie().
        std::lock_guard lock(sessionMutex);
        cookie.clear();
        credentialDelete();
    }
    TiktokResponse request(TiktokHost host, bool post, const std::string& path, const std::string& extraQuery,
                           const std::string& withCookie, const std::string& body, bool json) {
        // Passing the group with each request is what lets the destructor break it off with
        // cancelAll().
        return tiktokRequest(endpoints, host, post, path, extraQuery, withCookie, body, json, &requests);
    }
    // The end request of a room; its answer is never examined.
    void endRoom(const std::string& withCookie, const std::string& room, const std::string& stream) {
        // Same path as the keep-alive ping; the room is ended by status=4, where the ping sends
        // status=2.
        request(TiktokHost::Api, true, "/webcast/room/ping/anchor/", "", withCookie,
                "room_id=" + urlEncode(room) + "&stream_id=" + urlEncode(stream) + "&status=4", false);
    }
    // Ends and joins the ping thread, if one runs. The thread is moved out
    // under the lock, so two callers never join the same thread; the stop
    // flag is set under it too, so a thread that a go-live placed just
    // before is told to stop as well.
    void joinPing() {
        std::thread t;
        {
            std::lock_guard lock(pingMutex);
            t = std::move(ping);
            pingStop = true;
        }
        // Joined after pingMutex is released. The handle is empty when no ping ran or another
        // caller took it, and then there is nothing to wait for.
        if (t.joinable()) t.join();
    }
    void waitForEndWorker() const {
        // Returns as soon as the worker is done, or when the time is up with the worker still
        // busy. Callers get a bounded wait, not a guarantee.
        for (int i = 0; i < kEndWaitSteps && endBusy.load(); ++i) std::this_thread::sleep_for(kEndWaitStep);
    }
};

namespace {

void pingLoop(const std::shared_ptr<TiktokState>& s, const std::string& room, const std::string& stream) {
    const std::string body = "room_id=" + urlEncode(room) + "&stream_id=" + urlEncode(stream) + "&status=2";
    while (!s->pingStop.load()) {
        // The cookie is copied afresh for each ping, so a session replaced or cleared meanwhile
        // takes effect on the next one.
        s->request(TiktokHost::Api, true, "/webcast/room/ping/anchor/", "", s->copyCookie(), body, false);
        // 50 waits of 100 ms put about 5 seconds between pings, while a stop is noticed within one
        // slice rather than after the whole pause.
        for (int i = 0; i < 50 && !s->pingStop.load(); ++i) s->sleep(100);
    }
}

// What a go-live needs, copied out of the request because the worker runs after the handler has
// returned.
struct GoLiveTask {
    std::string title;
    std::string topic;
    Json opts;
    std::string audience;
    Json people;
    int generation = 0;
};

// Who may watch: a list of people, or (with an empty list) nobody in
// particular. The refusal's message and relink flag are passed out.
bool upsertVisibility(TiktokState& s, const Json& people, std::string& message, bool& relink) {
    // Two people give scope type 2 with both ids; an empty array gives type 0 with an empty list,
    // which is how an earlier list is cleared.
    Json scope = Json::object()
                     .set("visible_scope_type", people.items().empty() ? 0 : 2)
                     .set("visible_user_id_list", people)
                     .set("visible_chat_id_list", Json::array());
    const std::string body = Json::object().set("visible_scope", scope).dump();
    const TiktokResponse r = s.request(TiktokHost::Api, true, "/webcast/room/visible_scope/upsert/",
                                       "webcast_language=ar", s.copyCookie(), body, true);
    Json data;
    bool needAuth = false;
    return checkTiktokReply(r, data, message, relink, needAuth);
}

// Vertical is the default: a missing value or a string counts as true, while false and 0 give a
// horizontal stream.
bool verticalOf(const Json& v) {
    if (v.isBool()) return v.asBool(true);
    if (v.isNumber()) return v.asNumber(1) != 0;
    return true;
}

// Runs one go-live from the audience list to the "live" event. Each step that fails reports its
// own state and returns, and the stream starts only after the room exists and its privacy, where
// asked for, is confirmed.
void goLiveWorker(const std::shared_ptr<TiktokState>& s, const GoLiveTask& task) {
    s->post(tiktokStateEvent("creating"));

    if (task.audience == "people") {
        std::string message;
        bool relink = false;
        // The list has to be stored before the room is created. If TikTok refuses it, no room is
        // opened, so the stream cannot reach people outside the list.
        if (!upsertVisibility(*s, task.people, message, relink)) {
            s->stateError(kPeopleRefused + message, relink);
            return;
        }
    } else if (!task.people.items().empty()) {
        std::string message;
        bool relink = false;
        // People were sent along with another audience, so the stored list is emptied. The outcome
        // is ignored because this audience does not depend on the list.
        upsertVisibility(*s, Json::array(), message, relink);
    }

    std::string form = "title=" + urlEncode(task.title) +
                       "&live_studio=1&gen_replay=true&chat_auth=1&gift_auth=1&chat_l2=1&star_comment_switch=true&"
                       "cover_uri=&close_room_when_close_stream=false&multi_stream_scene=0";
    form += "&multi_stream_source=";
    form += verticalOf(task.opts.get("vertical")) ? "1" : "0";
    // "everyone" adds no field here, so the room is created without a restriction.
    if (task.audience == "friends") form += "&visible_scope_type=1";
    else if (task.audience == "people") form += "&visible_scope_type=2";
    else if (task.audience == "superfans") form += "&live_sub_only=1";
    // Without a topic the form sends hashtag_id=0 rather than an empty value.
    form += "&hashtag_id=" + (task.topic.empty() ? std::string("0") : urlEncode(task.topic));
    form += "&game_tag_id=0";

    const TiktokResponse created =
        s->request(TiktokHost::Api, true, "/webcast/room/create/", "", s->copyCookie(), form, false);
    Json data;
    std::string message;
    bool relink = false, needAuth = false;
    if (!checkTiktokReply(created, data, message, relink, needAuth)) {
        // The session is dropped only when the reply calls for a new link; other refusals keep it,
        // so the user can try again.
        if (relink) s->clearSession();
        s->post(tiktokStateEvent("error").set("message", message).set("relink", relink).set("needAuth", needAuth));
        return;
    }
    const CreatedRoom room = readCreatedRoom(data);
    // Both are needed to go on: the push address to send the stream, the room id to check, ping
    // and end the room.
    if (room.pushUrl.empty() || room.roomId.empty()) {
        s->post(tiktokStateEvent("error").set("message", kNoPushUrl));
        return;
    }

    if (task.audience != "everyone") {
        // 1 means the requested privacy is confirmed and 0 that it was refused; anything else is
        // treated as not confirmed. The create reply is looked at first, so a clear answer there
        // costs no further request.
        int privacy = privacyState(data, task.audience);
        for (int attempt = 0; attempt < 4 && privacy != 1; ++attempt) {
            // No pause before the first query and 600 ms before each of the other three, so the
            // pauses add up to 1.8 seconds at most. A query that fails leaves the previous verdict
            // in place.
            if (attempt > 0) s->sleep(600);
            const TiktokResponse info = s->request(TiktokHost::Api, false, "/webcast/room/info/",
                                                   "room_id=" + urlEncode(room.roomId), s->copyCookie(), "", false);
            Json infoData;
            std::string infoMessage;
            bool infoRelink = false, infoNeedAuth = false;
            if (checkTiktokReply(info, infoData, infoMessage, infoRelink, infoNeedAuth))
                privacy = privacyState(infoData, task.audience);
        }
        if (privacy != 1) {
            // Nothing was sent to the room yet: it ends before any picture.
            s->endRoom(s->copyCookie(), room.roomId, room.streamId);
            s->stateError(privacy == 0 ? kPrivateRefused : kPrivateUnconfirmed, false);
            return;
        }
    }

    {
        // Against tiktokEndLive: either the end came first and this room is
        // stale, or the room is stored, live and streaming before the end
        // stops the stream and its worker takes the room.
        std::lock_guard live(s->liveMutex);
        // An end or a newer go-live may have come while the room was being created. This worker
        // then has to close the room itself, because its ids were not stored where an end worker
        // would find them.
        if (s->generation.load() != task.generation) {
            s->endRoom(s->copyCookie(), room.roomId, room.streamId);
            s->post(tiktokStateEvent("ended"));
            return;
        }
        {
            // Stored before `live` is raised, so whoever sees `live` set finds this room's ids.
            std::lock_guard lock(s->sessionMutex);
            s->roomId = room.roomId;
            s->streamId = room.streamId;
        }
        s->live = true;
        // The hook runs with liveMutex held, so it must not call endLive on this thread: that
        // would wait for the same mutex.
        s->hooks.use([&](const HostHooks& h) {
            if (h.streamStart) h.streamStart(room.pushUrl, streamKeyOf(room.pushUrl), task.opts);
        });
    }
    logLine("tiktok: room %s live (audience %s)", room.roomId.c_str(), task.audience.c_str());

    // An end worker still busy joins the ping and sets pingStop. Waiting gives it time to finish
    // before a new ping is placed, since otherwise its stop would hit the new one.
    s->waitForEndWorker();
    {
        std::thread old;
        {
            std::lock_guard lock(s->pingMutex);
            // A ping left from an earlier room must be joined before the member is reused:
            // assigning to a std::thread that is still joinable terminates the program.
            old = std::move(s->ping);
        }
        if (old.joinable()) {
            s->pingStop = true;
            old.join();
        }
    }
    {
        std::lock_guard lock(s->pingMutex);
        // An end asked for meanwhile owns the room now (and says "ended").
        if (s->generation.load() != task.generation || s->shutDown.load()) return;
        // Cleared only after the old ping was joined; earlier, that thread could miss its stop and
        // go on pinging. It happens under pingMutex, so a joinPing that comes later sets the flag
        // again and wins.
        s->pingStop = false;
        try {
            // The thread holds its own reference to the state and its own copies of the ids, since
            // the stored ids are emptied when the room ends.
            s->ping = std::thread([s, r = room.roomId, st = room.streamId] { pingLoop(s, r, st); });
        } catch (const std::system_error& e) {
            logLine("tiktok: no ping thread: %s", e.what());
        }
    }
    s->post(tiktokStateEvent("live").set("roomId", room.roomId).set("audience", task.audience));
}

// Closes the stored room. The cookie is passed in because an unlink clears the stored one right
// after asking for the end.
void endLiveWorker(const std::shared_ptr<TiktokState>& s, const std::string& cookie) {
    // The ping stops first, so no status=2 can follow the status=4 that ends the room.
    s->joinPing();
    std::string room, stream;
    {
        std::lock_guard lock(s->sessionMutex);
        // Swapping with empty strings takes the ids away, so a later end finds no room and sends
        // no second request for this one.
        room.swap(s->roomId);
        stream.swap(s->streamId);
    }
    if (!room.empty()) {
        s->endRoom(cookie, room, stream);
        logLine("tiktok: room %s ended", room.c_str());
    }
    // Cleared before the event, so a host that reacts to "ended" by asking for another end gets a
    // worker.
    s->endBusy = false;
    s->post(tiktokStateEvent("ended"));
}

void statusWorker(const std::shared_ptr<TiktokState>& s, const Json& request) {
    const std::string cookie = s->copyCookie();
    const TiktokResponse r =
        s->request(TiktokHost::Api, false, "/webcast/room/create_info/", "live_studio=1", cookie, "", false);
    Json data;
    std::string message;
    bool relink = false, needAuth = false;
    // Eligible and linked are separate answers. A failed request or an account that may not stream
    // gives eligible false but linked true; only a reply that calls for a relink gives linked
    // false.
    const bool eligible = checkTiktokReply(r, data, message, relink, needAuth);
    if (relink) s->clearSession();

    Json answer = Json::object();
    answer.set("ok", true);
    answer.set("linked", !relink);
    answer.set("eligible", eligible);
    std::string account = jsonText(data.get("owner").get("nickname"));
    if (account.empty()) account = jsonText(data.get("anchor").get("nickname"));
    if (!account.empty()) answer.set("account", account);
    std::string username = jsonText(data.get("owner").get("display_id"));
    if (username.empty()) username = jsonText(data.get("user").get("display_id"));
    if (!username.empty()) {
        // The name is looked for under owner, then under user. Only when both are empty and the
        // session still holds does a second request go to the site's account page.
        answer.set("username", username);
    } else if (!relink) {
        const TiktokResponse info =
            s->request(TiktokHost::Site, false, "/passport/web/account/info/", "aid=1459", cookie, "", false);
        const std::string name = accountInfoUsername(info.body);
        if (!name.empty()) answer.set("username", name);
    }
    // Reported only when the reply carries the field, so the UI can tell "no" from "not stated".
    if (data.has("have_super_fans_permission")) {
        const Json& v = data.get("have_super_fans_permission");
        answer.set("superFans", (v.isBool() && v.asBool(false)) || (v.isNumber() && v.asNumber(0) != 0));
    }
    if (!eligible) {
        answer.set("reason", message);
        answer.set("needAuth", needAuth);
    }
    s->reply(request, std::move(answer));
}

void gamesWorker(const std::shared_ptr<TiktokState>& s, const Json& request) {
    const TiktokResponse r =
        s->request(TiktokHost::Api, false, "/webcast/room/hashtag/list/", "", s->copyCookie(), "", false);
    Json data;
    std::string message;
    bool relink = false, needAuth = false;
    const bool accepted = checkTiktokReply(r, data, message, relink, needAuth);
    Json games = Json::array();
    if (accepted) collectHashtags(data, games);
    Json answer = Json::object().set("ok", true).set("games", games);
    // An empty list still answers ok, with a debug text beside it: the transport error if there
    // was one, else the HTTP status, the refusal or the note about a missing list, and up to 300
    // bytes of the body.
    if (games.items().empty()) {
        std::string debug = r.error;
        if (debug.empty()) {
            debug = "http " + std::to_string(r.status) + " \u00b7 " + (accepted ? std::string(kGamesNoList) : message) +
                    " \u00b7 " + headOf(r.body, 300);
        }
        answer.set("debug", debug);
    }
    s->reply(request, std::move(answer));
}

void peopleWorker(const std::shared_ptr<TiktokState>& s, const Json& request, const std::string& list,
                  int64_t cursor, const std::string& keyword) {
    const PeopleList kind = peopleListOf(list);
    // Followers are paged by a cursor that TikTok returns, the other lists by an offset counted
    // here. The UI sees one "cursor" field for both and sends it back unchanged.
    std::string extra = kind == PeopleList::Followers ? "cursor=" : "offset=";
    extra += std::to_string(cursor) + "&count=50&webcast_language=ar";
    if (kind == PeopleList::Search) extra += "&keyword=" + urlEncode(keyword);
    const char* path = kind == PeopleList::Search      ? "/webcast/anchor/user_search/"
                       : kind == PeopleList::Followers ? "/webcast/anchor/follower_list/"
                                                       : "/webcast/anchor/friend_list/";
    const TiktokResponse r = s->request(TiktokHost::Api, false, path, extra, s->copyCookie(), "", false);
    Json data;
    std::string message;
    bool relink = false, needAuth = false;
    if (!checkTiktokReply(r, data, message, relink, needAuth)) {
        s->reply(request, Json::object().set("ok", false).set("error", message).set("relink", relink));
        return;
    }
    size_t listed = 0;
    Json users = readPeople(data, kind, listed);
    const bool hasMore = data.get("has_more").asBool(false);
    double next = 0;
    // Followers continue at the cursor from the reply. The other lists advance by the listed
    // count, so offset 50 with 50 listed gives 100.
    if (kind == PeopleList::Followers) next = numberOf(data.get("cursor"), 0);
    else next = static_cast<double>(cursor) + static_cast<double>(listed);
    s->reply(request,
             Json::object().set("ok", true).set("users", users).set("hasMore", hasMore).set("cursor", next));
}

struct ModerationTask {
    Json request;
    std::string path;
    std::string body;
    // True for a form-encoded body, false for JSON; passed on inverted as the request's json flag.
    bool form = false;
};

void moderateWorker(const std::shared_ptr<TiktokState>& s, const ModerationTask& task) {
    const TiktokResponse r = s->request(TiktokHost::Webcast, true, task.path, "webcast_language=ar", s->copyCookie(),
                                        task.body, !task.form);
    Json data;
    std::string message;
    bool relink = false, needAuth = false;
    const bool accepted = checkTiktokReply(r, data, message, relink, needAuth);
    // A missing permission gets its own text in place of the reply's message. It reaches the UI
    // only if the action was refused.
    if (needAuth) message = kModNoPermission;
    Json answer = Json::object().set("ok", accepted).set("relink", relink);
    if (!accepted) answer.set("error", message);
    s->reply(task.request, std::move(answer));
}

}  // namespace

TiktokModule::TiktokModule(TiktokEndpoints endpoints, TiktokWindows* windows)
    : state_(std::make_shared<TiktokState>()), windows_(windows), requests_(makeRequestTable()) {
    state_->endpoints = std::move(endpoints);
}

// Ends everything that could still use the module, in an order that gives a running end-live its
// chance to close the room before requests are broken off.
TiktokModule::~TiktokModule() {
    if (windows_) {
        // Their handlers name this object.
        const auto open = linkWindows_;
        // Walks a copy, because closing a window may run its closed handler, which erases from
        // linkWindows_.
        for (const auto& [id, record] : open) windows_->close(id);
    }
    // shutdown(), with the requests in flight broken off once the end-live
    // worker had its time, so neither the ping nor a worker holds the end.
    state_->shutDown = true;
    state_->pingStop = true;
    // Must precede cancelAll(), which would otherwise break off the request that ends the room.
    state_->waitForEndWorker();
    state_->requests.cancelAll();
    // With requests cancelled, a ping caught in the middle of one need not wait for the server's
    // answer.
    state_->joinPing();
    workers_.joinAll(kWorkerJoinBound);
    // The gate closes last, so workers that finish within the bound can still deliver their
    // replies.
    state_->hooks.close();
}

RequestTable TiktokModule::makeRequestTable() {
    // The rows hold this object's address, so the table is good only for the module that made it.
    auto row = [this](const char* name, void (TiktokModule::*handler)(const Json&)) { return memberRow(name, this, handler); };
    return RequestTable({
        row("tiktok.status", &TiktokModule::status),
        row("tiktok.unlink", &TiktokModule::unlink),
        row("tiktok.goLive", &TiktokModule::goLive),
        row("tiktok.endLive", &TiktokModule::endLive),
        row("tiktok.games", &TiktokModule::games),
        row("tiktok.people", &TiktokModule::people),
        row("tiktok.moderate", &TiktokModule::moderate),
    });
}

// Work passed here captures the shared state and not `this`, so a worker that outlasts the
// destructor's join limit still has valid data. Keep that when adding a request.
void TiktokModule::spawn(const char* what, std::function<void()> work) {
    Result<> started = workers_.start(std::move(work));
    if (!started) logLine("tiktok: no thread for %s: %s", what, started.failure().reason.c_str());
}

// Workers read this function without a lock, so it has to be set before a go-live starts.
void TiktokModule::setSleep(std::function<void(int ms)> sleep) { state_->sleep = std::move(sleep); }

void TiktokModule::init(const HostHooks& hooks) {
    // The hooks go in first, so the module can already answer. The stored session is then loaded
    // without checking it with TikTok; a status request finds out whether it still holds.
    state_->hooks.set(hooks);
    std::string stored;
    if (hooks.credRead && hooks.credRead(kCredential, stored)) {
        std::lock_guard lock(state_->sessionMutex);
        state_->cookie = std::move(stored);
    }
}

std::string TiktokModule::cookie() const { return state_->copyCookie(); }

// Covers the workers and a pending end; the ping thread is not counted, so a quiet live room is
// not busy.
bool TiktokModule::busy() const { return workers_.running() > 0 || state_->endBusy.load(); }

void TiktokModule::shutdown() {
    // Raised before joinPing(). A go-live checks this flag under pingMutex, so it either placed
    // its ping already, and that one is joined, or sees the flag and starts none.
    state_->shutDown = true;
    state_->pingStop = true;
    state_->waitForEndWorker();
    state_->joinPing();
}

void TiktokModule::handle(const Json& request) { requests_.dispatch(request); }

// ---- The account link ----

namespace {

// The site's host name as the login page's return address names it.
std::string hostOfOrigin(const std::string& origin) {
    const size_t scheme = origin.find("://");
    // Text without "://" is returned whole; otherwise the three characters and what stands before
    // them are cut.
    return scheme == std::string::npos ? origin : origin.substr(scheme + 3);
}

// Makes a cookie header the session (an empty one ends it) and says so.
void saveTiktokSession(TiktokState& s, const std::string& header) {
    {
        std::lock_guard lock(s.sessionMutex);
        // The lock covers just this assignment, so the credential and post hooks below run without
        // it.
        s.cookie = header;
    }
    if (!header.empty()) s.credentialWrite(header);
    else s.credentialDelete();
    s.post(tiktokLinkedEvent(!header.empty()));
}

}  // namespace

// An empty name opens the login page and any other that viewer's profile page. Returns false when
// there is no window host or the window did not open.
bool TiktokModule::openLogin(const std::string& username) {
    if (!windows_) return false;
    const TiktokEndpoints& e = state_->endpoints;
    TiktokWindowRequest request;
    const bool login = username.empty();
    if (login) {
        request.title = "ربط حساب TikTok";
        request.width = 480;
        request.height = 660;
        request.url = e.site + "/login/qrcode?redirect_url=https%3A%2F%2F" + hostOfOrigin(e.siteOrigin) + "%2Flive";
        // The login page is also polled every 1.5 seconds, so a session cookie that appears
        // without a navigation is still found.
        request.pollMs = 1500;
    } else {
        request.title = "صفحة المشاهد في TikTok";
        request.width = 1000;
        request.height = 660;
        request.url = e.site + "/@" + username;
    }
    TiktokWindows::Handlers handlers;
    // The handlers capture `this`, and a window may report after the module is gone. The weak
    // pointer is checked before `this` is touched.
    std::weak_ptr<int> alive = alive_;
    handlers.navigated = [this, alive](int id) {
        if (alive.lock()) onNavigatedOrTimer(id);
    };
    handlers.timer = handlers.navigated;
    handlers.closed = [this, alive](int id) {
        if (alive.lock()) linkWindows_.erase(id);
    };
    const int id = windows_->open(request, std::move(handlers));
    if (id <= 0) return false;
    // A profile window starts out as captured, so its navigations do not read cookies and cannot
    // replace the linked session.
    linkWindows_[id] = LinkWindow{!login};
    return true;
}

void TiktokModule::onNavigatedOrTimer(int window) {
    auto it = linkWindows_.find(window);
    // The record may be missing if the window closed already, or be marked captured once the
    // session was taken.
    if (it == linkWindows_.end() || it->second.captured) return;
    std::weak_ptr<int> alive = alive_;
    windows_->cookies(window, state_->endpoints.site + "/", [this, alive, window](bool ok, TiktokCookieList cookies) {
        if (alive.lock()) onCookies(window, ok, cookies);
    });
}

void TiktokModule::onCookies(int window, bool ok, const std::vector<std::pair<std::string, std::string>>& cookies) {
    // Looked up again because the cookies arrive later: the window may have closed meanwhile, or
    // an earlier query may already have delivered the session.
    auto it = linkWindows_.find(window);
    if (!ok || it == linkWindows_.end() || it->second.captured) return;
    std::string sessionId;
    const std::string header = cookieHeaderOf(cookies, sessionId);
    if (sessionId.empty()) return;  // not logged in yet: keep polling
    // Marked before the window is closed, so a further answer is ignored. The close may erase this
    // record, so `it` must not be used after it.
    it->second.captured = true;
    logLine("tiktok: account linked");
    saveTiktokSession(*state_, header);
    windows_->close(window);
}

void TiktokModule::status(const Json& request) {
    // Without a session the answer is known at once, so no thread or request is spent on it.
    if (state_->copyCookie().empty()) {
        state_->reply(request, Json::object().set("ok", true).set("linked", false));
        return;
    }
    spawn("tiktok.status", [s = state_, request] { statusWorker(s, request); });
}

void TiktokModule::unlink(const Json& request) {
    // The end comes before the cookie is cleared, because endLive copies it for the request that
    // closes the room. The empty request has no "rid", so this inner end sends no reply of its
    // own.
    if (state_->live.load()) endLive(Json());
    {
        std::lock_guard lock(state_->sessionMutex);
        state_->cookie.clear();
    }
    state_->credentialDelete();
    logLine("tiktok: account unlinked");
    state_->post(tiktokLinkedEvent(false));
    if (request.has("rid")) state_->reply(request, Json::object().set("ok", true));
}

// ---- The room ----

void TiktokModule::goLive(const Json& request) {
    auto refuse = [&](const char* text) { state_->reply(request, Json::object().set("ok", false).set("error", text)); };
    // Refusals are answered here, before a worker starts. The later ok means only that the go-live
    // was accepted; how it went comes as "tiktok.state" events.
    if (state_->copyCookie().empty()) return refuse(kLinkFirst);
    if (state_->live.load()) return refuse(kAlreadyLive);
    GoLiveTask task;
    const Json& audience = request.get("audience");
    // A missing audience, or one that is neither text nor number, becomes "everyone". Text that
    // names no known audience is refused instead, so a misspelt "friends" does not open the room
    // to all.
    task.audience = audience.isString() || audience.isNumber() ? jsonText(audience) : std::string("everyone");
    if (task.audience != "everyone" && task.audience != "friends" && task.audience != "people" &&
        task.audience != "superfans")
        return refuse(kUnknownAudience);
    task.people = Json::array();
    // Entries that are not valid ids are dropped silently; a list with none left is refused below
    // if the audience is "people".
    for (const Json& element : request.get("people").items())
        if (isTiktokId(jsonText(element))) task.people.push(element);
    if (task.audience == "people" && task.people.items().empty()) return refuse(kPickSomeone);
    task.title = jsonText(request.get("title"));
    const Json& topic = request.get("topicId");
    // topicId wins whenever it is text or a number, even when empty; only otherwise is gameId
    // used.
    task.topic = topic.isString() || topic.isNumber() ? jsonText(topic) : jsonText(request.get("gameId"));
    task.opts = Json::object()
                    .set("encoder", request.get("encoder"))
                    .set("kbps", request.get("kbps"))
                    .set("vertical", request.get("vertical"))
                    .set("extra", request.get("extra"));
    // Sent before the worker exists, so the reply is posted ahead of the "creating" event.
    state_->reply(request, Json::object().set("ok", true));
    // Also makes any go-live that is still creating its room stale, so of two quick requests only
    // the later can become live.
    task.generation = ++state_->generation;
    spawn("tiktok.goLive", [s = state_, task = std::move(task)] { goLiveWorker(s, task); });
}

// Stops the stream on the calling thread and leaves the slower work, joining the ping and telling
// TikTok, to a worker. It runs even with no room live, which is how a go-live still in preparation
// is called off.
void TiktokModule::endLive(const Json& request) {
    const bool answer = request.has("rid");
    // Raised before the lock: a go-live inside its stream start (which holds
    // the lock) sees the end once it leaves and does not report "live".
    ++state_->generation;
    {
        std::lock_guard live(state_->liveMutex);
        state_->live = false;
        state_->pingStop = true;
        state_->hooks.use([](const HostHooks& h) {
            if (h.streamStop) h.streamStop();
        });
    }
    const std::string cookie = state_->copyCookie();
    // exchange tests and claims in one step, so two ends in quick succession start one worker.
    if (!state_->endBusy.exchange(true))
        spawn("tiktok.endLive", [s = state_, cookie] { endLiveWorker(s, cookie); });
    if (answer) state_->reply(request, Json::object().set("ok", true));
}

// ---- Queries and moderation ----

void TiktokModule::games(const Json& request) {
    spawn("tiktok.games", [s = state_, request] { gamesWorker(s, request); });
}

void TiktokModule::people(const Json& request) {
    const std::string list = jsonText(request.get("list"));
    const std::string keyword = jsonText(request.get("keyword"));
    // The fraction is cut before the conversion: a cursor sent as "12.9" becomes 12, and a missing
    // one 0.
    const int64_t cursor = saturateToInt64(std::trunc(numberOf(request.get("cursor"), 0)), 0);
    if (state_->copyCookie().empty()) {
        state_->reply(request, Json::object().set("ok", false).set("error", kLinkFirst));
        return;
    }
    spawn("tiktok.people", [s = state_, request, list, cursor, keyword] { peopleWorker(s, request, list, cursor, keyword); });
}

void TiktokModule::moderate(const Json& request) {
    auto refuse = [&](const char* text, bool relink) {
        state_->reply(request, Json::object().set("ok", false).set("error", text).set("relink", relink));
    };
    const std::string action = jsonText(request.get("action"));
    const std::string userId = jsonText(request.get("userId"));
    const std::string secUid = jsonText(request.get("secUid"));
    std::string roomId = jsonText(request.get("roomId"));
    std::string cookie;
    {
        // Room and cookie are read under one lock, so the pair belongs together even if a worker
        // changes either at this moment.
        std::lock_guard lock(state_->sessionMutex);
        // The running room wins over what the page remembers.
        if (state_->live.load() && !state_->roomId.empty()) roomId = state_->roomId;
        cookie = state_->cookie;
    }
    if (cookie.empty()) return refuse(kModLinkFirst, true);
    // Both ids must pass before any body is built, because the form bodies below insert them
    // without URL encoding.
    if (!isTiktokId(userId)) return refuse(kModNoViewer, false);
    if (!isTiktokId(roomId)) return refuse(kModNoRoom, false);
    if (action != "admin" && action != "unadmin" && action != "mute" && action != "unmute" && action != "block" &&
        action != "unblock")
        return refuse(kModUnknownAction, false);
    int duration = saturateToInt(std::trunc(numberOf(request.get("seconds"), 0)), 0);
    // Only these four lengths are kept: 30.7 is cut to 30 and accepted, while 45 becomes 0.
    if (duration != 5 && duration != 30 && duration != 60 && duration != 300) duration = 0;

    ModerationTask task;
    task.request = request;
    if (action == "admin" || action == "unadmin") {
        // The admin request names the streamer's own id, which is taken from the session cookie. A
        // cookie without it cannot be used here, so the user is asked to link again.
        const std::string own = sessionUidOf(cookie);
        if (own.empty()) return refuse(kModRelink, true);
        task.path = "/webcast/user/admin/update/";
        task.body = "current_room_id=" + roomId + "&update_type=" + (action == "admin" ? "3" : "2") +
                    "&anchor_id=" + own + "&to_user_id=" + userId;
        task.form = true;
    } else if (action == "unblock") {
        task.path = "/webcast/room/unkick/user/";
        task.body = "kick_uid=" + userId + "&room_id=" + roomId;
        task.form = true;
    } else if (action == "mute") {
        task.path = "/webcast/room/silence/";
        // 30 seconds gives silence_type 1 with duration 30; a length that was reset to 0 gives
        // silence_type 0 with duration 0.
        task.body = Json::object()
                        .set("room_id", roomId)
                        .set("user_id", userId)
                        .set("sec_user_id", secUid)
                        .set("silence_type", duration != 0 ? 1 : 0)
                        .set("duration", duration)
                        .dump();
    } else if (action == "unmute") {
        task.path = "/webcast/room/unsilence/";
        task.body = Json::object().set("room_id", roomId).set("user_id", userId).set("sec_user_id", secUid).dump();
    } else {
        // Only "block" gets here, since the list of known actions was checked above. A new action
        // needs its own branch, or it would kick the viewer.
        task.path = "/webcast/room/kick/user/";
        task.body = Json::object().set("room_id", roomId).set("kick_uid", userId).set("sec_kick_uid", secUid).dump();
    }
    spawn("tiktok.moderate", [s = state_, task = std::move(task)] { moderateWorker(s, task); });
}
