// A private Xlib connection (one per thread that talks to X: a short query of
// the inventory, or a window thread for its whole life), with X errors
// turned into values instead of the default handler's exit.
#pragma once

#include <X11/Xlib.h>

#include <functional>

class X11Connection {
public:
    // XOpenDisplay($DISPLAY), or the display named; display() is null when
    // there is none. The connection belongs to the calling thread: its errors
    // are counted for it there. A long-lived connection (logErrors) also logs
    // each error ("x11: ..."), as they may come from requests nobody waits on.
    //
    // `setup` runs right after the connection opened, under the lock below:
    // the first use of every extension the connection needs (a query of
    // it) belongs there. The extension libraries keep process-wide lists of
    // the connections that use each extension, filled on a connection's
    // first use of the extension and emptied in XCloseDisplay; that
    // bookkeeping (a list made on first need, a cache read without a lock)
    // corrupts the heap when threads do it at once, as captures starting
    // together did. So every opening, first use and closing of an extension
    // happens under one process-wide lock; later requests need none.
    explicit X11Connection(bool logErrors = false, const char* name = nullptr,
                           const std::function<void(Display*)>& setup = {});
    ~X11Connection();  // XCloseDisplay, under the same lock
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    Display* display() const { return display_; }

    // Errors caused on this connection since the last call (counted by the
    // engine's X error handler, which never ends the process). Syncs first,
    // so every request made before the call is accounted for.
    int takeErrors();
    // The error code of the newest error taken or pending (0: none yet).
    int lastErrorCode() const;

private:
    Display* display_ = nullptr;
};

// takeErrors for the connection that the calling thread opened (a window
// thread's task that has only the Display).
int takeX11Errors(Display* display);

// Installs the engine's X error handler once (idempotent, any thread): errors
// on an X11Connection are counted for it; other errors (EGL's connection, a
// library's) are logged once per error code and otherwise ignored, so a
// window that vanishes between two requests never ends the engine.
void installX11ErrorHandler();
