// Xlib helpers of the engine's windows (for their .cpp files only: Xlib's
// macros must stay out of the engine's headers).
#pragma once

#include "libs/x11/x11_connection.h"

#include <X11/Xlib.h>

// The visual and colormap a window needs so that the engine's EGL config can
// draw into it. False (logged) when the device cannot draw into windows.
struct SurfaceVisual {
    Visual* visual = nullptr;
    int depth = 0;
    Colormap colormap = 0;
};
bool chooseSurfaceVisual(Display* d, SurfaceVisual* out);

// Sets the window's title (_NET_WM_NAME in UTF-8 and WM_NAME), its class,
// its process and whether the window manager may give it the keyboard.
void setWindowIdentity(Display* d, Window w, const char* title, const char* windowClass, bool takesFocus);
