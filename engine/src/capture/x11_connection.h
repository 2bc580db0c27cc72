// A private Xlib connection for one short query (inventory, window lookups),
// with X errors turned into values instead of the default handler's exit.
#pragma once

#include <X11/Xlib.h>

class X11Connection {
public:
    X11Connection();   // XOpenDisplay($DISPLAY); display() is null when there is none
    ~X11Connection();  // XCloseDisplay
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    Display* display() const { return display_; }

    // Errors caused on this connection since the last call (counted by the
    // engine's X error handler, which never ends the process). Syncs first,
    // so every request made before the call is accounted for.
    int takeErrors();

private:
    Display* display_ = nullptr;
};

// Installs the engine's X error handler once (idempotent, any thread): errors
// on an X11Connection are counted for it; other errors are logged once per
// error code and otherwise ignored, so a window that vanishes between two
// requests never ends the engine.
void installX11ErrorHandler();
