// The main window on Linux: Chromium's app window (`chromium --app`) driven
// over the DevTools protocol on its pipe. The shell answers every request of
// the app and cache hosts from its folders (Fetch), keeps the main frame on
// the app host, carries web messages both ways (a binding and an injected
// `window.chrome.webview`), turns the window's close into the UI's close
// handshake (beforeunload), and finds the window on X for the preview and
// for a second start.
//
// Threads: the DevTools client's I/O thread only posts what it receives to
// the shell's loop; everything here runs on the UI thread.
#pragma once

#include "libs/common/json.h"
#include "shell/overlay_previews.h"
#include "shell/ui_host.h"

#include <cstdint>
#include <memory>
#include <string>

struct _XDisplay;  // Xlib's Display, kept out of this header (its macros clash)
class DevToolsClient;
struct DevToolsEvent;
class EventLoop;
class Shell;

class ChromiumUiHost : public UiHost {
public:
    ChromiumUiHost(Shell& shell, EventLoop& loop);
    ~ChromiumUiHost() override;

    // Starts the browser, attaches to its app page, sets up interception and
    // the message bridge, and navigates to the entry page. False with the
    // reason when the browser cannot run (the shell then runs without UI).
    bool start(std::string* error);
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

private:
    void onPageEvent(const DevToolsEvent& ev);
    void onBrowserEvent(const DevToolsEvent& ev);
    void onRequestPaused(const Json& params);
    void serveFile(const std::string& requestId, const std::string& root, const Json& request, bool openToAll);
    void fail(const std::string& requestId, const char* reason);
    void onBinding(const Json& params);
    void onDialog(const Json& params);
    void openOutside(const std::string& url);
    void watchWindow();
    void dispatchX();
    bool testMode() const;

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
    EventLoop& loop_;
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
};
