#include "shell/chromium_host.h"

#include "libs/common/clock.h"
#include "libs/common/log.h"
#include "libs/common/paths.h"
#include "libs/common/process.h"
#include "libs/common/text.h"
#include "libs/common/base64.h"
#include "libs/net/devtools_client.h"
#include "libs/x11/monitors.h"
#include "shell/shell.h"
#include "shell/virtual_hosts.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// Last: Xlib's macros (None, Bool, Status) would rename what the headers above declare.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

constexpr const char* kBinding = "__mivoraHostPost";
constexpr const char* kWindowClass = "MivoraStudio";
// Switches the UI's browser always gets (the first is Windows-only and
// harmless here), so a hidden or covered UI keeps its timers and rendering.
constexpr const char* kShellSwitches =
    "--disable-features=CalculateNativeWinOcclusion --disable-renderer-backgrounding "
    "--disable-background-timer-throttling --disable-backgrounding-occluded-windows";
// Bytes of one answer: media files are read in ranges of at most this.
constexpr uint64_t kMaxRangeBytes = 8ull << 20;
constexpr uint64_t kMaxWholeFileBytes = 48ull << 20;

// Runs in every document of the app window. It wires `window.chrome.webview`
// where the shell's binding exists, and asks before the main frame unloads,
// which is how the shell learns of a close of the window.
constexpr const char* kShim = R"JS((() => {
  if (window.chrome && window.chrome.webview && window.chrome.webview.__mivora) return;
  const listeners = new Set();
  const webview = {
    __mivora: true,
    postMessage(message) {
      const post = globalThis.__mivoraHostPost;
      if (typeof post !== 'function') return;
      post(JSON.stringify(message));
    },
    addEventListener(type, listener) {
      if (type === 'message' && typeof listener === 'function') listeners.add(listener);
    },
    removeEventListener(type, listener) {
      if (type === 'message') listeners.delete(listener);
    },
  };
  Object.defineProperty(window, '__mivoraDeliver', {
    value: (text) => {
      let data;
      try { data = JSON.parse(text); } catch (e) { return; }
      const event = { data, source: webview, type: 'message' };
      for (const listener of [...listeners]) {
        try { listener(event); } catch (e) { setTimeout(() => { throw e; }); }
      }
    },
  });
  window.chrome = window.chrome || {};
  window.chrome.webview = webview;
  if (window === window.top) {
    window.addEventListener('beforeunload', (event) => { event.preventDefault(); event.returnValue = ''; });
  }
})();)JS";

std::string headerValue(const Json& headers, std::string_view name) {
    for (const auto& [key, value] : headers.members()) {
        if (key.size() != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < key.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(key[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        if (same) return value.asString();
    }
    return {};
}

Json header(const std::string& name, const std::string& value) {
    return Json::object().set("name", name).set("value", value);
}

bool readRange(const std::string& path, uint64_t first, uint64_t count, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.resize(count);
    uint64_t got = 0;
    while (got < count) {
        ssize_t n = ::pread(fd, out.data() + got, count - got, static_cast<off_t>(first + got));
        if (n <= 0) break;
        got += static_cast<uint64_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return got == count;
}

std::vector<std::string> splitBlanks(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// The browser's mapped windows of the shell's class, in stacking order:
// top-level ones, and one level below them for a window manager's frames.
std::vector<Window> browserWindows(Display* x, pid_t pid) {
    const Atom pidAtom = XInternAtom(x, "_NET_WM_PID", False);
    std::vector<Window> candidates;
    Window root = DefaultRootWindow(x), parent, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(x, root, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            candidates.push_back(children[i]);
            Window r2, p2, *inner = nullptr;
            unsigned n2 = 0;
            if (XQueryTree(x, children[i], &r2, &p2, &inner, &n2)) {
                for (unsigned j = 0; j < n2; ++j) candidates.push_back(inner[j]);
                if (inner) XFree(inner);
            }
        }
        if (children) XFree(children);
    }
    std::vector<Window> out;
    for (Window w : candidates) {
        XClassHint hint{};
        if (!XGetClassHint(x, w, &hint)) continue;
        const bool ours = hint.res_class && std::strcmp(hint.res_class, kWindowClass) == 0;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        if (!ours) continue;
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        bool samePid = false;
        if (XGetWindowProperty(x, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
                Success &&
            data && items == 1)
            samePid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
        if (data) XFree(data);
        XWindowAttributes attrs;
        if (samePid && XGetWindowAttributes(x, w, &attrs) && attrs.map_state == IsViewable) out.push_back(w);
    }
    return out;
}

}  // namespace

ChromiumUiHost::ChromiumUiHost(Shell& shell, TaskLoop& loop) : shell_(shell), loop_(loop) {}

ChromiumUiHost::~ChromiumUiHost() {
    if (dockTimer_) loop_.cancel(dockTimer_);
    if (x_) {
        loop_.unwatchFd(ConnectionNumber(x_));
        XCloseDisplay(x_);
    }
}

int ChromiumUiHost::browserPid() const { return client_ ? static_cast<int>(client_->pid()) : -1; }

Result<> ChromiumUiHost::start() {
    // The browser (and an engine started later) sees these switches
    // in the variable the shell extends.
    std::string extra;
    if (const char* v = std::getenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"); v && *v && std::strlen(v) < 2048)
        extra = std::string(v) + " ";
    extra += kShellSwitches;
    ::setenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", extra.c_str(), 1);

    const ShellFolders& f = shell_.folders();
    std::vector<std::string> argv = {
        "chromium",
        // A dark blank page until the shell is ready to serve the entry page.
        "--app=data:text/html,<html style='background:rgb(7,12,22)'></html>",
        "--user-data-dir=" + f.localDir + "/WebView2",
        "--class=" + std::string(kWindowClass),
        "--no-first-run",
        "--no-default-browser-check",
        "--password-store=basic",
        "--start-maximized",
        // Every window.open reaches the shell (a dock, or an address for the
        // desktop's browser), with or without a click behind it.
        "--disable-popup-blocking",
    };
    // Chromium refuses to run as root with its sandbox (containers, CI).
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    // Chromium reads one --disable-features (the last): the shell's and the
    // variable's lists are joined into one.
    std::string disabled;
    for (std::string& a : splitBlanks(extra)) {
        static const std::string kDisable = "--disable-features=";
        if (a.compare(0, kDisable.size(), kDisable) == 0) {
            disabled += (disabled.empty() ? "" : ",") + a.substr(kDisable.size());
            continue;
        }
        argv.push_back(std::move(a));
    }
    if (!disabled.empty()) argv.push_back("--disable-features=" + disabled);

    DevToolsClient::Options o;
    o.logName = "ui";
    o.onEvent = [this](DevToolsEvent& ev) {
        loop_.post([this, e = ev] {
            if (!closing_) onBrowserEvent(e);
        });
    };
    o.onClosed = [this] {
        loop_.post([this] {
            viewReady_ = false;
            mainContextId_ = 0;
            if (!closing_) logLine("shell: the UI's browser ended");
            // The window is gone: the shut-down order (a no-op when it runs already).
            shell_.destroy();
        });
    };
    SpawnOptions so;
    // Chromium's own chatter (D-Bus, GPU) stays out of the shell's log.
    so.err = Stdio::Null;
    std::string why;
    client_ = DevToolsClient::launch(argv, so, std::move(o), &why);
    if (!client_) return Failure{why, ""};
    client_->call("Target.setDiscoverTargets", Json::object().set("discover", true));
    // The app page appears with the browser's first window.
    for (int attempt = 0; attempt < 200 && targetId_.empty() && !client_->closed(); ++attempt) {
        DevToolsReply targets = client_->call("Target.getTargets");
        for (const Json& t : targets.result.get("targetInfos").items())
            if (t.get("type").asString() == "page" && targetId_.empty()) targetId_ = t.get("targetId").asString();
        if (targetId_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (targetId_.empty()) return Failure{"no app page", ""};
    session_ = client_->attach(
        targetId_,
        [this](DevToolsEvent& ev) {
            routeAttachedFrame(ev);
            loop_.post([this, e = ev] {
                if (!closing_) onPageEvent(e);
            });
        },
        &why);
    if (session_.empty()) return Failure{"attach: " + why, ""};
    client_->send("Page.enable", Json::object(), session_);
    client_->send("Runtime.enable", Json::object(), session_);
    // The scripts and the binding are waited for: a document that commits
    // before the browser has taken them runs without them.
    client_->call("Runtime.addBinding", Json::object().set("name", kBinding), session_);
    client_->call("Page.addScriptToEvaluateOnNewDocument", Json::object().set("source", kShim), session_);
    installDockScript();
    Json patterns = Json::array();
    patterns.push(Json::object().set("urlPattern", std::string(kAppOrigin) + "/*").set("requestStage", "Request"));
    patterns.push(Json::object().set("urlPattern", std::string(kCacheOrigin) + "/*").set("requestStage", "Request"));
    // Every other document is paused too: the main frame stays on the app host.
    patterns.push(Json::object().set("urlPattern", "*").set("resourceType", "Document").set("requestStage", "Request"));
    const Json overlayPatterns = setupPreviews(session_);
    for (const Json& pattern : overlayPatterns.items()) patterns.push(pattern);
    client_->send("Fetch.enable", Json::object().set("patterns", patterns), session_);
    DevToolsReply tree = client_->call("Page.getFrameTree", Json::object(), session_);
    mainFrameId_ = tree.result.get("frameTree").get("frame").get("id").asString();
    client_->send("Page.navigate", Json::object().set("url", kEntryPage), session_);
    viewReady_ = true;
    logLine("shell: UI page %s in browser pid %d", kEntryPage, browserPid());

    x_ = XOpenDisplay(nullptr);
    if (x_) loop_.watchFd(ConnectionNumber(x_), EPOLLIN, [this](uint32_t) { dispatchX(); });
    return {};
}

void ChromiumUiHost::postMessage(const std::string& json) {
    if (!client_ || mainContextId_ == 0) return;  // only ever into the UI's own page
    // Carried as a string literal and parsed in the page, so no text can
    // become code; invalid UTF-8 would break the protocol message.
    const std::string text = toUtf8(utf8ToWide(json));
    Json params = Json::object();
    params.set("expression", "window.__mivoraDeliver(" + Json(text).dump() + ")");
    params.set("contextId", mainContextId_);
    params.set("silent", true);
    client_->send("Runtime.evaluate", params, session_);
}

void ChromiumUiHost::onBrowserEvent(const DevToolsEvent& ev) {
    if (ev.method == "Target.targetCreated") {
        onPopupCreated(ev.params.get("targetInfo"));
    } else if (ev.method == "Target.targetInfoChanged") {
        onDockTargetChanged(ev.params.get("targetInfo"));
    } else if (ev.method == "Target.targetDestroyed") {
        onDockTargetDestroyed(ev.params.get("targetId").asString());
    }
}

void ChromiumUiHost::onPageEvent(const DevToolsEvent& ev) {
    const Json& p = ev.params;
    if (ev.method == "Fetch.requestPaused") {
        onRequestPaused(p);
    } else if (ev.method == "Target.attachedToTarget") {
        onFrameAttached(p);
    } else if (ev.method == "Runtime.bindingCalled") {
        onBinding(p);
    } else if (ev.method == "Runtime.executionContextCreated") {
        const Json& ctx = p.get("context");
        const Json& aux = ctx.get("auxData");
        if (aux.get("isDefault").asBool(false) && aux.get("frameId").asString() == mainFrameId_ &&
            ctx.get("origin").asString() == kAppOrigin) {
            mainContextId_ = ctx.get("id").asInt(0);
            // The window is up by now: follow its size from here on.
            if (!window_) watchWindow();
            // A page the user has not touched yet may not ask before it
            // unloads; the close handshake needs it to.
            client_->send("Runtime.evaluate",
                          Json::object().set("expression", "0").set("contextId", mainContextId_).set("userGesture", true),
                          session_);
        }
    } else if (ev.method == "Runtime.executionContextDestroyed") {
        if (p.get("executionContextId").asInt(0) == mainContextId_) mainContextId_ = 0;
    } else if (ev.method == "Runtime.executionContextsCleared") {
        mainContextId_ = 0;
    } else if (ev.method == "Page.frameNavigated") {
        const Json& frame = p.get("frame");
        if (!frame.has("parentId")) mainFrameId_ = frame.get("id").asString();
    } else if (ev.method == "Page.frameRequestedNavigation") {
        if (p.get("frameId").asString() == mainFrameId_) navigationRequestedMs_ = monotonicMs();
    } else if (ev.method == "Page.loadEventFired") {
        if (!window_) watchWindow();
    } else if (ev.method == "Page.javascriptDialogOpening") {
        onDialog(p);
    } else if (ev.method == "Page.windowOpen") {
        onWindowOpen(p);
        const std::string url = p.get("url").asString();
        if (url != "about:blank" && url.rfind("https://", 0) == 0) openOutside(url);
    }
}

void ChromiumUiHost::onBinding(const Json& p) {
    if (p.get("name").asString() != kBinding) return;
    // Only the UI's own page may speak for the UI: the binding reaches every
    // frame of the page, and framed pages (overlays) must not read secrets or
    // start streams.
    if (mainContextId_ == 0 || p.get("executionContextId").asInt(-1) != mainContextId_) {
        logLine("shell: web message from a frame other than the UI page refused");
        return;
    }
    bool ok = false;
    Json message = Json::parse(p.get("payload").asString(), &ok);
    if (ok) shell_.handleUiMessage(message);
}

void ChromiumUiHost::onDialog(const Json& p) {
    if (p.get("type").asString() != "beforeunload") return;  // the page's own dialogs stay the user's
    // A navigation the page itself started asks too: let it go (the Fetch
    // guard still keeps the frame on the app host).
    const bool navigation = navigationRequestedMs_ && monotonicMs() - navigationRequestedMs_ < 3000;
    navigationRequestedMs_ = 0;
    client_->send("Page.handleJavaScriptDialog", Json::object().set("accept", navigation), session_);
    if (!navigation) shell_.requestClose();
}

void ChromiumUiHost::fail(const std::string& requestId, const char* reason, const std::string* session) {
    client_->send("Fetch.failRequest", Json::object().set("requestId", requestId).set("errorReason", reason),
                  session ? *session : session_);
}

void ChromiumUiHost::onRequestPaused(const Json& p) {
    // The only response-stage patterns are the overlay pages'.
    if (isResponseStagePause(p)) return onOverlayResponse(p, session_);
    const std::string id = p.get("requestId").asString();
    const Json& request = p.get("request");
    const std::string url = request.get("url").asString();
    const std::string app = std::string(kAppOrigin) + "/";
    const std::string cache = std::string(kCacheOrigin) + "/";
    if (url.compare(0, app.size(), app) == 0) return serveFile(id, shell_.folders().uiDir, request, false);
    if (url.compare(0, cache.size(), cache) == 0) return serveFile(id, shell_.folders().cacheDir, request, true);
    if (p.get("frameId").asString() != mainFrameId_) {
        client_->send("Fetch.continueRequest", Json::object().set("requestId", id), session_);
        return;
    }
    // The main frame never leaves the UI; https pages open outside.
    fail(id, "Aborted");
    if (url.rfind("https://", 0) == 0) openOutside(url);
}

// ---- Overlay previews ----

Json ChromiumUiHost::setupPreviews(const std::string& session) {
    // Read once: a changed file takes effect at the next start.
    if (!pageScriptRead_) {
        pageScriptRead_ = true;
        if (auto script = readPageScript(shell_.folders().uiDir)) pageScript_ = std::move(*script);
        if (!overlay_.host.empty()) logLine("shell: overlay pages of %s may be framed", overlay_.host.c_str());
    }
    if (!pageScript_.empty())
        client_->call("Page.addScriptToEvaluateOnNewDocument", Json::object().set("source", pageScript_), session);
    // Frames of other sites run in processes of their own, which the page's
    // session does not reach: they are set up as they attach, before they run.
    if (!pageScript_.empty() || !overlay_.host.empty()) client_->send("Target.setAutoAttach", autoAttachParams(), session);
    return overlayFetchPatterns(overlay_);
}

Json ChromiumUiHost::autoAttachParams() const {
    Json filter = Json::array();
    filter.push(Json::object().set("type", "iframe"));
    return Json::object()
        .set("autoAttach", true)
        .set("waitForDebuggerOnStart", true)
        .set("flatten", true)
        .set("filter", filter);
}

void ChromiumUiHost::routeAttachedFrame(const DevToolsEvent& ev) {
    // Routed here, on the client's thread, so the new session's first event
    // cannot arrive before its route exists.
    if (ev.method != "Target.attachedToTarget") return;
    const std::string child = ev.params.get("sessionId").asString();
    if (child.empty()) return;
    client_->routeSession(child, [this](DevToolsEvent& e) {
        routeAttachedFrame(e);
        loop_.post([this, e] {
            if (!closing_) onFrameEvent(e);
        });
    });
}

void ChromiumUiHost::onFrameAttached(const Json& p) {
    const std::string child = p.get("sessionId").asString();
    if (child.empty() || !client_) return;
    // The frame waits until it is set up: it runs once every set-up call
    // has been answered, so its first document is already covered.
    auto left = std::make_shared<int>(0);
    auto resume = [this, child, left](DevToolsReply&) {
        if (--*left == 0) client_->send("Runtime.runIfWaitingForDebugger", Json::object(), child);
    };
    std::vector<std::pair<std::string, Json>> calls;
    if (p.get("targetInfo").get("type").asString() == "iframe") {
        if (!pageScript_.empty()) {
            // Scripts for new documents run only where Page is enabled.
            calls.emplace_back("Page.enable", Json::object());
            calls.emplace_back("Page.addScriptToEvaluateOnNewDocument", Json::object().set("source", pageScript_));
        }
        Json patterns = overlayFetchPatterns(overlay_);
        if (!patterns.items().empty()) calls.emplace_back("Fetch.enable", Json::object().set("patterns", patterns));
        calls.emplace_back("Target.setAutoAttach", autoAttachParams());
    }
    if (calls.empty()) {
        client_->send("Runtime.runIfWaitingForDebugger", Json::object(), child);
        return;
    }
    *left = static_cast<int>(calls.size());
    for (auto& [method, params] : calls) client_->send(method, std::move(params), child, resume);
}

void ChromiumUiHost::onFrameEvent(const DevToolsEvent& ev) {
    if (ev.method == "Target.attachedToTarget") {
        onFrameAttached(ev.params);
    } else if (ev.method == "Fetch.requestPaused") {
        if (isResponseStagePause(ev.params)) return onOverlayResponse(ev.params, ev.sessionId);
        // A frame's session pauses responses only; never leave a request waiting.
        client_->send("Fetch.continueRequest", Json::object().set("requestId", ev.params.get("requestId")),
                      ev.sessionId);
    }
}

void ChromiumUiHost::onOverlayResponse(const Json& p, const std::string& session) {
    auto step = onOverlayPaused(p, overlay_);
    if (!step) return;  // no request id: nothing can be answered
    if (step->call.method != "Fetch.getResponseBody") {
        client_->send(step->call.method, std::move(step->call.params), session);
        return;
    }
    client_->send(step->call.method, std::move(step->call.params), session,
                  [this, session, fulfil = std::move(step->fulfil)](DevToolsReply& reply) {
                      loop_.post([this, session, fulfil, ok = reply.ok(), result = reply.result] {
                          FetchCall next = onOverlayBody(fulfil, ok, result);
                          client_->send(next.method, std::move(next.params), session);
                      });
                  });
}

void ChromiumUiHost::serveFile(const std::string& requestId, const std::string& root, const Json& request,
                               bool openToAll, const std::string* session) {
    const std::string method = request.get("method").asString();
    Json headers = Json::array();
    auto answer = [&](int code, const std::string& body) {
        if (openToAll) headers.push(header("Access-Control-Allow-Origin", "*"));
        headers.push(header("Cache-Control", "no-cache"));
        Json params = Json::object();
        params.set("requestId", requestId);
        params.set("responseCode", code);
        params.set("responseHeaders", headers);
        params.set("body", base64Encode(method == "HEAD" ? std::string() : body));
        client_->send("Fetch.fulfillRequest", params, session ? *session : session_);
    };
    if (method != "GET" && method != "HEAD") {
        headers.push(header("Allow", "GET, HEAD"));
        return answer(405, "");
    }
    const auto file = fileForUrl(root, request.get("url").asString());
    struct stat st {};
    if (!file || ::stat(file->c_str(), &st) != 0) {
        headers.push(header("Content-Type", "text/plain; charset=utf-8"));
        return answer(404, "not found");
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    headers.push(header("Content-Type", mimeTypeFor(*file)));
    headers.push(header("Accept-Ranges", "bytes"));
    const std::string rangeHeader = headerValue(request.get("headers"), "range");
    std::string body;
    if (!rangeHeader.empty()) {
        auto range = parseByteRange(rangeHeader, size);
        if (!range) {
            headers.push(header("Content-Range", "bytes */" + std::to_string(size)));
            return answer(416, "");
        }
        // Media asks in ranges; long ones are answered in parts.
        const uint64_t last = std::min(range->last, range->first + kMaxRangeBytes - 1);
        if (!readRange(*file, range->first, last - range->first + 1, body)) return fail(requestId, "Failed", session);
        headers.push(header("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(last) +
                                                 "/" + std::to_string(size)));
        headers.push(header("Content-Length", std::to_string(body.size())));
        return answer(206, body);
    }
    if (size > kMaxWholeFileBytes) return fail(requestId, "Failed", session);
    if (!readRange(*file, 0, size, body)) return fail(requestId, "Failed", session);
    headers.push(header("Content-Length", std::to_string(body.size())));
    answer(200, body);
}

void ChromiumUiHost::openOutside(const std::string& url) {
    // Tests never start the desktop's browser.
    if (shell_.settings().testMode || !isOpenableUrl(url)) return;
    (void)shell_.desktop().open(url);  // the page asked; nobody to tell when it fails
}

unsigned long ChromiumUiHost::windowId() {
    if (!window_) watchWindow();
    return window_;
}

void ChromiumUiHost::watchWindow() {
    if (!x_ || !client_) return;
    for (Window w : browserWindows(x_, client_->pid())) {
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(x_, w, &attrs)) continue;
        window_ = w;
        width_ = attrs.width;
        height_ = attrs.height;
        XSelectInput(x_, w, StructureNotifyMask);
        XFlush(x_);
        return;
    }
}

void ChromiumUiHost::dispatchX() {
    while (XPending(x_) > 0) {
        XEvent ev;
        XNextEvent(x_, &ev);
        if (ev.type == ConfigureNotify && ev.xconfigure.window == window_) {
            if (ev.xconfigure.width != width_ || ev.xconfigure.height != height_) {
                width_ = ev.xconfigure.width;
                height_ = ev.xconfigure.height;
                shell_.onResized();
            }
        } else if (ev.type == DestroyNotify && ev.xdestroywindow.window == window_) {
            window_ = 0;
        } else if (ev.type == PropertyNotify) {
            onDockProperty(ev.xproperty.window, ev.xproperty.atom);
        }
    }
}

void ChromiumUiHost::raise() {
    if (client_ && !client_->closed()) {
        DevToolsReply w = client_->call("Browser.getWindowForTarget", Json::object().set("targetId", targetId_));
        if (w.ok())
            client_->send("Browser.setWindowBounds",
                          Json::object()
                              .set("windowId", w.result.get("windowId"))
                              .set("bounds", Json::object().set("windowState", "normal")));
    }
    const Window w = windowId();
    if (!x_ || !w) return;
    XMapRaised(x_, w);
    // A window manager gives the focus on request of a pager (source 2).
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(x_, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(x_, DefaultRootWindow(x_), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(x_);
}

void ChromiumUiHost::hide() {
    const Window w = windowId();
    if (!x_ || !w) return;
    XWithdrawWindow(x_, w, DefaultScreen(x_));
    XFlush(x_);
}

void ChromiumUiHost::openDevTools() {
    // The app window has no DevTools frontend over the pipe; the browser's
    // own shortcut (Ctrl+Shift+I) opens it.
    logLine("shell: developer tools are opened with Ctrl+Shift+I in the window");
}

void ChromiumUiHost::close() {
    closing_ = true;
    viewReady_ = false;
    mainContextId_ = 0;
    if (client_) client_->close(3000);
}

// ---- Docks -----------------------------------------------------------------
// A dock is a popup of the UI page's main frame opened on "about:blank". The
// UI session's Page.windowOpen tells its name, features and address just
// before the browser announces the popup's target; the popup's own
// window.name pairs the two. The popup is attached at once: its session
// refuses every document of its main frame but the blank one, and serves
// the app and cache hosts to its frames (the blank document's own requests
// go out through its opener, so the UI's session answers those). Its X
// window is then found and placed, titled and handed to the dock service.

namespace {

// Runs in the UI page. Chromium gives a window.open without features a
// tabbed window with an address bar; a dock is a plain window, so a blank
// open asks for a popup unless the page said otherwise.
constexpr const char* kDockOpenScript = R"JS((() => {
  if (window !== window.top || window.__mivoraDockOpen) return;
  Object.defineProperty(window, '__mivoraDockOpen', { value: true });
  const open = window.open;
  window.open = function (url, target, features) {
    const address = url === undefined || url === null ? '' : String(url);
    if (address === '' || address === 'about:blank') {
      const list = features === undefined || features === null ? '' : String(features);
      if (!/(^|[\s,])popup(\s*=|[\s,]|$)/i.test(list)) features = list ? list + ',popup' : 'popup';
    }
    return open.call(window, url, target, features);
  };
})();)JS";

// A windowOpen whose target has not come within this is forgotten (one
// without a target of its own: a framed page's, a refused one).
constexpr uint64_t kDockOpenKeepMs = 60000;
constexpr size_t kMaxDockOpens = 64;
// How long a dock's X window is looked for, and how often.
constexpr uint64_t kDockWindowWaitMs = 10000;
constexpr TaskLoop::Millis kDockPoll{50};

bool blankAddress(const std::string& url) { return url.empty() || url == "about:blank"; }

std::string windowRole(Display* x, Window w) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    std::string role;
    if (XGetWindowProperty(x, w, XInternAtom(x, "WM_WINDOW_ROLE", False), 0, 64, False, XA_STRING, &type, &format,
                           &items, &after, &data) == Success &&
        data && format == 8)
        role.assign(reinterpret_cast<const char*>(data), items);
    if (data) XFree(data);
    return role;
}

}  // namespace

void ChromiumUiHost::installDockScript() {
    client_->call("Page.addScriptToEvaluateOnNewDocument", Json::object().set("source", kDockOpenScript), session_);
}

void ChromiumUiHost::onWindowOpen(const Json& p) {
    const uint64_t now = monotonicMs();
    while (!dockOpens_.empty() &&
           (now - dockOpens_.front().atMs > kDockOpenKeepMs || dockOpens_.size() >= kMaxDockOpens))
        dockOpens_.pop_front();
    DockOpen open;
    open.url = p.get("url").asString();
    open.name = p.get("windowName").asString();
    // A page asking for no particular window ("_blank") gives its popup no name.
    if (open.name == "_blank") open.name.clear();
    open.features = p.get("windowFeatures");
    open.atMs = now;
    dockOpens_.push_back(std::move(open));
}

void ChromiumUiHost::onPopupCreated(const Json& info) {
    if (!client_ || info.get("type").asString() != "page") return;
    const std::string id = info.get("targetId").asString();
    if (id.empty() || id == targetId_ || docks_.count(id)) return;
    const std::string opener = info.get("openerId").asString();
    auto closePopup = [&] { client_->send("Target.closeTarget", Json::object().set("targetId", id)); };
    if (docks_.count(opener)) {
        // A dock opens nothing.
        logLine("shell: a window.open in a dock refused");
        closePopup();
        return;
    }
    if (opener.empty() || opener != targetId_) return;  // not the UI's: the browser's own
    const std::string frame = info.get("openerFrameId").asString();
    if (!frame.empty() && frame != mainFrameId_) {
        closePopup();  // framed pages open no windows
        return;
    }
    std::string why;
    const std::string session = client_->attach(
        id,
        [this, id](DevToolsEvent& ev) {
            loop_.post([this, id, e = ev] {
                if (!closing_) onDockEvent(id, e);
            });
        },
        &why);
    if (session.empty()) {
        logLine("shell: a popup of the UI could not be attached: %s", why.c_str());
        closePopup();
        return;
    }
    Dock& dock = docks_[id];
    dock.session = session;
    dock.order = ++dockOrder_;
    // The guard first, so nothing but the blank document loads from here on.
    Json patterns = Json::array();
    patterns.push(Json::object().set("urlPattern", std::string(kAppOrigin) + "/*").set("requestStage", "Request"));
    patterns.push(Json::object().set("urlPattern", std::string(kCacheOrigin) + "/*").set("requestStage", "Request"));
    patterns.push(Json::object().set("urlPattern", "*").set("resourceType", "Document").set("requestStage", "Request"));
    client_->send("Fetch.enable", Json::object().set("patterns", patterns), session);
    // The dock's colour where its page paints none.
    client_->send("Emulation.setDefaultBackgroundColorOverride",
                  Json::object().set("color", Json::object().set("r", 5).set("g", 10).set("b", 20).set("a", 1)), session);
    auto onName = [this, id, session](DevToolsReply& r) {
        const bool ok = r.ok();
        std::string name = r.result.get("result").get("value").asString();
        loop_.post([this, id, session, ok, name] {
            if (closing_) return;
            if (ok) return onPopupName(id, session, name);
            onDockTargetDestroyed(id);
            closeDock(id);
        });
    };
    // No time limit: a dialog of the UI page holds its popup's script too,
    // for as long as the user takes.
    client_->send("Runtime.evaluate", Json::object().set("expression", "window.name").set("returnByValue", true),
                  session, std::move(onName), 0);
}

void ChromiumUiHost::onPopupName(const std::string& id, const std::string& session, const std::string& name) {
    auto it = docks_.find(id);
    if (it == docks_.end() || it->second.session != session) return;  // gone meanwhile
    auto open = std::find_if(dockOpens_.begin(), dockOpens_.end(), [&](const DockOpen& o) { return o.name == name; });
    const bool dock = open != dockOpens_.end() && blankAddress(open->url);
    if (!dock) {
        // Another address (sent to the desktop's browser when it was https),
        // or an open the shell did not see: no window.
        if (open != dockOpens_.end()) dockOpens_.erase(open);
        docks_.erase(it);
        closeDock(id);
        return;
    }
    Dock& d = it->second;
    d.name = name;
    d.features = parseDockFeatures(open->features);
    d.createdMs = monotonicMs();
    d.confirmed = true;
    dockOpens_.erase(open);
    keepDockBlank(d);
    findDockWindows();
}

void ChromiumUiHost::onDockEvent(const std::string& id, const DevToolsEvent& ev) {
    if (ev.method != "Fetch.requestPaused") return;
    auto it = docks_.find(id);
    if (it == docks_.end()) return;  // its requests end with the popup
    const std::string session = it->second.session;
    const Json& p = ev.params;
    const std::string requestId = p.get("requestId").asString();
    const Json& request = p.get("request");
    const std::string url = request.get("url").asString();
    const std::string app = std::string(kAppOrigin) + "/";
    const std::string cache = std::string(kCacheOrigin) + "/";
    if (url.compare(0, app.size(), app) == 0)
        return serveFile(requestId, shell_.folders().uiDir, request, false, &session);
    if (url.compare(0, cache.size(), cache) == 0)
        return serveFile(requestId, shell_.folders().cacheDir, request, true, &session);
    // The popup's main frame has the target's id; its frames may load as the UI's do.
    if (p.get("frameId").asString() == id && !dockNavigationAllowed(url)) {
        fail(requestId, "Aborted", &session);
        // (A popup to another address is refused the same way until it closes.)
        if (it->second.confirmed) logLine("shell: navigation in a dock refused");
        return;
    }
    client_->send("Fetch.continueRequest", Json::object().set("requestId", requestId), session);
}

void ChromiumUiHost::onDockTargetChanged(const Json& info) {
    auto it = docks_.find(info.get("targetId").asString());
    if (it == docks_.end()) return;
    Dock& d = it->second;
    d.url = info.get("url").asString();
    keepDockBlank(d);
    refreshDockTitle(d);
}

void ChromiumUiHost::keepDockBlank(const Dock& d) {
    // A document the network guard never sees (a blob: address the page
    // made, or one that came before the guard) is replaced by a blank one at
    // once. The page replaces it itself, so the blank document keeps the
    // UI's origin and the UI its hold on the dock (the browser's own
    // navigation would make it foreign).
    if (!d.confirmed || d.url.empty() || d.url.rfind("about:blank", 0) == 0) return;
    logLine("shell: navigation in a dock refused");
    client_->send("Runtime.evaluate", Json::object().set("expression", "location.replace('about:blank')"), d.session);
}

void ChromiumUiHost::refreshDockTitle(const Dock& d) {
    if (!x_ || !d.window) return;
    // The browser titles the window with the document's title, or with the
    // address while the document has none: that one becomes the studio's name.
    const std::string current = readWindowTitle(x_, d.window);
    const std::string title = dockTitle(current, d.url);
    if (current != title) setDockTitle(x_, d.window, title);
}

void ChromiumUiHost::onDockTargetDestroyed(const std::string& id) {
    auto it = docks_.find(id);
    if (it == docks_.end()) return;
    if (dockService_) dockService_->remove(id);
    if (it->second.window) logLine("shell: dock window %lu closed", it->second.window);
    docks_.erase(it);
}

void ChromiumUiHost::closeDock(const std::string& targetId) {
    if (client_ && !client_->closed()) client_->send("Target.closeTarget", Json::object().set("targetId", targetId));
}

void ChromiumUiHost::findDockWindows() {
    std::vector<std::pair<uint64_t, std::string>> waiting;
    for (const auto& [id, d] : docks_)
        if (d.confirmed && !d.window && !d.lost) waiting.emplace_back(d.order, id);
    if (waiting.empty() || !x_ || !client_) return armDockTimer(false);
    std::sort(waiting.begin(), waiting.end());
    if (!window_) watchWindow();
    std::vector<Window> fresh;
    if (window_) {
        // The browser makes its windows in the order the popups came, and an
        // X client's window ids grow: the unclaimed popup windows, oldest
        // first, belong to the waiting docks, oldest first. The main window
        // and the docks already placed are claimed; a popup is a "pop-up"
        // window (the browser's own windows and tabbed windows are not).
        for (Window w : browserWindows(x_, client_->pid())) {
            if (w == window_ || windowRole(x_, w) != "pop-up") continue;
            const bool claimed = std::any_of(docks_.begin(), docks_.end(),
                                             [w](const auto& entry) { return entry.second.window == w; });
            if (!claimed) fresh.push_back(w);
        }
        std::sort(fresh.begin(), fresh.end());
    }
    size_t next = 0;
    const uint64_t now = monotonicMs();
    bool still = false;
    for (const auto& [order, id] : waiting) {
        Dock& d = docks_[id];
        if (next < fresh.size()) {
            showDock(id, d, fresh[next++]);
        } else if (now - d.createdMs > kDockWindowWaitMs) {
            d.lost = true;
            logLine("shell: no window found for a dock");
        } else {
            still = true;
        }
    }
    armDockTimer(still);
}

void ChromiumUiHost::showDock(const std::string& id, Dock& d, unsigned long window) {
    d.window = window;
    const double scale = dockScale(x_);
    const DockPlacement place = placeDock(d.features, scale, listMonitors());
    // The browser's popup window is its client area (the frame is the
    // window manager's), so the placement's size is the window's.
    XWindowAttributes attrs;
    if (place.placed) {
        XMoveResizeWindow(x_, window, place.x, place.y, static_cast<unsigned>(place.width),
                          static_cast<unsigned>(place.height));
    } else if (XGetWindowAttributes(x_, window, &attrs) &&
               (attrs.width != place.width || attrs.height != place.height)) {
        XResizeWindow(x_, window, static_cast<unsigned>(place.width), static_cast<unsigned>(place.height));
    }
    // Every title the browser writes is looked at.
    XSelectInput(x_, window, PropertyChangeMask);
    refreshDockTitle(d);
    if (dockService_) dockService_->add(id, d.name, window, scale);
    logLine("shell: dock %s opened in window %lu", Json(d.name).dump().c_str(), window);
}

void ChromiumUiHost::onDockProperty(unsigned long window, unsigned long atom) {
    if (!x_ || atom != XInternAtom(x_, "_NET_WM_NAME", False)) return;
    for (const auto& [id, d] : docks_)
        if (d.window == window) return refreshDockTitle(d);
}

void ChromiumUiHost::armDockTimer(bool on) {
    if (on && !dockTimer_) {
        dockTimer_ = loop_.every(kDockPoll, [this] {
            if (!closing_) findDockWindows();
        });
    } else if (!on && dockTimer_) {
        loop_.cancel(dockTimer_);
        dockTimer_ = 0;
    }
}
