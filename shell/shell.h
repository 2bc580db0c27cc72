// The shell's core on its UI thread: the state the main window's procedure
// kept (uiReady, quitRequested, the engine lines held before "init", the
// hotkey actions), the bridge between the UI page and the engine, and the
// dispatcher of the UI's requests. Browser, X and services are reached
// through interfaces, so the core runs in tests without any of them.
//
// Threads: every method runs on the UI thread (the EventLoop's), except
// postToUi, hostReply and sendToEngine, which any thread may call.
#pragma once

#include "libs/common/json.h"
#include "libs/credentials/destinations.h"
#include "libs/credentials/secret_store.h"  // isStreamKeyName
#include "shell/engine_bridge.h"
#include "shell/event_loop.h"
#include "shell/services.h"
#include "shell/shell_folders.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class HotkeyGrabber;
class UiHost;

// Engine lines that arrive before the UI's "init". The periodic "levels" and
// "stats" are snapshots: only the newest of each is kept. Everything else is
// kept in arrival order up to a byte limit, beyond which the oldest go.
class PendingEngineLines {
public:
    explicit PendingEngineLines(size_t maxBytes = size_t(16) << 20) : maxBytes_(maxBytes) {}
    void add(std::string line);
    std::deque<std::string> take();
    size_t size() const { return lines_.size(); }
    uint64_t dropped() const { return dropped_; }

private:
    size_t maxBytes_;
    size_t bytes_ = 0;
    uint64_t dropped_ = 0;
    std::deque<std::string> lines_;
};

// What "open.url" opens: https addresses, and plain http only on this
// machine's own two names, compared as parsed hosts.
bool isOpenableUrl(const std::string& url);
// Keeps ASCII letters, digits, "-" and "_", at most 80 bytes.
std::string safeFolderName(const std::string& name);
bool isProfileName(const std::string& name);

class Shell {
public:
    Shell(EventLoop& loop, ShellFolders folders, ShellServices services);
    ~Shell();

    const ShellFolders& folders() const { return folders_; }
    EventLoop& loop() { return loop_; }
    void setUiHost(UiHost* host) { ui_ = host; }
    void setHotkeys(HotkeyGrabber* hotkeys) { hotkeys_ = hotkeys; }
    // Runs the shut-down order's last step once everything is stopped
    // (main: leave the loop).
    void setOnDestroyed(std::function<void()> fn) { onDestroyed_ = std::move(fn); }
    // The engine's wait at shut-down (20 s by default).
    void setShutdownWaitMs(int ms) { shutdownWaitMs_ = ms; }
    // The program started for the engine (appDir/mivora-engine by default).
    void setEngineProgram(std::string program);
    // The "/app" rule of the stream destinations (its ingest domain).
    void setDestinationRules(DestinationRules rules) { destinationRules_ = std::move(rules); }
    // The X window of the main window as the last picker saw it (the
    // owner of the dialogs), 0 while unknown; any thread.
    unsigned long dialogOwner() const { return dialogOwner_.load(); }

    // Start-up: the engine, then the integrations' hooks.
    void startEngine();
    void stopEngine(int waitMs);
    void startIntegrations();
    EngineBridge& engine() { return *engine_; }

    // Any thread.
    void postToUi(Json value);
    void hostReply(const Json& request, Json reply);
    void sendToEngine(const Json& command);

    // The main window's messages, on the UI thread.
    void onEngineLine(std::string line);
    void onEngineEnded();
    void onHotkey(int id);
    void onResized();
    // A close request (the window's close button, SIGTERM): asks the UI when
    // it is ready, else the window goes.
    void requestClose();
    // The window is gone or must go: the shut-down order.
    void destroy();
    // One message from the UI page (already parsed).
    void handleUiMessage(const Json& message);

    bool uiReady() const { return uiReady_; }
    bool quitRequested() const { return quitRequested_; }
    bool destroyed() const { return destroyed_; }
    const std::vector<std::string>& hotkeyActions() const { return hotkeyActions_; }

    // Integration streams (HostHooks::streamStart / streamStop).
    void startIntegrationStream(const std::string& url, const std::string& secret, const Json& options);
    void stopIntegrationStream();

private:
    void deliver(const std::string& json);
    void handleRequest(const std::string& op, const Json& request);
    void answerInit(const Json& request);
    Json startStream(const Json& request);
    Json setHotkeys(const Json& request);
    bool credRead(const std::string& name, std::string& out);
    Json resolveDestination(const Json& destination);
    StreamKeyReader streamKeyReader();
    void answerDialog(const std::string& op, const Json& request);

    EventLoop& loop_;
    ShellFolders folders_;
    ShellServices services_;
    UiHost* ui_ = nullptr;
    HotkeyGrabber* hotkeys_ = nullptr;
    std::unique_ptr<EngineBridge> engine_;
    std::function<void()> onDestroyed_;
    int shutdownWaitMs_ = 20000;
    DestinationRules destinationRules_;
    std::atomic<unsigned long> dialogOwner_{0};

    bool uiReady_ = false;
    bool quitRequested_ = false;
    bool destroyed_ = false;
    PendingEngineLines pending_;
    std::string heldFatal_;  // an engine start failure before the UI's init
    int hotkeyCount_ = 0;
    std::vector<std::string> hotkeyActions_;
    int testMode_ = -1;  // looked up on the first "open.url"
};
