// The shell's core on its UI thread: the state the main window's procedure
// kept (uiReady, quitRequested, the engine lines held before "init", the
// hotkey actions), the bridge between the UI page and the engine, and the
// table of the UI's requests. Browser, X and services are reached through
// interfaces, so the core runs in tests without any of them.
//
// Threads: every method runs on the UI thread (the one that runs the
// TaskLoop), except postToUi, hostReply, sendToEngine and the integration
// streams, which any thread may call. Each picker waits for the user on a
// thread of the shell's own (`pickers_`), joined when the shell goes.
#pragma once

#include "libs/common/json.h"
#include "libs/common/task_loop.h"
#include "libs/credentials/destinations.h"
#include "libs/credentials/secret_store.h"  // isStreamKeyName
#include "shell/desktop_opener.h"
#include "shell/engine_bridge.h"
#include "shell/job_threads.h"
#include "shell/request_table.h"
#include "shell/services.h"
#include "shell/shell_folders.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class HotkeyGrabber;
class UiHost;

// Engine lines that arrive before the UI's "init", in arrival order. Of the
// periodic snapshots ("levels", "stats": told by their "ev") only the
// newest of each kind is kept. Beyond a byte limit the oldest lines go.
class PendingEngineLines {
public:
    explicit PendingEngineLines(size_t maxBytes = size_t(16) << 20) : maxBytes_(maxBytes) {}
    void add(std::string line);
    std::deque<std::string> take();
    size_t size() const { return lines_.size(); }
    uint64_t dropped() const { return dropped_; }

private:
    struct Held {
        std::string line;
        std::string snapshot;  // the "ev" of a periodic snapshot; empty for any other line
    };
    size_t maxBytes_;
    size_t bytes_ = 0;
    uint64_t dropped_ = 0;
    std::deque<Held> lines_;
};

// What "open.url" opens: https addresses, and plain http only on this
// machine's own two names, compared as parsed hosts.
bool isOpenableUrl(const std::string& url);
bool isProfileName(const std::string& name);

// The shell's settings, read once at start-up (studio.h reads them from the
// environment).
struct ShellSettings {
    ShellFolders folders;
    // MIVORA_STUDIO_TEST: tests run the shell, so nothing is opened on the
    // desktop (no browser, no error dialog) and the engine's wait may be short.
    bool testMode = false;
    // The engine's wait at shut-down before it is killed.
    int engineStopWaitMs = 20000;
    // The "/app" rule of the stream destinations (its ingest domain).
    DestinationRules destinationRules;
};

class Shell {
public:
    Shell(TaskLoop& loop, ShellSettings settings);
    // Stops the engine, closes the open pickers and joins their threads.
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    const ShellFolders& folders() const { return settings_.folders; }
    const ShellSettings& settings() const { return settings_; }
    // The services, before the start. Those other than the credentials and
    // the dialogs may go before the shell, once the loop has ended.
    void setServices(ShellServices services) { services_ = services; }
    void setUiHost(UiHost* host) { ui_ = host; }
    void setHotkeys(HotkeyGrabber* hotkeys) { hotkeys_ = hotkeys; }
    // Runs the shut-down order's last step once everything is stopped
    // (the studio: leave the loop).
    void setOnDestroyed(std::function<void()> fn) { onDestroyed_ = std::move(fn); }
    // The program started for the engine (appDir/mivora-engine by default).
    void setEngineProgram(std::string program);
    void setDestinationRules(DestinationRules rules) { settings_.destinationRules = std::move(rules); }
    // The desktop's opener of addresses and folders (the UI host's too).
    DesktopOpener& desktop() { return desktop_; }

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
    // The window is gone or must go: the shut-down order. Nothing reaches
    // the UI or the engine from the UI's side after it.
    void destroy();
    // One message from the UI page (already parsed).
    void handleUiMessage(const Json& message);

    bool uiReady() const { return uiReady_; }
    bool quitRequested() const { return quitRequested_; }
    bool destroyed() const { return destroyed_; }
    const std::vector<std::string>& hotkeyActions() const { return hotkeyActions_; }

    // Integration streams (HostHooks::streamStart / streamStop); any thread.
    void startIntegrationStream(const std::string& url, const std::string& secret, const Json& options);
    void stopIntegrationStream();

private:
    RequestTable makeRequestTable();
    void deliver(const std::string& json);
    void answerUnavailable(const Json& request);
    bool credRead(const std::string& name, std::string& out);
    StreamKeyReader streamKeyReader();
    Json resolveDestination(const Json& destination);
    Json startStream(const Json& request);
    Json setHotkeys(const Json& request);
    void openWithDesktop(const std::string& target);

    // The rows of the request table, one per "op".
    void reqInit(const Json& r);
    void reqSave(const Json& r);
    void reqCredSet(const Json& r);
    void reqCredGet(const Json& r);
    void reqCredDel(const Json& r);
    void reqStreamStart(const Json& r);
    void reqDialog(const Json& r);
    void reqOpenUrl(const Json& r);
    void reqOpenPath(const Json& r);
    void reqMkdir(const Json& r);
    void reqCacheClear(const Json& r);
    void reqEngineRestart(const Json& r);
    void reqAppQuit(const Json& r);
    void reqDevtools(const Json& r);
    void reqDockStyle(const Json& r);
    void reqHotkeysSet(const Json& r);
    void reqTiktokLink(const Json& r);
    void reqTiktokProfile(const Json& r);
    void reqIntegrations(const Json& r);  // every other "tiktok." and "chat."
    void reqMedia(const Json& r);         // "media."

    TaskLoop& loop_;
    ShellSettings settings_;
    ShellServices services_;
    UiHost* ui_ = nullptr;
    HotkeyGrabber* hotkeys_ = nullptr;
    std::unique_ptr<EngineBridge> engine_;
    std::function<void()> onDestroyed_;
    DesktopOpener desktop_;
    const RequestTable requests_;

    bool uiReady_ = false;
    bool quitRequested_ = false;
    bool destroyed_ = false;
    PendingEngineLines pending_;
    std::string heldFatal_;  // an engine start failure before the UI's init
    int hotkeyCount_ = 0;
    std::vector<std::string> hotkeyActions_;
    // Last: its threads call into the members above until they are joined.
    JobThreads pickers_{"dialog"};
};
