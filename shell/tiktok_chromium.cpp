#include "shell/tiktok_chromium.h"

#include "libs/common/log.h"
#include "libs/net/devtools_client.h"

namespace {

// Runs `task` on the loop's thread unless the windows object is gone by
// then. Safe from the I/O thread: it touches neither the object nor its
// members, only the loop (which outlives the shell's objects).
void postIfAlive(TaskLoop* loop, const std::weak_ptr<int>& alive, std::function<void()> task) {
    loop->post([alive, task = std::move(task)] {
        if (alive.lock()) task();
    });
}

}  // namespace

ChromiumTiktokWindows::ChromiumTiktokWindows(TaskLoop& loop, std::function<DevToolsClient*()> browser)
    : loop_(loop), browser_(std::move(browser)) {}

ChromiumTiktokWindows::~ChromiumTiktokWindows() {
    DevToolsClient* client = browser_ ? browser_() : nullptr;
    for (auto& [id, w] : windows_) {
        stopTimer(w);
        if (client && !w.session.empty()) client->unrouteSession(w.session);
    }
}

void ChromiumTiktokWindows::post(std::function<void()> task) { postIfAlive(&loop_, alive_, std::move(task)); }

int ChromiumTiktokWindows::open(const TiktokWindowRequest& request, Handlers handlers) {
    DevToolsClient* client = browser_ ? browser_() : nullptr;
    if (!client || client->closed()) return 0;
    const int id = ++last_;
    windows_[id] = Window{request, std::move(handlers), {}, {}, 0};
    Json params = Json::object().set("url", "about:blank").set("newWindow", true);
    if (request.width > 0 && request.height > 0) params.set("width", request.width).set("height", request.height);
    TaskLoop* loop = &loop_;
    std::weak_ptr<int> alive = alive_;
    client->send("Target.createTarget", params, {}, [this, id, loop, alive](DevToolsReply& r) {
        const std::string target = r.ok() ? r.result.get("targetId").asString() : std::string();
        if (target.empty()) logLine("tiktok: window not created: %s", r.error.c_str());
        postIfAlive(loop, alive, [this, id, target] { onCreated(id, target); });
    });
    return id;
}

void ChromiumTiktokWindows::onCreated(int id, const std::string& targetId) {
    DevToolsClient* client = browser_ ? browser_() : nullptr;
    auto it = windows_.find(id);
    if (targetId.empty() || !client) return gone(id);
    if (it == windows_.end()) {
        // Closed while it was being made.
        client->send("Target.closeTarget", Json::object().set("targetId", targetId));
        return;
    }
    it->second.targetId = targetId;
    TaskLoop* loop = &loop_;
    std::weak_ptr<int> alive = alive_;
    client->send("Target.attachToTarget", Json::object().set("targetId", targetId).set("flatten", true), {},
                 [this, id, client, loop, alive](DevToolsReply& r) {
                     const std::string session = r.ok() ? r.result.get("sessionId").asString() : std::string();
                     // Routed here, on the I/O thread, so no event of the page is missed.
                     if (!session.empty()) {
                         client->routeSession(session, [this, id, loop, alive](DevToolsEvent& ev) {
                             postIfAlive(loop, alive, [this, id, e = ev] { onPageEvent(id, e); });
                         });
                     }
                     postIfAlive(loop, alive, [this, id, session] { onAttached(id, session); });
                 });
}

void ChromiumTiktokWindows::onAttached(int id, const std::string& session) {
    DevToolsClient* client = browser_ ? browser_() : nullptr;
    auto it = windows_.find(id);
    if (session.empty() || !client || it == windows_.end()) return gone(id);
    Window& w = it->second;
    w.session = session;
    client->send("Inspector.enable", Json::object(), session);
    client->send("Page.enable", Json::object(), session);
    client->send("Page.navigate", Json::object().set("url", w.request.url), session);
    if (w.request.pollMs > 0) {
        w.timer = loop_.every(TaskLoop::Millis(w.request.pollMs), [this, id] {
            auto found = windows_.find(id);
            if (found != windows_.end() && found->second.handlers.timer) found->second.handlers.timer(id);
        });
    }
}

void ChromiumTiktokWindows::onPageEvent(int id, const DevToolsEvent& ev) {
    auto it = windows_.find(id);
    if (it == windows_.end()) return;
    if (ev.method == "Page.loadEventFired") {
        if (it->second.handlers.navigated) it->second.handlers.navigated(id);
    } else if (ev.method == "Inspector.detached") {
        gone(id);
    }
}

void ChromiumTiktokWindows::cookies(int window, const std::string& url,
                                    std::function<void(bool, TiktokCookieList)> done) {
    DevToolsClient* client = browser_ ? browser_() : nullptr;
    auto it = windows_.find(window);
    if (!client || it == windows_.end() || it->second.session.empty()) {
        post([done] { done(false, {}); });
        return;
    }
    TaskLoop* loop = &loop_;
    std::weak_ptr<int> alive = alive_;
    client->send("Network.getCookies", Json::object().set("urls", Json::array().push(url)), it->second.session,
                 [loop, alive, done](DevToolsReply& r) {
                     TiktokCookieList list;
                     const bool ok = r.ok() && r.result.get("cookies").isArray();
                     if (ok) {
                         for (const Json& c : r.result.get("cookies").items())
                             list.emplace_back(c.get("name").asString(), c.get("value").asString());
                     }
                     postIfAlive(loop, alive, [done, ok, list = std::move(list)]() mutable { done(ok, std::move(list)); });
                 });
}

void ChromiumTiktokWindows::close(int window) {
    DevToolsClient* client = browser_ ? browser_() : nullptr;
    auto it = windows_.find(window);
    if (it == windows_.end()) return;
    if (client && !it->second.targetId.empty())
        client->send("Target.closeTarget", Json::object().set("targetId", it->second.targetId));
    post([this, window] { gone(window); });
}

void ChromiumTiktokWindows::stopTimer(Window& w) {
    if (!w.timer) return;
    loop_.cancel(w.timer);
    w.timer = 0;
}

void ChromiumTiktokWindows::gone(int id) {
    auto it = windows_.find(id);
    if (it == windows_.end()) return;
    Window w = std::move(it->second);
    windows_.erase(it);
    stopTimer(w);
    DevToolsClient* client = browser_ ? browser_() : nullptr;
    if (client && !w.session.empty()) client->unrouteSession(w.session);
    if (w.handlers.closed) w.handlers.closed(id);
}
