// Browser sources: one host thread owns every browser connection and every
// page; the render thread (BrowserSource handles, the browser commands) and
// the browsers' DevTools threads reach the pages only by posting tasks.
//
// Each browser profile ("shared", or a source id for a page with its own
// sound) is one chromium-headless-shell process with its own user data
// folder, playing into its own PulseAudio null sink; each page is a target
// of it, drawn by its screencast (PNG, which keeps alpha) into the page's
// PageCapture.
//
// Locks: `mutex_` (views_) before a view's `mutex` (settings, state,
// message), never the other way; a view's `captureMutex` (its capture
// pointer) is never held with its `mutex`. Every other field of a view and
// envs_ belong to the host thread.
#pragma once

#include "browser/page_capture.h"
#include "libs/common/task_loop.h"
#include "libs/seams/page_services.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class DevToolsClient;
class MediaCache;

// One page.
struct BrowserView {
    explicit BrowserView(std::string viewId) : id(std::move(viewId)) {}

    std::mutex mutex;  // guards the settings, state and message
    const std::string id;
    std::string profile;
    std::string url;
    std::string css;
    int width = 0, height = 0;
    float scale = 1.0f;
    bool audible = true;
    bool shown = true;
    bool released = false;
    std::string state = "waiting";
    std::string message;

    // Host thread.
    std::string targetId;
    std::string sessionId;
    bool creating = false;
    bool closed = false;
    bool navigated = false;
    std::string appliedUrl;
    std::string appliedCss;
    std::string cssScriptId;
    std::string muteScriptId;
    int appliedMuted = -1;  // -1: never applied
    int appliedWidth = 0, appliedHeight = 0;
    float appliedScale = 0;
    int generation = 0;
    int failedTries = 0;
    double clockOffsetMs = 0;
    bool outcomePending = false;  // the current navigation has no outcome yet
    bool committed = false;       // ... and its document has committed
    int loadSerial = 0;           // counts loads, for their watchdog
    bool castPending = false;     // the screencast is to be (re)started at castWidth x castHeight
    int castWidth = 0, castHeight = 0;
    bool mediaFilter = false;     // the page's media requests pause for the media cache
    int scriptsInFlight = 0;      // page scripts sent and not yet answered
    bool navigationHeld = false;  // apply() waits for them before it navigates
    std::string localTestedUrl;   // the address pageIsLocal was worked out for
    bool pageIsLocal = false;

    std::mutex captureMutex;  // guards capture
    std::shared_ptr<PageCapture> capture;
};

class BrowserHost final : public PageService {
public:
    struct Options {
        // Empty: Debian's binary itself (its /usr/bin name is a shell script
        // that does not exec, which would hide the browser's process and
        // outlive a kill), else chromium-headless-shell on PATH.
        std::string program;
        // Folder under which each profile keeps its user data; empty: the
        // user's local folder + "/BrowserSources".
        std::string dataRoot;
        // The page media cache (the engine owns it and stops it after
        // shutDown()); null: every media request goes to the network.
        MediaCache* mediaCache = nullptr;
    };
    explicit BrowserHost(Options options);
    ~BrowserHost() override;  // shutDown()
    BrowserHost(const BrowserHost&) = delete;
    BrowserHost& operator=(const BrowserHost&) = delete;

    // Render thread.
    std::unique_ptr<PageHandle> open(const std::string& sourceId) override;
    void keep(const std::vector<std::string>& ids);
    void event(const std::string& id, const std::string& detailJson);
    void sampleMode(const std::string& from, const std::string& to);
    void setCanvasFps(int fps);
    // Main thread at the engine's end: closes every page and browser, joins
    // the host thread. Later calls do nothing. Every task is bounded (a
    // browser's close at 2 s, a sink's unloading at 3 s), so the join has
    // no bound of its own.
    void shutDown();

    // Queues a task on the host thread (starting it on first use); false
    // (the task dropped) once the shut-down has begun. A task that throws
    // is logged and the thread goes on.
    bool post(std::function<void()> task);

    int canvasFps() const { return canvasFps_.load(); }

    // The parts of a page's life that run on the host thread.
    void apply(const std::shared_ptr<BrowserView>& view);
    void reloadPage(const std::shared_ptr<BrowserView>& view);

private:
    struct Env;
    friend class BrowserSourceHandle;

    // A timed task (a retry, a load's watchdog) on the host thread.
    void postAfter(int ms, std::function<void()> task);
    Env* withEnv(const std::string& profile, std::string* error);
    void create(const std::shared_ptr<BrowserView>& view);
    void setupPage(const std::shared_ptr<BrowserView>& view, Env* env);
    void close(const std::shared_ptr<BrowserView>& view);
    void pruneEnvironments();
    void restartBrowser(const std::string& profile, Env* gone);
    void startCapture(const std::shared_ptr<BrowserView>& view, int pw, int ph);
    void startScreencast(const std::shared_ptr<BrowserView>& view);
    void navigate(const std::shared_ptr<BrowserView>& view, const std::string& url);
    void watchLoad(const std::shared_ptr<BrowserView>& view);
    void onOutcome(const std::shared_ptr<BrowserView>& view, int generation, const std::string& netError, int status);
    void retryLater(const std::shared_ptr<BrowserView>& view);
    void onPageEvent(const std::shared_ptr<BrowserView>& view, const std::string& method, const class Json& params);
    void onPageMessage(const std::shared_ptr<BrowserView>& view, const std::string& message);
    bool pageIsLocal(const std::shared_ptr<BrowserView>& view);
    // One paused media request of a page: answered from the media cache,
    // let through to the network, or parked until the download has its
    // bytes (attempt 0 may park; a resumed one may not).
    void media(const std::shared_ptr<BrowserView>& view, const class Json& paused, int attempt);
    void resumeParkedRequest(int id);
    // A script for the page's documents (added or removed): counted until
    // answered, so that a navigation waits for it (see apply).
    void sendScript(const std::shared_ptr<BrowserView>& view, const char* method, class Json params,
                    std::function<void(const class Json& result)> onAnswer = {});
    void send(const std::shared_ptr<BrowserView>& view, const char* method, class Json params,
              std::function<void(bool ok, const class Json& result, const std::string& error)> done = {},
              int timeoutMs = -1);
    static void setState(BrowserView& view, const char* state, std::string message);

    const Options options_;
    std::string dataRoot_;
    ArrivalShift arrivalShift_;
    std::atomic<int> canvasFps_{30};

    std::mutex mutex_;  // views_
    std::map<std::string, std::shared_ptr<BrowserView>> views_;

    // Host thread.
    std::map<std::string, std::unique_ptr<Env>> envs_;
    // Media requests waiting for the download in progress: the paused
    // request itself is the deferral, answered when the cache calls back.
    struct ParkedRequest {
        std::shared_ptr<BrowserView> view;
        std::string sessionId;
        std::shared_ptr<class Json> paused;  // the Fetch.requestPaused parameters
    };
    std::map<int, ParkedRequest> parkedRequests_;
    int nextParkedId_ = 0;

    // The host thread ("browser-host"), last: its tasks use every field above.
    TaskLoop loop_{"browser-host"};
};
