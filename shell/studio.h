// The studio shell as the user starts it: its settings, read once from the
// environment, and `Studio`, which owns the shell's parts. The parts are
// members made in the order they need each other (each one is given only
// parts made before it) and destroyed in reverse at the end, so no part
// outlives what it calls: the UI loop first and last, then the instance
// lock, the credentials and the pickers, the core (`Shell`), the hotkeys,
// the UI host, the docks, the TikTok windows and module, the chat and
// TikTok integrations, and the media worker. A part whose threads post to
// the core joins them (or closes their gate) in its destructor, before the
// core goes.
//
// Threads: the UI thread makes the Studio, runs it and destroys it.
#pragma once

#include "libs/common/failure.h"
#include "libs/common/task_loop.h"
#include "shell/chat_relay.h"
#include "shell/chromium_host.h"
#include "shell/dock_windows.h"
#include "shell/file_dialogs.h"
#include "shell/hotkeys.h"
#include "shell/integrations.h"
#include "shell/keyring_credentials.h"
#include "shell/media_assets.h"
#include "shell/overlay_previews.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
#include "shell/tiktok.h"
#include "shell/tiktok_api.h"
#include "shell/tiktok_chromium.h"

#include <memory>
#include <string>

// Everything the shell takes from its environment, read at start-up in one
// place; no part reads the environment for itself afterwards.
struct StudioSettings {
    ShellSettings shell;          // folders, test mode, engine stop wait, destination rules
    OverlayConfig overlay;        // MIVORA_OVERLAY_HOST; empty host: none
    std::string testDialogAnswer;  // MIVORA_TEST_DIALOG_PATH: every picker's answer in test mode
    ChatRelayOptions chat;
    TiktokEndpoints tiktok;
};
StudioSettings studioSettingsFromEnvironment();

// Process-wide state, first thing in main, before any thread exists: the
// close signals (SIGTERM, SIGINT) blocked in every thread (the studio hears
// them on a signalfd), SIGPIPE ignored, and Xlib's error handler, which
// logs instead of ending the program (windows of other programs may vanish
// between two requests).
void prepareProcess();

// One shell per data root, and its folders. The instance lock (null when
// none could be had: the shell goes on without it), or that another shell
// of this root runs (asked to come to the front); a failure when a folder
// cannot be made.
struct DataRootClaim {
    bool otherShellRuns = false;
    std::unique_ptr<SingleInstance> instance;
};
Result<DataRootClaim> claimDataRoot(const StudioSettings& settings);

class Studio {
public:
    Studio(StudioSettings settings, std::unique_ptr<SingleInstance> instance);
    ~Studio();
    Studio(const Studio&) = delete;
    Studio& operator=(const Studio&) = delete;

    // Starts the engine, the integrations and the UI, and runs the UI
    // thread's loop until the shut-down order has run; the exit code.
    int run();

private:
    void onCloseSignals();

    const StudioSettings settings_;
    TaskLoop loop_{"ui"};
    std::unique_ptr<SingleInstance> instance_;
    KeyringCredentials credentials_;
    ZenityDialogs dialogs_;
    Shell shell_;
    X11Hotkeys hotkeys_;
    ChromiumUiHost ui_;
    X11DockWindows docks_;
    ChromiumTiktokWindows tiktokWindows_;
    TiktokModule tiktok_;
    ShellIntegrations integrations_;
    MediaAssetWorker media_;
    int closeSignals_ = -1;  // signalfd of SIGTERM and SIGINT
    int closeSignalCount_ = 0;
};
