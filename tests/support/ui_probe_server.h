// The test's side of the test UI page (tests/shell/ui): a small HTTP server
// on 127.0.0.1 that the page asks for actions (messages to post to the
// shell, scripts to run) and to which it reports every message the shell
// hands it. The page reaches it as a plain local address, not through the
// shell, so what the shell delivers is observed without its help.
#pragma once

#include "libs/common/json.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class UiProbeServer {
public:
    UiProbeServer();
    ~UiProbeServer();
    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The page posts this message to the shell (chrome.webview.postMessage).
    void post(const Json& message);
    // The page evaluates this script; its result is reported as {"evalResult"}.
    void eval(const std::string& script);

    // Every report of the page so far, in the page's order.
    std::vector<Json> seen();
    // Waits for the first report (from `from` on) that matches; its index.
    std::optional<size_t> waitFor(const std::function<bool(const Json&)>& match, int timeoutMs, size_t from = 0);
    // The "host.reply" with this rid.
    std::optional<Json> waitReply(const Json& rid, int timeoutMs = 10000);
    // An event by its "ev" (engine or shell), from index `from` on.
    std::optional<Json> waitEvent(const std::string& ev, int timeoutMs = 10000, size_t from = 0);
    // Pages of the server itself (a foreign page to frame): path -> HTML.
    void setPage(const std::string& path, const std::string& html);

private:
    void acceptLoop();
    void serve(int fd);

    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptThread_;
    std::mutex mutex_;  // guards everything below
    std::condition_variable cv_;
    std::deque<Json> actions_;
    std::map<int64_t, Json> seen_;  // by the page's sequence number
    std::map<std::string, std::string> pages_;
    std::vector<std::thread> workers_;
    std::vector<int> openFds_;
};
