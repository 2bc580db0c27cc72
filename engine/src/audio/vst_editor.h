// Editor windows of plug-ins (X11, on the plug-in thread) and the run loop
// that plug-in views use.
#pragma once

#include <pluginterfaces/gui/iplugview.h>

#include <string>

class Instance;

// Plug-in thread. Opens (or raises) the instance's editor window; false
// with the user's text on failure. channel and filter name it in the event.
bool openEditor(Instance& inst, const std::string& channel, const std::string& filter, std::string* error);
// Closes the window if one is open: view detached, window destroyed, state
// saved, {"ev":"vst.editor",...,"open":false}.
void closeEditor(Instance& inst);
// Gives the window a client area of w x h (the plug frame's resize).
bool resizeEditorWindow(Instance& inst, int w, int h);
// The run loop handed to views through the plug frame (process-wide).
Steinberg::Linux::IRunLoop* vstRunLoop();
