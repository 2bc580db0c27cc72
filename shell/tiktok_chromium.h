// The TikTok windows in the shell's Chromium: each is a page target of its
// own window (Target.createTarget), attached in flattened mode; a load of
// its page counts as a completed navigation, its poll timer is a timer of
// the shell's loop, and its cookies come from Network.getCookies for the
// site's address. A window the user closes ends its session
// (Inspector.detached), which is how its closing is heard.
//
// Threads: the DevTools client's I/O thread only posts to the loop; every
// method and every handler runs on the UI thread.
#pragma once

#include "libs/common/task_loop.h"
#include "shell/tiktok_windows.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

class DevToolsClient;
struct DevToolsEvent;

class ChromiumTiktokWindows final : public TiktokWindows {
public:
    // `browser` gives the shell's browser connection, null while there is none.
    ChromiumTiktokWindows(TaskLoop& loop, std::function<DevToolsClient*()> browser);
    ~ChromiumTiktokWindows() override;
    ChromiumTiktokWindows(const ChromiumTiktokWindows&) = delete;
    ChromiumTiktokWindows& operator=(const ChromiumTiktokWindows&) = delete;

    int open(const TiktokWindowRequest& request, Handlers handlers) override;
    void cookies(int window, const std::string& url,
                 std::function<void(bool ok, TiktokCookieList cookies)> done) override;
    void close(int window) override;

private:
    struct Window {
        TiktokWindowRequest request;
        Handlers handlers;
        std::string targetId;
        std::string session;
        TaskLoop::TimerId timer = 0;  // the poll timer; 0: none
    };
    void onCreated(int id, const std::string& targetId);
    void onAttached(int id, const std::string& session);
    void onPageEvent(int id, const DevToolsEvent& ev);
    // The window is gone: its timer and route end, its closed handler runs once.
    void gone(int id);
    void stopTimer(Window& w);
    // Runs `task` on the UI thread unless this object is gone by then.
    void post(std::function<void()> task);

    TaskLoop& loop_;
    std::function<DevToolsClient*()> browser_;
    std::map<int, Window> windows_;
    int last_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
