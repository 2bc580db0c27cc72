// The TikTok windows (the login page and a viewer's profile page) as the
// TikTok module sees them: a browser window it opens, whose completed
// navigations and poll timer it hears of, and whose site cookies it reads.
// The shell's implementation opens them in its Chromium (tiktok_chromium.h).
//
// Threads: every method is called on the UI thread, and every handler and
// completion runs there too, never inside the call that asked for it.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct TiktokWindowRequest {
    std::string title;
    std::string url;
    int width = 0;   // client size, logical pixels
    int height = 0;
    int pollMs = 0;  // period of the poll timer; 0: none
};

using TiktokCookieList = std::vector<std::pair<std::string, std::string>>;  // name, value

class TiktokWindows {
public:
    // Each gets the window's number.
    struct Handlers {
        std::function<void(int)> navigated;  // a navigation of the page completed
        std::function<void(int)> timer;      // the poll timer fired
        std::function<void(int)> closed;     // the window is gone (closed by the user or by close())
    };
    virtual ~TiktokWindows() = default;
    // Opens and shows a window: its number (> 0), or 0 when it cannot open.
    virtual int open(const TiktokWindowRequest& request, Handlers handlers) = 0;
    // Asks for the cookies the window's browser holds for `url`; `done`
    // gets false when the question failed (the next poll asks again).
    virtual void cookies(int window, const std::string& url,
                         std::function<void(bool ok, TiktokCookieList cookies)> done) = 0;
    virtual void close(int window) = 0;
};
