// The TikTok module of the shell: the account link (login and profile
// windows, the session cookie and its credential), TikTok LIVE rooms (create,
// keep alive, end, with the engine's stream started into them) and the
// queries and moderation requests of the TikTok pages. The UI's "tiktok."
// requests arrive through handle() on the UI thread; each answers itself
// through HostHooks::post ("host.reply"), and the room's progress reaches
// the UI as "tiktok.state" events, the link's as "tiktok.linked".
//
// Threads:
// - UI thread: init, openLogin, handle, shutdown, and every window handler.
// - one worker per network request of an op (status, go-live, end-live,
//   people, games, moderation), each on a thread of the module's own
//   (`workers_`). They run on after shutdown(), which leaves a room and its
//   stream to the engine's stop; the module's end breaks off their requests
//   and joins them. Each holds the module's shared state, and reaches the
//   shell only through its hooks' gate, closed at the module's end, so one
//   held past the bound of that join is left behind safely;
// - the ping thread of the running room (joinable, one at a time);
// - any thread (the chat relay's): cookie().
// Locks, in their order: `liveMutex` (the going-live steps of a go-live
// worker against the start of an end-live, so a room never goes live after
// its end was asked for, nor its stream starts after the stop), then
// `sessionMutex` (cookie, room id, stream id: held only to copy or assign
// them, and to delete the credential of an expired session), then
// `pingMutex` (the ping thread object; a thread is moved out under it and
// joined outside it). No request is made and no hook is called under
// `sessionMutex` (but the credential's deletion) or `pingMutex`. The hooks'
// gate is taken last, around each hook.
// Secrets: the cookie and the push address never reach a log line or an event.
#pragma once

#include "libs/common/json.h"
#include "shell/job_threads.h"
#include "shell/request_table.h"
#include "shell/services.h"
#include "shell/tiktok_api.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

class TiktokWindows;
struct TiktokState;

class TiktokModule {
public:
    // `windows` (may be null: no window ever opens) outlives the module.
    TiktokModule(TiktokEndpoints endpoints, TiktokWindows* windows);
    // shutdown(), then the requests in flight are broken off and their
    // workers joined; no hook is called after it.
    ~TiktokModule();
    TiktokModule(const TiktokModule&) = delete;
    TiktokModule& operator=(const TiktokModule&) = delete;

    // Start-up, once, before the UI exists: takes the hooks and the stored
    // session ("tiktok-session").
    void init(const HostHooks& hooks);
    // "tiktok.link" (empty user name: the login window) and "tiktok.profile"
    // (a checked user name: that user's page). False when no window opened.
    bool openLogin(const std::string& username);
    // "tiktok.status", "tiktok.unlink", "tiktok.goLive", "tiktok.endLive",
    // "tiktok.games", "tiktok.people", "tiktok.moderate" (the module's
    // request table); others are ignored.
    void handle(const Json& request);
    // The main window is going: the ping thread ends (waiting up to 3 s for an
    // end-live worker first). The room is not ended, the stream not stopped.
    void shutdown();

    // The linked account's cookie header, "" when none (the chat relay's
    // cookie hook). Any thread.
    std::string cookie() const;
    // Whether any worker of this module still runs (tests wait for it).
    bool busy() const;
    // Replaces the waits of the ping (100 ms steps) and of the privacy check
    // (600 ms); before init. Called on the ping and go-live threads.
    void setSleep(std::function<void(int ms)> sleep);

private:
    RequestTable makeRequestTable();
    // Runs `work` on a worker thread; `what` names it in the log when none
    // can be made.
    void spawn(const char* what, std::function<void()> work);
    // The account link (UI thread).
    void onNavigatedOrTimer(int window);
    void onCookies(int window, bool ok, const std::vector<std::pair<std::string, std::string>>& cookies);
    void status(const Json& request);
    void unlink(const Json& request);
    // The room.
    void goLive(const Json& request);
    void endLive(const Json& request);
    // Queries and moderation.
    void games(const Json& request);
    void people(const Json& request);
    void moderate(const Json& request);

    std::shared_ptr<TiktokState> state_;
    TiktokWindows* windows_;
    struct LinkWindow {
        bool captured = false;  // a profile window, or a login window whose session was taken
    };
    std::map<int, LinkWindow> linkWindows_;  // UI thread only
    // Window handlers hold it weakly: a window that reports after the module
    // went finds it gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    JobThreads workers_{"tiktok"};
    const RequestTable requests_;
};
