// The browser side of the main window as the shell's core sees it: the page
// that shows the UI, reached by posting it JSON messages.
#pragma once

#include <string>

class UiHost {
public:
    virtual ~UiHost() = default;
    // Whether the page can take messages now (the view exists).
    virtual bool hasView() const = 0;
    // Hands one JSON text to the UI page (its "message" event). UI thread.
    virtual void postMessage(const std::string& json) = 0;
    // The X window of the app window, 0 while unknown.
    virtual unsigned long windowId() = 0;
    // Restores the window and brings it to the front (a second start).
    virtual void raise() = 0;
    virtual void hide() = 0;
    virtual void openDevTools() = 0;
    // The last step of the shut-down order: the browser is closed.
    virtual void close() = 0;
};
