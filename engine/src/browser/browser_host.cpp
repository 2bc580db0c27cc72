/*
 * Shows web pages as scene sources through headless Chromium processes, one per profile, driven
 * over the DevTools protocol. A handle writes the wanted settings into the shared view under its
 * mutex and posts a task; on the host's loop, apply compares them with what the page last got and
 * sends the difference, opening the page first when it has no session. Load results, page messages
 * and paused media requests come back as events, which the DevTools thread hands to the loop.
 * Screencast frames skip the loop: they are decoded on the DevTools thread into the view's
 * capture, where the scene takes them.
 */
#include "browser/browser_host.h"

#include "browser/page_picture.h"
#include "browser/page_scripts.h"
#include "browser/page_text.h"
#include "libs/common/clock.h"
#include "libs/common/json.h"
#include "libs/common/log.h"
#include "libs/common/paths.h"
#include "libs/common/process.h"
#include "libs/mediacache/media_cache.h"
#include "libs/net/address_policy.h"
#include "libs/common/base64.h"
#include "libs/net/devtools_client.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <unistd.h>

// One profile's browser process.
struct BrowserHost::Env {
    std::string profile;
    std::unique_ptr<DevToolsClient> client;
    std::string sinkModule;  // the null sink's module index, to unload it
    bool closing = false;    // we end it: its end is no crash
};

namespace {

// A host task as the loop runs it: one that throws is logged, and the
// thread goes on with the next.
TaskLoop::Task guarded(std::function<void()> task) {
    return [task = std::move(task)] {
        try {
            if (task) task();
        } catch (const std::exception& e) {
            logLine("browser: host task failed (%s)", e.what());
        }
    };
}

// Makes the profile's null sink (a no-op when it exists); its module index.
std::string loadSink(const std::string& sink) {
    RunResult list = runProcess({"pactl", "list", "short", "sinks"}, 3000, true);
    // The short list separates its columns with tabs, so the name is matched with a tab on both
    // sides and a sink whose name merely starts the same does not count. The empty result for an
    // existing sink also means that its environment will not unload a module it did not load.
    if (list.started && list.exitCode == 0 && list.output.find("\t" + sink + "\t") != std::string::npos)
        return std::string();
    RunResult r = runProcess({"pactl", "load-module", "module-null-sink", "sink_name=" + sink,
                              "sink_properties=device.description=" + sink},
                             3000, true);
    if (!r.started || r.exitCode != 0) {
        logLine("browser: no sound sink %s (%s)", sink.c_str(), r.started ? "pactl failed" : "no pactl");
        return std::string();
    }
    // pactl prints the new module's index and a line end; the index is what unload-module takes
    // later.
    std::string index = r.output;
    while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
    return index;
}

}  // namespace

// The scene's handle of one page. Render thread.
class BrowserSourceHandle final : public PageHandle {
public:
    BrowserSourceHandle(BrowserHost& host, std::shared_ptr<BrowserView> view) : host_(host), view_(std::move(view)) {}
    ~BrowserSourceHandle() override {
        {
            // A released view stays in the host's map with its page open: apply mutes it, and it
            // waits there until open hands it out again or keep drops it.
            std::lock_guard<std::mutex> lock(view_->mutex);
            view_->released = true;
        }
        // The task holds the view and the host, not this handle, which is gone by the time the
        // task runs.
        auto view = view_;
        BrowserHost* host = &host_;
        host_.post([host, view] { host->apply(view); });
    }

    void configure(const Json& config) override {
        const std::string audio = config.get("audio").asString("shared");
        // With "own" the source id becomes the profile name, which gives the page its own browser
        // process and sound sink. Other values share one process; "off" is among them and differs
        // in that the page is not audible.
        const std::string profile = audio == "own" ? view_->id : "shared";
        bool changed = false;
        {
            std::lock_guard<std::mutex> lock(view_->mutex);
            // The first configure finds an empty profile and is no change: no page has been opened
            // under another name yet.
            changed = !view_->profile.empty() && view_->profile != profile;
            view_->profile = profile;
            view_->url = config.get("url").asString("");
            view_->css = config.get("css").asString("");
            // Missing sizes become 1920 x 1080, and both sides are held to 16..3840: a width of 8
            // becomes 16, one of 5000 becomes 3840. The lower bound also keeps a real size apart
            // from the 0 that setupPage uses for "not applied".
            view_->width = static_cast<int>(std::clamp(config.get("width").asFinite(1920), 16.0, 3840.0));
            view_->height = static_cast<int>(std::clamp(config.get("height").asFinite(1080), 16.0, 3840.0));
            view_->audible = audio == "off" ? false : !config.get("muted").asBool(false);
        }
        auto view = view_;
        BrowserHost* host = &host_;
        host_.post([host, view, changed] {
            if (changed) {
                host->close(view);
                // close marks the view closed, and both apply and create turn such a view away.
                // The mark is lifted before the pruning, so that the new profile counts as used,
                // and before apply, which then opens the page anew.
                view->closed = false;
                host->pruneEnvironments();
            }
            host->apply(view);
        });
    }
    void reload() override {
        auto view = view_;
        BrowserHost* host = &host_;
        host_.post([host, view] { host->reloadPage(view); });
    }
    void setScale(float scale) override {
        {
            std::lock_guard<std::mutex> lock(view_->mutex);
            // An unchanged value posts nothing, so repeating the call for each drawn frame costs
            // the loop no work.
            if (view_->scale == scale) return;
            view_->scale = scale;
        }
        post();
    }
    void setShown(bool shown) override {
        {
            std::lock_guard<std::mutex> lock(view_->mutex);
            if (view_->shown == shown) return;
            view_->shown = shown;
        }
        post();
    }
    void size(int& width, int& height) override {
        std::lock_guard<std::mutex> lock(view_->mutex);
        width = view_->width;
        height = view_->height;
    }
    std::string status(std::string& message) override {
        std::lock_guard<std::mutex> lock(view_->mutex);
        message = view_->message;
        return view_->state;
    }
    bool takePicture(int64_t dueTicks, PagePicture& out) override {
        std::shared_ptr<PageCapture> capture;
        {
            // The lock covers the copy of the pointer alone. startCapture may put a new capture in
            // place while this one is being read; the copy keeps the old one alive until take
            // returns.
            std::lock_guard<std::mutex> lock(view_->captureMutex);
            capture = view_->capture;
        }
        if (!capture) return false;
        return capture->take(ticksToMs(dueTicks), host_.canvasFps(), out);
    }
    bool takeFrameCounters(uint32_t& arrived, uint32_t& drawn) override {
        std::lock_guard<std::mutex> lock(view_->captureMutex);
        if (!view_->capture) return false;
        view_->capture->takeCounters(arrived, drawn);
        return true;
    }

private:
    void post() {
        auto view = view_;
        BrowserHost* host = &host_;
        host_.post([host, view] { host->apply(view); });
    }
    BrowserHost& host_;
    std::shared_ptr<BrowserView> view_;
};

BrowserHost::BrowserHost(Options options) : options_(std::move(options)) {
    dataRoot_ = options_.dataRoot.empty() ? localDir() + "/BrowserSources" : options_.dataRoot;
}

BrowserHost::~BrowserHost() { shutDown(); }

std::unique_ptr<PageHandle> BrowserHost::open(const std::string& sourceId) {
    std::shared_ptr<BrowserView> view;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A view outlives its handles: opening the same source id again finds the page still
        // loaded and only takes back the released mark. An apply still queued by the former handle
        // does no harm, because it reads the mark when it runs.
        auto& slot = views_[sourceId];
        if (!slot) slot = std::make_shared<BrowserView>(sourceId);
        view = slot;
        // The host's mutex comes first and the view's second, as wherever this file holds both.
        // Taking them the other way round somewhere could deadlock.
        std::lock_guard<std::mutex> viewLock(view->mutex);
        view->released = false;
    }
    return std::make_unique<BrowserSourceHandle>(*this, std::move(view));
}

bool BrowserHost::post(std::function<void()> task) {
    // The first task starts the loop, so a program that shows no page has no host thread. False
    // means the task was not taken.
    if (!loop_.start()) return false;
    return loop_.post(guarded(std::move(task)));
}

void BrowserHost::postAfter(int ms, std::function<void()> task) {
    // Does not start the loop: the callers are steps of a page load, which already run on it.
    loop_.postAfter(TaskLoop::Millis(ms), guarded(std::move(task)));
}

void BrowserHost::shutDown() {
    // The last task closes every page and browser (a host that never
    // started has none: the task is dropped with the loop).
    loop_.post(guarded([this] {
        std::vector<std::shared_ptr<BrowserView>> all;
        {
            std::lock_guard<std::mutex> l(mutex_);
            for (auto& [id, v] : views_) all.push_back(v);
        }
        for (auto& v : all) close(v);
        // Their paused requests end with their pages; the cache drops
        // its side when it stops.
        parkedRequests_.clear();
        // Marked in a pass of its own before the first client is closed, so that no end of a
        // process in the next loop is taken for a crash and answered with a restart. The sinks go
        // last, when the browsers that played into them have been closed.
        for (auto& [profile, env] : envs_) env->closing = true;
        for (auto& [profile, env] : envs_) env->client->close(2000);
        for (auto& [profile, env] : envs_)
            if (!env->sinkModule.empty()) runProcess({"pactl", "unload-module", env->sinkModule}, 3000, false);
        envs_.clear();
    }));
    // Queued tasks hold a bare pointer to this host, so the loop must have ended before the
    // members go away.
    loop_.quitAndJoin(TaskLoop::Millis::max());
    std::lock_guard<std::mutex> lock(mutex_);
    views_.clear();
}

void BrowserHost::setState(BrowserView& view, const char* state, std::string message) {
    std::lock_guard<std::mutex> lock(view.mutex);
    view.state = state;
    view.message = std::move(message);
}

// Loop thread. Gives the profile's running browser or launches one; null with the user's text in
// error when the folder or the process fails. The pointer stays good until the entry leaves envs_,
// through pruning, a restart, a relaunch here or the shutdown.
BrowserHost::Env* BrowserHost::withEnv(const std::string& profile, std::string* error) {
    auto it = envs_.find(profile);
    if (it != envs_.end() && it->second->client && !it->second->client->closed()) return it->second.get();
    // The process has ended but its entry is still there; it makes room for a new one.
    if (it != envs_.end()) envs_.erase(it);

    auto env = std::make_unique<Env>();
    env->profile = profile;
    const std::string folder = dataRoot_ + "/" + profileFolderName(profile);
    if (!makeDirs(folder, 0700)) {
        *error = browserStartFailedText("لا يمكن إنشاء مجلد " + folder);
        logLine("browser: environment %s failed (no folder %s)", profile.c_str(), folder.c_str());
        return nullptr;
    }
    const std::string sink = browserSinkName(profile);
    env->sinkModule = loadSink(sink);

    std::string program = options_.program;
    if (program.empty())
        program = fileExists("/usr/lib/chromium/chromium-headless-shell") ? "/usr/lib/chromium/chromium-headless-shell"
                                                                           : "chromium-headless-shell";
    // The three background switches keep Chromium from slowing timers and drawing in pages it
    // takes for hidden, which an off-screen page would be. The autoplay switch lets media start
    // without a click, since nobody clicks here. The profile folder is given per process, as two
    // Chromium processes cannot share one.
    std::vector<std::string> argv{program,
                                  "--user-data-dir=" + folder,
                                  "--no-first-run",
                                  "--no-default-browser-check",
                                  "--disable-background-timer-throttling",
                                  "--disable-renderer-backgrounding",
                                  "--disable-backgrounding-occluded-windows",
                                  "--autoplay-policy=no-user-gesture-required",
                                  "--hide-scrollbars",
                                  "--deny-permission-prompts"};
    // The sandbox needs user namespaces that root does not get.
    if (geteuid() == 0) argv.push_back("--no-sandbox");
    SpawnOptions spawn;
    // PulseAudio clients play to the sink this variable names, so the profile's sound arrives in
    // its own null sink and not on the speakers.
    spawn.env.push_back("PULSE_SINK=" + sink);
    DevToolsClient::Options o;
    o.logName = "browser[" + profile + "]";
    Env* raw = env.get();
    o.onClosed = [this, raw, profile] {
        post([this, raw, profile] {
            // The notice may come late, when the entry has been removed or replaced. raw is
            // therefore compared with the map's entry first, and its closing flag is read only
            // once the map shows that the object still exists.
            auto found = envs_.find(profile);
            if (found == envs_.end() || found->second.get() != raw || raw->closing) return;
            restartBrowser(profile, raw);
        });
    };
    std::string why;
    env->client = DevToolsClient::launch(argv, spawn, std::move(o), &why);
    if (!env->client) {
        *error = browserStartFailedText(why);
        logLine("browser: environment %s failed %s", profile.c_str(), why.c_str());
        // The new environment is dropped here, and with it the only note of the module index, so
        // the sink is unloaded at once.
        if (!env->sinkModule.empty()) runProcess({"pactl", "unload-module", env->sinkModule}, 3000, false);
        return nullptr;
    }
    logLine("browser: %s started (pid %u, sink %s)", profile.c_str(), static_cast<uint32_t>(env->client->pid()),
            sink.c_str());
    Env* result = env.get();
    envs_[profile] = std::move(env);
    return result;
}

// Ends the browsers whose profile no open page uses. The shared one is kept even without pages,
// which spares the next page a browser start.
void BrowserHost::pruneEnvironments() {
    std::vector<std::string> used;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, v] : views_) {
            // closed belongs to the loop thread and needs no lock; the profile is also written by
            // configure on the render thread and does.
            if (v->closed) continue;
            std::lock_guard<std::mutex> viewLock(v->mutex);
            used.push_back(v->profile);
        }
    }
    for (auto it = envs_.begin(); it != envs_.end();) {
        const std::string& profile = it->first;
        if (profile == "shared" || std::find(used.begin(), used.end(), profile) != used.end()) {
            ++it;
            continue;
        }
        // Set before the close, so that the client's end notice does not start the browser again.
        it->second->closing = true;
        it->second->client->close(2000);
        if (!it->second->sinkModule.empty()) runProcess({"pactl", "unload-module", it->second->sinkModule}, 3000, false);
        it = envs_.erase(it);
    }
}

// Loop thread. Sends a command to the view's page and runs done on the loop with the outcome.
// Without a browser or a session the command is dropped and done is not called, so a caller must
// not count on an answer unless the page is open.
void BrowserHost::send(const std::shared_ptr<BrowserView>& view, const char* method, Json params,
                       std::function<void(bool, const Json&, const std::string&)> done, int timeoutMs) {
    std::string profile;
    {
        std::lock_guard<std::mutex> lock(view->mutex);
        profile = view->profile;
    }
    auto it = envs_.find(profile);
    if (it == envs_.end() || view->sessionId.empty()) return;
    DevToolsClient::ReplyHandler handler;
    if (done)
        handler = [this, done](DevToolsReply& r) {
            // The reply handler gets the reply by reference, so what done needs is taken out here
            // before the hop to the loop. The result goes into a shared pointer, which lets the
            // task be copied without copying the Json.
            auto ok = r.ok();
            auto result = std::make_shared<Json>(std::move(r.result));
            auto error = r.error;
            post([done, ok, result, error] { done(ok, *result, error); });
        };
    it->second->client->send(method, std::move(params), view->sessionId, std::move(handler), timeoutMs);
}

// Sends a script command and counts it until its answer, since apply holds back navigation while
// the count is above zero. A refusal and a time-out count as answers too, otherwise one lost reply
// would hold the page for good.
void BrowserHost::sendScript(const std::shared_ptr<BrowserView>& view, const char* method, Json params,
                             std::function<void(const Json&)> onAnswer) {
    ++view->scriptsInFlight;
    const std::string session = view->sessionId;
    auto v = view;
    // A page that hangs may never answer: after 5 s it navigates without waiting.
    send(view, method, std::move(params),
         [this, v, session, onAnswer](bool ok, const Json& r, const std::string&) {
             if (v->sessionId != session) return;  // answered for a page this view no longer shows
             // Runs before the count falls, so a script's identifier is stored by the time the
             // held apply goes on.
             if (ok && onAnswer) onAnswer(r);
             // With two scripts out and a navigation held, the first answer takes the count from 2
             // to 1 and stops here; the second takes it to 0 and calls apply again, which then
             // navigates.
             if (--v->scriptsInFlight > 0 || !v->navigationHeld) return;
             v->navigationHeld = false;
             apply(v);
         },
         5000);
}

// Opens the page in three steps: make a blank target, attach to it, then store its ids on the loop
// and set the page up. creating stays true throughout, so that an apply arriving in between does
// not open a second target.
void BrowserHost::create(const std::shared_ptr<BrowserView>& view) {
    if (view->closed || view->creating || !view->targetId.empty()) return;
    view->creating = true;
    std::string profile;
    int width, height;
    {
        std::lock_guard<std::mutex> lock(view->mutex);
        profile = view->profile.empty() ? "shared" : view->profile;
        // Written back because send and close find the browser by the view's profile; an empty
        // name would match no entry.
        view->profile = profile;
        width = view->width;
        height = view->height;
    }
    std::string error;
    Env* env = withEnv(profile, &error);
    if (!env) {
        view->creating = false;
        setState(*view, "error", error);
        return;
    }
    Json params = Json::object();
    // Starts blank: the scripts and the transparent background must be in place before the real
    // address loads, and apply navigates once they are.
    params.set("url", "about:blank");
    params.set("width", width);
    params.set("height", height);
    DevToolsClient* client = env->client.get();
    // An empty session addresses the browser itself, as the page has no session yet. This handler
    // and the one inside it run on the DevTools thread, so they change the view through posted
    // tasks.
    client->send("Target.createTarget", std::move(params), {}, [this, view, client, env](DevToolsReply& r) {
        if (!r.ok()) {
            std::string why = r.error;
            post([this, view, why] {
                view->creating = false;
                setState(*view, "error", pageOpenFailedText(why));
            });
            return;
        }
        std::string targetId = r.result["targetId"].asString();
        Json attach = Json::object();
        attach.set("targetId", targetId);
        // Flat mode carries the page's messages over the same connection, told apart by a session
        // id, which is what routeSession and the session argument of send rely on.
        attach.set("flatten", true);
        client->send("Target.attachToTarget", std::move(attach), {}, [this, view, client, env, targetId](DevToolsReply& a) {
            std::string session = a.ok() ? a.result["sessionId"].asString() : std::string();
            if (!session.empty()) {
                // Routed here, on the DevTools thread, before any event of
                // the session is read.
                client->routeSession(session, [this, view, client](DevToolsEvent& e) {
                    if (e.method == "Page.screencastFrame") {
                        // Taken before the decoding, so that the time spent on the PNG does not
                        // shift the frame's arrival.
                        const double arrival = ticksToMs(monotonicTicks());
                        auto png = base64Decode(e.params["data"].str());
                        Json ack = Json::object();
                        // This is the screencast's own number from the event; the page's DevTools
                        // session goes along separately as the last argument of the send.
                        ack.set("sessionId", e.params["sessionId"].asInt(0));
                        PagePicture picture;
                        bool ok = png && decodePagePng(*png, picture);
                        // Acknowledged once decoded: the browser sends the
                        // next frame only then.
                        client->send("Page.screencastFrameAck", std::move(ack), e.sessionId);
                        if (!ok) return;
                        std::shared_ptr<PageCapture> capture;
                        {
                            // Fetched anew for each frame: close may have dropped the capture and
                            // a size change may have replaced it.
                            std::lock_guard<std::mutex> lock(view->captureMutex);
                            capture = view->capture;
                        }
                        if (capture) capture->onPicture(std::move(picture), arrival);
                        return;
                    }
                    // Other events touch state of the loop thread, so they are moved to the heap
                    // and handled there.
                    auto method = std::make_shared<std::string>(std::move(e.method));
                    auto params = std::make_shared<Json>(std::move(e.params));
                    post([this, view, method, params] { onPageEvent(view, *method, *params); });
                });
            }
            std::string why = a.error;
            post([this, view, env, targetId, session, why] {
                view->creating = false;
                if (session.empty()) {
                    setState(*view, "error", pageOpenFailedText(why));
                    return;
                }
                // The view was closed while its target was being made. close had no target id then
                // and could not end the page, so it is ended here.
                if (view->closed) {
                    Json closeParams = Json::object();
                    closeParams.set("targetId", targetId);
                    env->client->send("Target.closeTarget", std::move(closeParams));
                    return;
                }
                view->targetId = targetId;
                view->sessionId = session;
                setupPage(view, env);
            });
        });
    });
}

// Loop thread, once per new session. Switches on the event groups that onPageEvent reads,
// registers the scripts that each new document runs, and clears what was applied to an earlier
// page, so that the apply posted at the end sends everything again.
void BrowserHost::setupPage(const std::shared_ptr<BrowserView>& view, Env* env) {
    DevToolsClient& c = *env->client;
    const std::string& s = view->sessionId;
    c.send("Page.enable", Json::object(), s);
    c.send("Runtime.enable", Json::object(), s);
    c.send("Network.enable", Json::object(), s);
    c.send("Inspector.enable", Json::object(), s);
    Json color = Json::object();
    // Alpha 0 makes the default background transparent: where the page paints nothing, the scene
    // behind it shows through. PNG frames keep that alpha.
    color.set("color", Json::object().set("r", 0).set("g", 0).set("b", 0).set("a", 0));
    c.send("Emulation.setDefaultBackgroundColorOverride", std::move(color), s);
    // Every page counts as the focused, visible one: a browser with several
    // pages would otherwise hold back the ones it thinks are behind.
    c.send("Emulation.setFocusEmulationEnabled", Json::object().set("enabled", true), s);
    // Gives page scripts a function under this name; a call to it arrives as Runtime.bindingCalled
    // and goes to onPageMessage.
    c.send("Runtime.addBinding", Json::object().set("name", kPageMessageBinding), s);
    // Reset before the first addScript below, as each one raises the count. Answers still owed to
    // an earlier session are told apart by the session id and do not lower it.
    view->scriptsInFlight = 0;
    view->navigationHeld = false;
    auto addScript = [&](const std::string& source) {
        sendScript(view, "Page.addScriptToEvaluateOnNewDocument", Json::object().set("source", source));
    };
    addScript(pageMessageShim());
    view->mediaFilter = false;
    if (options_.mediaCache && mediaCacheEnabled()) {
        options_.mediaCache->start(dataRoot_ + "/media");
        addScript(mediaScannerScript());
        // Media requests pause before they leave the browser, so that the
        // cache can answer them from disk or let them through.
        Json pattern = Json::object().set("urlPattern", "http*").set("resourceType", "Media").set("requestStage", "Request");
        c.send("Fetch.enable", Json::object().set("patterns", Json::array().push(std::move(pattern))), s);
        view->mediaFilter = true;
    }
    addScript(videoTimingScript());
    if (!sampleScript().empty()) addScript(sampleScript());
    // The reset values match no wanted state: a mute of -1 is neither 0 nor 1, a width of 0 lies
    // below the smallest allowed, and apply does not let a scale of 0 through. The next apply thus
    // sends size, mute and address even if they equal those of the former page.
    view->appliedUrl.clear();
    view->appliedCss.clear();
    view->cssScriptId.clear();
    view->muteScriptId.clear();
    view->appliedMuted = -1;
    view->navigated = false;
    view->appliedWidth = view->appliedHeight = 0;
    view->appliedScale = 0;
    auto v = view;
    // Posted, so it runs after the current task; it will mostly find scripts unanswered and hold
    // the navigation until they are.
    post([this, v] { apply(v); });
}

// Loop thread. Leaves the view marked closed, which turns away apply, create and later page
// events; a caller that wants the page back must clear the mark itself. The wanted settings stay
// in the view for that case.
void BrowserHost::close(const std::shared_ptr<BrowserView>& view) {
    view->closed = true;
    {
        std::lock_guard<std::mutex> lock(view->captureMutex);
        view->capture.reset();
    }
    if (!view->targetId.empty()) {
        std::string profile;
        {
            std::lock_guard<std::mutex> lock(view->mutex);
            profile = view->profile;
        }
        auto it = envs_.find(profile);
        if (it != envs_.end() && !it->second->client->closed()) {
            // The route goes first, so that the dying page's last events no longer reach this
            // view.
            it->second->client->unrouteSession(view->sessionId);
            Json params = Json::object();
            params.set("targetId", view->targetId);
            it->second->client->send("Target.closeTarget", std::move(params));
        }
    }
    view->targetId.clear();
    view->sessionId.clear();
    view->cssScriptId.clear();
    view->muteScriptId.clear();
}

// pw and ph are the picture size in device pixels. A new capture object takes the place of the old
// one, so pictures of the former size are not handed out any more. The screencast itself is only
// noted as due here, because it may have to wait for a load to end.
void BrowserHost::startCapture(const std::shared_ptr<BrowserView>& view, int pw, int ph) {
    {
        std::lock_guard<std::mutex> lock(view->captureMutex);
        view->capture = std::make_shared<PageCapture>(arrivalShift_, view->id.c_str());
    }
    view->castWidth = pw;
    view->castHeight = ph;
    view->castPending = true;
}

void BrowserHost::startScreencast(const std::shared_ptr<BrowserView>& view) {
    // Started only between loads: a screencast running while a navigation
    // commits can hold that commit up for many seconds.
    if (!view->castPending || view->outcomePending) return;
    view->castPending = false;
    // A screencast may still run with the former size, and its limits are set at the start, so it
    // is stopped first.
    send(view, "Page.stopScreencast", Json::object());
    Json params = Json::object();
    params.set("format", "png");
    params.set("maxWidth", view->castWidth);
    params.set("maxHeight", view->castHeight);
    params.set("everyNthFrame", 1);
    auto v = view;
    send(view, "Page.startScreencast", std::move(params), [v](bool ok, const Json&, const std::string& error) {
        if (ok) return;
        // Refused between documents (a failed load shows no page to
        // capture): tried again once the next document has loaded.
        logLine("browser[%s]: capture not started (%s), trying at the next load", v->id.c_str(), error.c_str());
        v->castPending = true;
    });
}

// Loop thread. Brings the page in line with the wanted settings. Each part is compared with its
// applied value, so calling it again without a change sends nothing for that part. Size and
// scripts come before the address, because a new document must find them in place.
void BrowserHost::apply(const std::shared_ptr<BrowserView>& view) {
    if (view->closed) return;
    // create returns at once when the page is already being opened; setupPage posts the next
    // apply, which picks up whatever was changed meanwhile.
    if (view->sessionId.empty()) {
        create(view);
        return;
    }
    std::string url, css;
    int width, height;
    float scale;
    bool muted;
    {
        std::lock_guard<std::mutex> lock(view->mutex);
        url = view->url;
        css = view->css;
        width = view->width;
        height = view->height;
        scale = view->scale;
        // The page is heard only while it is audible, shown and held by a handle; losing one of
        // the three mutes it.
        muted = !(view->audible && view->shown && !view->released);
    }
    if (!(std::isfinite(scale) && scale > 0)) scale = 1.0f;
    if (width != view->appliedWidth || height != view->appliedHeight || scale != view->appliedScale) {
        // The layout keeps the wanted size and just the pixel density changes: 1920 x 1080 at
        // scale 0.5 is laid out as before but drawn at 960 x 540. Rounded to the nearest pixel and
        // at least 1, so that a tiny scale does not ask for an empty picture.
        const int pw = std::max(1, static_cast<int>(std::lround(width * double(scale))));
        const int ph = std::max(1, static_cast<int>(std::lround(height * double(scale))));
        Json metrics = Json::object();
        metrics.set("width", width);
        metrics.set("height", height);
        metrics.set("deviceScaleFactor", double(scale));
        metrics.set("mobile", false);
        send(view, "Emulation.setDeviceMetricsOverride", std::move(metrics));
        // An applied scale of 0 means a fresh page, whose first size is no change worth a log
        // line.
        if (view->appliedScale != 0 && view->appliedScale != scale)
            logLine("browser[%s]: drawn at %dx%d (%.2f of %dx%d)", view->id.c_str(), pw, ph, double(scale), width,
                    height);
        view->appliedWidth = width;
        view->appliedHeight = height;
        view->appliedScale = scale;
        startCapture(view, pw, ph);
    }
    if (view->appliedMuted != int(muted)) {
        view->appliedMuted = muted;
        if (!view->muteScriptId.empty())
            sendScript(view, "Page.removeScriptToEvaluateOnNewDocument",
                       Json::object().set("identifier", view->muteScriptId));
        view->muteScriptId.clear();
        const std::string script = muteScript(muted);
        auto v = view;
        sendScript(view, "Page.addScriptToEvaluateOnNewDocument", Json::object().set("source", script),
                   [v](const Json& r) { v->muteScriptId = r["identifier"].asString(); });
        // The registered script reaches documents loaded from now on; this one sets the mute in
        // the document already shown.
        send(view, "Runtime.evaluate", Json::object().set("expression", script));
    }
    bool reloadWanted = false;
    if (css != view->appliedCss) {
        if (!view->cssScriptId.empty())
            sendScript(view, "Page.removeScriptToEvaluateOnNewDocument",
                       Json::object().set("identifier", view->cssScriptId));
        view->cssScriptId.clear();
        if (!css.empty()) {
            auto v = view;
            sendScript(view, "Page.addScriptToEvaluateOnNewDocument", Json::object().set("source", cssScript(css)),
                       [v](const Json& r) { v->cssScriptId = r["identifier"].asString(); });
        }
        view->appliedCss = css;
        reloadWanted = view->navigated && !view->appliedUrl.empty() && view->appliedUrl == url;
    }
    // A document that commits before the browser has taken the scripts
    // meant for it runs without them (no message bridge, no mute), so any
    // navigation waits until every script sent is answered.
    if (view->scriptsInFlight > 0) {
        view->navigationHeld = true;
        return;
    }
    if (view->navigated) {
        if (url == view->appliedUrl) {
            if (reloadWanted) reloadPage(view);
            startScreencast(view);
            return;
        }
        // When just the sample name differs, setting the fragment tells the page without loading a
        // new document. The load state, the generation and the running capture stay as they are.
        if (onlySampleNameChanged(view->appliedUrl, url)) {
            view->appliedUrl = url;
            send(view, "Runtime.evaluate",
                 Json::object().set("expression", "location.hash='mivora-studio=" + splitSampleUrl(url).name + "'"));
            return;
        }
    }
    view->appliedUrl = url;
    view->navigated = true;
    // A new address makes answers and scheduled tries of the former one stale: they carry the old
    // generation and are dropped. The count of failed tries starts over with it.
    ++view->generation;
    view->failedTries = 0;
    if (url.empty()) {
        setState(*view, "waiting", kPageEnterAddress);
        // The blank page has no outcome to wait for; with the flag cleared the screencast can
        // start right away.
        view->outcomePending = false;
        send(view, "Page.navigate", Json::object().set("url", "about:blank"));
        startScreencast(view);
        return;
    }
    setState(*view, "waiting", std::string());
    navigate(view, pageUrl(url));
}

void BrowserHost::watchLoad(const std::shared_ptr<BrowserView>& view) {
    // A load the browser never finishes (no answer, no failure) would leave
    // the page waiting for good: after 10 s it counts as a site that does
    // not answer, which schedules the next try.
    const int serial = ++view->loadSerial;
    auto v = view;
    postAfter(10000, [this, v, serial] {
        if (v->closed || v->loadSerial != serial || !v->outcomePending || v->committed) return;
        logLine("browser[%s]: no answer to the page's load in 10 s", v->id.c_str());
        onOutcome(v, v->generation, "net::ERR_TIMED_OUT", 0);
    });
}

void BrowserHost::navigate(const std::shared_ptr<BrowserView>& view, const std::string& url) {
    // Both flags are set before the command goes out. outcomePending stays true until onOutcome
    // accepts a result and holds back the screencast meanwhile; committed turns true when the new
    // document has begun to arrive.
    view->outcomePending = true;
    view->committed = false;
    watchLoad(view);
    const int generation = view->generation;
    auto v = view;
    send(view, "Page.navigate", Json::object().set("url", url),
         [this, v, generation](bool ok, const Json& r, const std::string& error) {
             // The command can succeed and still carry an errorText, for instance when the host
             // name is not found. No error here does not mean loaded: that is told by the load
             // event.
             std::string netError = ok ? r["errorText"].asString() : error;
             if (!netError.empty()) onOutcome(v, generation, netError, 0);
         });
}

// Loads the current document again under the same generation. Without a session there is nothing
// to reload, and apply opens the page instead.
void BrowserHost::reloadPage(const std::shared_ptr<BrowserView>& view) {
    if (view->sessionId.empty()) {
        apply(view);
        return;
    }
    setState(*view, "waiting", std::string());
    view->outcomePending = true;
    view->committed = false;
    watchLoad(view);
    send(view, "Page.reload", Json::object());
}

// Ends the load under way with its first result; what comes after is ignored, because
// outcomePending is then false. With a 404, the response event sets the error text, and the load
// event of the server's error page, which follows, does not turn it into "ok".
void BrowserHost::onOutcome(const std::shared_ptr<BrowserView>& view, int generation, const std::string& netError,
                            int status) {
    if (generation != view->generation || !view->outcomePending || view->appliedUrl.empty()) return;
    LoadOutcome outcome = loadOutcome(netError, status);
    // Returns with the load still pending: a canceled one was replaced or stopped, and the load
    // that takes its place reports its own result.
    if (outcome == LoadOutcome::Canceled) return;
    view->outcomePending = false;
    startScreencast(view);
    switch (outcome) {
    case LoadOutcome::Loaded:
        if (view->failedTries > 0)
            logLine("browser[%s]: page loaded after %d failed tries", view->id.c_str(), view->failedTries);
        view->failedTries = 0;
        setState(*view, "ok", std::string());
        break;
    // The server answered, so no new try is scheduled; the two cases below, where no usable answer
    // came, do schedule one.
    case LoadOutcome::NotFound:
        setState(*view, "error", pageNotFoundText(status));
        break;
    case LoadOutcome::Unreachable:
        retryLater(view);
        setState(*view, "error", kPageUnreachable);
        break;
    default:
        retryLater(view);
        setState(*view, "error", kPageNotAnswering);
        break;
    }
}

void BrowserHost::retryLater(const std::shared_ptr<BrowserView>& view) {
    const int generation = view->generation;
    // Raised before the delay is chosen, so the first failure asks for the delay of try 1. The
    // count is kept across tries and goes back to 0 on success or with a new address.
    const int count = ++view->failedTries;
    auto v = view;
    postAfter(retryDelayMs(count), [this, v, generation] {
        if (v->closed || v->sessionId.empty() || v->generation != generation || v->appliedUrl.empty()) return;
        // A new generation for the new try, so that a late answer to the failed one cannot end it.
        // The address is read when the timer fires, which picks up a sample name changed in the
        // meantime.
        ++v->generation;
        navigate(v, pageUrl(v->appliedUrl));
    });
}

void BrowserHost::onPageEvent(const std::shared_ptr<BrowserView>& view, const std::string& method, const Json& params) {
    if (view->closed) return;  // a paused request ends with its page
    if (method == "Network.responseReceived") {
        // Subresources and documents of embedded frames stop here: a page target's main frame has
        // the same id as the target.
        if (params["type"].asString() != "Document" || params["frameId"].asString() != view->targetId) return;
        // The main document of the navigation under way answered (the blank
        // page a target starts with has no answer).
        view->committed = true;
        int status = params["response"]["status"].asInt(0);
        // An error status is reported at once. A lower one is not yet a success: the result waits
        // for the load event.
        if (status >= 400) onOutcome(view, view->generation, std::string(), status);
    } else if (method == "Network.loadingFailed") {
        if (params["type"].asString() != "Document") return;
        if (params["canceled"].asBool(false)) return;
        onOutcome(view, view->generation, params["errorText"].asString(), 0);
    } else if (method == "Page.frameNavigated") {
        // The main frame committed the navigation under way (the blank
        // page a target starts with loads on its own and is no outcome).
        const Json& frame = params["frame"];
        // Only embedded frames have a parent id; they say nothing about the page's own load.
        if (frame.has("parentId")) return;
        const std::string url = frame["url"].asString();
        // A blank document counts as committed only when no address is wanted.
        if (url != "about:blank" || view->appliedUrl.empty()) view->committed = true;
    } else if (method == "Page.loadEventFired") {
        if (view->committed) onOutcome(view, view->generation, std::string(), 0);
        // The document script can miss a document whose process the browser
        // swapped while loading: add the style now when it is not there.
        if (!view->appliedCss.empty())
            send(view, "Runtime.evaluate",
                 Json::object().set("expression",
                                    "if(!document.querySelector('style[data-mivora]'))" + cssScript(view->appliedCss)));
        startScreencast(view);
    } else if (method == "Inspector.targetCrashed") {
        // The browser also reports the old process of a page whose
        // navigation changed site (or left an error page) this way: the page
        // counts as crashed only when it no longer runs a script.
        if (view->outcomePending || view->failedTries > 0) return;
        auto v = view;
        send(view, "Runtime.evaluate", Json::object().set("expression", "1"),
             [this, v](bool ok, const Json& r, const std::string&) {
                 // A live page evaluates the expression and answers without an exception; the
                 // report was then about an old process and nothing is reloaded.
                 if (ok && !r.has("exceptionDetails")) return;
                 if (v->closed || v->sessionId.empty()) return;
                 logLine("browser[%s]: page process failed (%d), reloading", v->id.c_str(), 1);
                 setState(*v, "waiting", kPageCrashed);
                 v->outcomePending = true;
                 v->committed = false;
                 v->castPending = true;  // the new page process starts without one
                 send(v, "Page.reload", Json::object());
             },
             2000);  // a dead page may never answer
    } else if (method == "Page.javascriptDialogOpening") {
        // An open dialog stops the page's scripts until it is answered, and nobody sees it here,
        // so it is dismissed.
        send(view, "Page.handleJavaScriptDialog", Json::object().set("accept", false));
    } else if (method == "Fetch.requestPaused") {
        media(view, params, 0);
    } else if (method == "Runtime.bindingCalled") {
        if (params["name"].asString() == kPageMessageBinding) onPageMessage(view, params["payload"].asString());
    }
}

// Texts that the injected scripts send through the binding, told apart by their beginning. The
// longer "mivora-video end " must be tested before "mivora-video ", which it also begins with.
// Other texts are ignored.
void BrowserHost::onPageMessage(const std::shared_ptr<BrowserView>& view, const std::string& message) {
    if (message == "mivora-video soon") {
        std::lock_guard<std::mutex> lock(view->captureMutex);
        // Passes zeros for the frame period and display time, as no measured timing has come with
        // this message.
        if (view->capture) view->capture->setVideoTiming(0, 0, ticksToMs(monotonicTicks()));
        return;
    }
    if (message.compare(0, 17, "mivora-video end ") == 0) {
        if (auto end = parseVideoEnd(message))
            logLine("browser[%s]: video %lldx%lld played %.1f s in %.1f s, %lld frames, %lld dropped, waited for data "
                    "%lld times",
                    view->id.c_str(), end->width, end->height, end->positionMs / 1000.0, end->elapsedMs / 1000.0,
                    end->frames, end->dropped, end->waits);
        return;
    }
    if (message.compare(0, 13, "mivora-video ") == 0) {
        auto timing = parseVideoTiming(message);
        if (!timing) return;
        const double now = ticksToMs(monotonicTicks());
        // The page's clock has another zero point than the host's. At host time 5000 and page time
        // 1200 the new sample is 3800; with that offset, a frame due at page time 1216 is due at
        // 5016 here. The former offset goes in as well, so one message need not decide alone.
        view->clockOffsetMs = nextClockOffset(view->clockOffsetMs, now - timing->pageNowMs);
        std::lock_guard<std::mutex> lock(view->captureMutex);
        if (view->capture) view->capture->setVideoTiming(timing->periodMs, timing->displayMs + view->clockOffsetMs, now);
        return;
    }
    if (message.compare(0, 13, "mivora-media\n") == 0 && options_.mediaCache && isExternalPage(view->appliedUrl)) {
        const bool local = pageIsLocal(view);
        // Public pages may not point the cache at this machine or the local
        // network.
        auto addresses = mediaAddresses(message, local, [](const std::string& host) { return isLocalHost(host); });
        if (addresses.empty()) return;
        const std::string origin = pageOrigin(pageUrl(view->appliedUrl));
        std::vector<MediaRequest> requests;
        for (auto& a : addresses) requests.push_back(MediaRequest{std::move(a), origin, local});
        options_.mediaCache->enqueue(requests);
    }
}

bool BrowserHost::pageIsLocal(const std::shared_ptr<BrowserView>& view) {
    // The answer is kept for the applied address, so the host is tested again only when that
    // changes. An address without a host counts as not local.
    if (view->localTestedUrl != view->appliedUrl) {
        auto host = urlHost(pageUrl(view->appliedUrl));
        view->pageIsLocal = host && isLocalHost(*host);
        view->localTestedUrl = view->appliedUrl;
    }
    return view->pageIsLocal;
}

// Answers one paused media request from the cache, lets it go to the network, or parks it until
// the cache calls back. Each path must lead to a continue or a fulfill as long as the page lives,
// because the browser holds the request until then. attempt is 0 for a new request and 5 for a
// resumed one.
void BrowserHost::media(const std::shared_ptr<BrowserView>& view, const Json& paused, int attempt) {
    const std::string requestId = paused["requestId"].asString();
    if (requestId.empty()) return;
    auto letThrough = [&] {
        auto v = view;
        send(view, "Fetch.continueRequest", Json::object().set("requestId", requestId),
             [v](bool ok, const Json&, const std::string& error) {
                 if (!ok && !v->closed) logLine("browser[%s]: media request not let through (%s)", v->id.c_str(), error.c_str());
             });
    };
    MediaCache* cache = options_.mediaCache;
    if (view->closed || !cache || !isExternalPage(view->appliedUrl)) {
        letThrough();
        return;
    }
    const Json& request = paused["request"];
    MediaServeRequest r;
    r.method = request["method"].asString();
    r.url = request["url"].asString();  // the protocol keeps the fragment apart
    for (const auto& [name, value] : request["headers"].members()) {
        std::string lower = name;
        // Header names are case-insensitive. The cast to unsigned char is needed because tolower
        // is undefined for negative values other than EOF.
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower == "range") r.range = value.asString();
        else if (lower == "origin") r.origin = value.asString();
    }
    r.localPage = pageIsLocal(view);
    const int id = ++nextParkedId_;
    std::function<void()> resume;
    // Only a new request gets a way to resume; a resumed one comes with attempt 5 and passes an
    // empty function. The function merely posts, so even if the cache calls it before serve
    // returns, the task runs after this one has stored the parked request under id.
    if (attempt < 4) resume = [this, id] { post([this, id] { resumeParkedRequest(id); }); };
    MediaResponse answer;
    const MediaServeResult result = cache->serve(r, answer, std::move(resume));
    // A player fetches one file in many ranges. Logging just the request without a range or from
    // byte 0 gives about one line per file: "bytes=0-" is logged, "bytes=1048576-" is not.
    const bool firstOfFile = r.range.empty() || r.range == "bytes=0-";
    if (result == MediaServeResult::Parked) {
        // The session is stored too, since the view may have been given a new page by the time the
        // request resumes, and request ids are valid in their own session alone.
        parkedRequests_[id] = ParkedRequest{view, view->sessionId, std::make_shared<Json>(paused)};
        if (firstOfFile) logLine("browser[%s]: media file waits for its download", view->id.c_str());
        return;
    }
    if (firstOfFile)
        logLine("browser[%s]: media file %s", view->id.c_str(),
                result == MediaServeResult::Answered ? "from this computer" : "from the internet");
    if (result == MediaServeResult::Network) {
        letThrough();
        return;
    }
    Json headers = Json::array();
    for (auto& [name, value] : answer.headers) headers.push(Json::object().set("name", name).set("value", value));
    Json params = Json::object();
    params.set("requestId", requestId);
    params.set("responseCode", answer.status);
    params.set("responsePhrase", answer.reason);
    params.set("responseHeaders", std::move(headers));
    // The protocol takes the body as base64 text.
    params.set("body", base64Encode(answer.body));
    auto v = view;
    send(view, "Fetch.fulfillRequest", std::move(params), [this, v, requestId](bool ok, const Json&, const std::string& error) {
        if (ok || v->closed) return;
        // A refused answer must not leave the page's request hanging.
        logLine("browser[%s]: media answer refused (%s)", v->id.c_str(), error.c_str());
        send(v, "Fetch.continueRequest", Json::object().set("requestId", requestId));
    });
}

void BrowserHost::resumeParkedRequest(int id) {
    // A missing id is normal here: the shutdown clears the map while a resume may still be queued.
    auto it = parkedRequests_.find(id);
    if (it == parkedRequests_.end()) return;
    // Taken out of the map before media runs, because media may change the map itself.
    ParkedRequest parked = std::move(it->second);
    parkedRequests_.erase(it);
    // A page closed or reopened meanwhile took its paused request with it.
    if (parked.view->closed || parked.view->sessionId != parked.sessionId) return;
    media(parked.view, *parked.paused, 5);
}

void BrowserHost::restartBrowser(const std::string& profile, Env* gone) {
    logLine("browser: browser process of %s exited (%s)", profile.c_str(), "failed");
    auto it = envs_.find(profile);
    // Erased before the pages are closed, so close finds no browser to talk to and merely clears
    // their ids. The first create below launches the new process, and the pages after it find that
    // one in the map.
    if (it != envs_.end() && it->second.get() == gone) envs_.erase(it);
    std::vector<std::shared_ptr<BrowserView>> pages;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, v] : views_) {
            if (v->closed) continue;
            std::lock_guard<std::mutex> viewLock(v->mutex);
            // Only collected under the locks. close, setState and create lock the view's mutex
            // themselves, and a std::mutex must not be locked twice by one thread.
            if (v->profile == profile) pages.push_back(v);
        }
    }
    for (auto& v : pages) {
        close(v);
        // Both flags would make create return at once. creating can still be true when the browser
        // died while the page was being opened, as the answer that resets it may not come.
        v->closed = false;
        v->creating = false;
        setState(*v, "waiting", kPageBrowserRestarted);
        create(v);
    }
}

// Drops the views that no scene lists and no handle holds; one of the two is enough to keep a
// page. Taken out of the map here, a dropped id gets a fresh view at the next open, while its old
// page is closed on the loop.
void BrowserHost::keep(const std::vector<std::string>& ids) {
    std::vector<std::shared_ptr<BrowserView>> collected;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = views_.begin(); it != views_.end();) {
            bool listed = std::find(ids.begin(), ids.end(), it->first) != ids.end();
            bool released;
            {
                std::lock_guard<std::mutex> viewLock(it->second->mutex);
                released = it->second->released;
            }
            if (released && !listed) {
                collected.push_back(it->second);
                it = views_.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (collected.empty()) return;
    post([this, collected] {
        for (auto& v : collected) close(v);
        pruneEnvironments();
    });
    logLine("browser: closed %zu page(s) no scene uses", collected.size());
}

void BrowserHost::event(const std::string& id, const std::string& detailJson) {
    std::shared_ptr<BrowserView> view;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = views_.find(id);
        if (it == views_.end()) return;
        view = it->second;
    }
    post([this, view, detailJson] {
        // The event is lost when the page is not open: it is not stored for later.
        if (view->closed || view->sessionId.empty()) return;
        send(view, "Runtime.evaluate", Json::object().set("expression", pageEventScript(detailJson)));
    });
}

void BrowserHost::sampleMode(const std::string& from, const std::string& to) {
    std::vector<std::shared_ptr<BrowserView>> collected;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, v] : views_) {
            std::lock_guard<std::mutex> viewLock(v->mutex);
            SampleUrl split = splitSampleUrl(v->url);
            if (split.name != from) continue;
            // Only the name after the marker is replaced, so the apply below finds the same base
            // address and can pass the name on without a new load. Pages with another name, or
            // another mode than from, are left alone.
            v->url = split.base + std::string(kSampleMarker) + to;
            collected.push_back(v);
        }
    }
    if (collected.empty()) return;
    post([this, collected] {
        for (auto& v : collected) apply(v);
    });
}

// Read by takePicture on the render thread, hence the atomic. Held to 1..240, so that a frame rate
// of 0 cannot reach the capture's timing: 0 becomes 1 and 500 becomes 240.
void BrowserHost::setCanvasFps(int fps) { canvasFps_.store(std::clamp(fps, 1, 240)); }
