// The main window on Linux: Chromium's app window (`chromium --app`) driven
// over the DevTools protocol on its pipe. The shell answers every request of
// the app and cache hosts from its folders (Fetch), keeps the main frame on
// the app host, carries web messages both ways (a binding and an injected
// `window.chrome.webview`), turns the window's close into the UI's close
// handshake (beforeunload), and finds the window on X for the preview and
// for a second start.
//
// Threads: the DevTools client's I/O thread only posts what it receives to
// the shell's loop; everything here runs on the UI thread. Once close() ran,
// what the browser still reports (tasks queued before the loop ended) is
// ignored.
#pragma once

#include "libs/common/failure.h"
#include "libs/common/json.h"
#include "libs/common/task_loop.h"
#include "shell/dock_windows.h"
#include "shell/overlay_previews.h"
#include "shell/ui_host.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

struct _XDisplay;  // Xlib's Display, kept out of this header (its macros clash)
class DevToolsClient;
struct DevToolsEvent;
class Shell;

class ChromiumUiHost : public UiHost {
public:
    ChromiumUiHost(Shell& shell, TaskLoop& loop);
    ~ChromiumUiHost() override;

    // Starts the browser, attaches to its app page, sets up interception and
    // the message bridge, and navigates to the entry page. False with the
    // reason when the browser cannot run (the shell then runs without UI).
    Result<> start();
    // The host whose overlay pages the UI may frame; empty: none. Before start().
    void setOverlayConfig(OverlayConfig config) { overlay_ = std::move(config); }

    bool hasView() const override { return viewReady_; }
    void postMessage(const std::string& json) override;
    unsigned long windowId() override;
    void raise() override;
    void hide() override;
    void openDevTools() override;
    void close() override;

    // The browser's process id (tests, window lookup).
    int browserPid() const;
    // The browser's DevTools connection (the TikTok windows open through
    // it); null before start().
    DevToolsClient* devtools() { return client_.get(); }

    // Docks: the UI page's window.open("about:blank", name, features). The
    // service styles them; set before start().
    void setDocks(X11DockWindows* docks) { dockService_ = docks; }
    // Closes one dock's popup (shut-down, the service's closeAll).
    void closeDock(const std::string& targetId);

private:
    void onPageEvent(const DevToolsEvent& ev);
    void onBrowserEvent(const DevToolsEvent& ev);
    void onRequestPaused(const Json& params);
    // Answers on the UI page's session, or on `session` when given (a dock's).
    void serveFile(const std::string& requestId, const std::string& root, const Json& request, bool openToAll,
                   const std::string* session = nullptr);
    void fail(const std::string& requestId, const char* reason, const std::string* session = nullptr);
    void onBinding(const Json& params);
    void onDialog(const Json& params);
    void openOutside(const std::string& url);
    void watchWindow();
    void dispatchX();

    // Overlay previews: the optional page script in every document, and the
    // overlay pages' frame-blocking headers dropped, on the UI page and on
    // every frame of it that runs in another process (reached through
    // auto-attached sessions). setupPreviews adds the script and the
    // auto-attach to a page's session and gives the patterns to merge into
    // its one "Fetch.enable"; that session's event handler (I/O thread)
    // calls routeAttachedFrame, its UI-thread side onFrameAttached for
    // "Target.attachedToTarget" and onOverlayResponse for response-stage
    // pauses.
    Json setupPreviews(const std::string& session);
    Json autoAttachParams() const;
    void routeAttachedFrame(const DevToolsEvent& ev);  // I/O thread
    void onFrameAttached(const Json& params);
    void onFrameEvent(const DevToolsEvent& ev);
    void onOverlayResponse(const Json& params, const std::string& session);

    Shell& shell_;
    TaskLoop& loop_;
    std::unique_ptr<DevToolsClient> client_;
    std::string targetId_;
    std::string session_;
    std::string mainFrameId_;
    int mainContextId_ = 0;  // the UI page's own script world; 0 while none
    bool viewReady_ = false;
    bool closing_ = false;
    uint64_t navigationRequestedMs_ = 0;
    OverlayConfig overlay_;
    std::string pageScript_;  // mivora-demo.js of the UI folder; empty: none
    bool pageScriptRead_ = false;

    _XDisplay* x_ = nullptr;  // window lookups and size changes
    unsigned long window_ = 0;
    int width_ = 0, height_ = 0;

    // Docks.
    struct DockOpen {  // a Page.windowOpen of the UI page, waiting for its target
        std::string url, name;
        Json features;
        uint64_t atMs = 0;
    };
    struct Dock {
        std::string session;
        std::string name;
        std::string url;  // the document's, as the browser reports it
        DockFeatures features;
        uint64_t order = 0;     // creation order
        uint64_t createdMs = 0;
        unsigned long window = 0;
        bool confirmed = false;  // its window.open was a blank one
        bool lost = false;       // no window found in time
    };
    void onWindowOpen(const Json& params);
    void onPopupCreated(const Json& targetInfo);
    void onPopupName(const std::string& targetId, const std::string& session, const std::string& name);
    void onDockEvent(const std::string& targetId, const DevToolsEvent& ev);
    void onDockTargetChanged(const Json& targetInfo);
    void onDockTargetDestroyed(const std::string& targetId);
    void findDockWindows();
    void showDock(const std::string& targetId, Dock& dock, unsigned long window);
    void onDockProperty(unsigned long window, unsigned long atom);
    void refreshDockTitle(const Dock& dock);
    void keepDockBlank(const Dock& dock);
    void armDockTimer(bool on);
    void installDockScript();

    X11DockWindows* dockService_ = nullptr;
    std::deque<DockOpen> dockOpens_;
    std::map<std::string, Dock> docks_;  // by target id
    uint64_t dockOrder_ = 0;
    TaskLoop::TimerId dockTimer_ = 0;  // while a dock's window is looked for
};
