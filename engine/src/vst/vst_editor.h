// Editor windows of a host's plug-ins: X11 top-level windows on one X
// connection of the host's own, opened on first use and served by the
// plug-in thread.
#pragma once

#include "libs/common/failure.h"

#include <map>
#include <string>

class EventSink;
class Instance;
class TaskLoop;
class VstRegistry;
struct _XDisplay;
namespace Steinberg {
class IPlugView;
}

// True when the view can live in an X11 window (a null view cannot).
bool editorViewFits(Steinberg::IPlugView* view);

class VstEditors {
public:
    // loop: the plug-in thread, which watches the X connection. registry:
    // where the close button finds the window's instance (it may be gone by
    // then). events: where "vst.editor" goes.
    VstEditors(TaskLoop& loop, VstRegistry& registry, EventSink& events);
    // After the plug-in thread ended: closes the X connection.
    ~VstEditors();
    VstEditors(const VstEditors&) = delete;
    VstEditors& operator=(const VstEditors&) = delete;

    // Everything below: plug-in thread.
    // Opens (or raises) the instance's editor window; the failure's user
    // text says why not. channel and filter name it in the event.
    Result<> open(Instance& inst, const std::string& channel, const std::string& filter);
    // Closes the window if one is open: view detached, window destroyed,
    // state saved, {"ev":"vst.editor",...,"open":false}.
    void close(Instance& inst);
    // Gives the window a client area of w x h (the plug frame's resize).
    bool resize(Instance& inst, int w, int h);

private:
    _XDisplay* display();
    void setClientSize(Instance& inst, int w, int h);
    void onConfigure(Instance& inst, int width, int height);
    void pump();

    TaskLoop& loop_;
    VstRegistry& registry_;
    EventSink& events_;
    // Plug-in thread only.
    _XDisplay* display_ = nullptr;
    unsigned long deleteAtom_ = 0;             // WM_DELETE_WINDOW
    std::map<unsigned long, Instance*> windows_;  // by X window id
};
