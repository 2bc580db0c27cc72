/*
 * Puts plug-in editor views into X11 top-level windows and keeps window, view and instance in
 * step. open() creates the window, records it in windows_ and in the instance, then attaches the
 * view. From then on the task loop calls pump() when the X connection has input, and pump() passes
 * size changes to onConfigure() and the close button to close(). windows_ holds plain instance
 * pointers, so pump() looks them up in the registry before using one.
 */
#include "vst/vst_editor.h"

#include "libs/protocol/engine_events.h"

#include "core/events.h"
#include "libs/common/task_loop.h"
#include "vst/vst_guard.h"
#include "vst/vst_instance.h"
#include "vst/vst_registry.h"

#include <pluginterfaces/gui/iplugviewcontentscalesupport.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <sys/epoll.h>

using namespace Steinberg;

namespace {

Failure noEditor() { return Failure{"the plug-in has no editor", "الإضافة بلا واجهة"}; }
Failure noWindow() { return Failure{"cannot open the editor window", "تعذر فتح النافذة"}; }

// Splits the registry key at its 0x1F separator: "mic", 0x1F, "comp" gives {"mic", "comp"}. A key
// without the separator comes back whole as the channel, with an empty filter. The key is copied
// under stateMutex because VstFilter::bind() can rewrite it from another thread.
std::pair<std::string, std::string> splitKey(Instance& inst) {
    std::string k;
    {
        std::lock_guard<std::mutex> lock(inst.stateMutex);
        k = inst.key;
    }
    const size_t sep = k.find('\x1F');
    if (sep == std::string::npos) return {k, ""};
    return {k.substr(0, sep), k.substr(sep + 1)};
}

}  // namespace

bool editorViewFits(IPlugView* view) {
    return view && view->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID) == kResultOk;
}

VstEditors::VstEditors(TaskLoop& loop, VstRegistry& registry, EventSink& events)
    : loop_(loop), registry_(registry), events_(events) {}

VstEditors::~VstEditors() {
    if (!display_) return;
    // The watch goes first: XCloseDisplay closes the descriptor, and its number could then be
    // reused by something unrelated.
    loop_.unwatchFd(ConnectionNumber(display_));
    XCloseDisplay(display_);
}

// Connects on first use. A failed connection is not remembered, so the next open() tries again.
Display* VstEditors::display() {
    if (display_) return display_;
    display_ = XOpenDisplay(nullptr);
    if (!display_) return nullptr;
    deleteAtom_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
    // pump() runs under the guard because it can call into the plug-in through onConfigure() and
    // close().
    loop_.watchFd(ConnectionNumber(display_), EPOLLIN, [this](uint32_t) { runGuarded([this] { pump(); }); });
    return display_;
}

void VstEditors::setClientSize(Instance& inst, int w, int h) {
    if (!display_ || !inst.window) return;
    // X refuses a window with a zero width or height, so a size from the plug-in is brought into
    // range before it is sent.
    w = std::clamp(w, 1, 16384);
    h = std::clamp(h, 1, 16384);
    XResizeWindow(display_, Window(inst.window), unsigned(w), unsigned(h));
    XFlush(display_);
}

// Lets the view correct a new window size, then tells it the result. If the user drags to 500x300
// and the view accepts only 480x300, the window is set to 480x300 and onSize gets 480x300. The
// ConfigureNotify that follows then finds the view already at that size and ends here.
void VstEditors::onConfigure(Instance& inst, int width, int height) {
    if (!inst.view || inst.resizing) return;
    ViewRect rect(0, 0, width, height);
    if (inst.view->checkSizeConstraint(&rect) == kResultOk &&
        (rect.getWidth() != width || rect.getHeight() != height))
        setClientSize(inst, rect.getWidth(), rect.getHeight());
    ViewRect current;
    // onSize only when the size really changed (moves arrive here too).
    if (inst.view->getSize(&current) == kResultOk && current.getWidth() == rect.getWidth() &&
        current.getHeight() == rect.getHeight())
        return;
    inst.view->onSize(&rect);
}

void VstEditors::pump() {
    if (!display_) return;
    // Drained until empty: Xlib may read several events from the socket into its own queue, and
    // epoll does not report those again.
    while (XPending(display_)) {
        XEvent ev;
        XNextEvent(display_, &ev);
        // Events still queued for a window that close() has already destroyed find no entry here
        // and are dropped.
        auto it = windows_.find(ev.xany.window);
        if (it == windows_.end()) continue;
        Instance* raw = it->second;
        if (ev.type == ConfigureNotify) {
            // The raw pointer serves only as a lookup key; the returned reference keeps the
            // instance alive during the call.
            if (auto inst = registry_.at(raw)) onConfigure(*inst, ev.xconfigure.width, ev.xconfigure.height);
        } else if (ev.type == ClientMessage && Atom(ev.xclient.data.l[0]) == deleteAtom_) {
            if (auto inst = registry_.at(raw)) {
                // close() erases the map entry itself, so the iterator must not be used after
                // this.
                close(*inst);
            } else {
                // The instance is gone, so only the window and its entry are left to clear. The
                // window id is read from the event, which stays valid after the erase.
                windows_.erase(it);
                XDestroyWindow(display_, ev.xany.window);
                XFlush(display_);
            }
        }
    }
}

bool VstEditors::resize(Instance& inst, int w, int h) {
    if (!inst.window) return false;
    setClientSize(inst, w, h);
    return true;
}

Result<> VstEditors::open(Instance& inst, const std::string& channel, const std::string& filter) {
    // An editor that is already open is just raised, and no second event is emitted.
    if (inst.window) {
        XMapRaised(display_, Window(inst.window));
        XFlush(display_);
        return {};
    }
    if (!inst.controller) return noEditor();
    // createView hands over a reference, so each early return below has to release the view.
    IPlugView* view = inst.controller->createView(Vst::ViewType::kEditor);
    if (!editorViewFits(view)) {
        if (view) view->release();
        return noEditor();
    }
    Display* d = display();
    if (!d) {
        view->release();
        return noWindow();
    }
    const bool resizable = view->canResize() == kResultOk;
    // 400x300 is a placeholder; the window takes the view's size before it is shown.
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 400, 300, 0, BlackPixel(d, DefaultScreen(d)),
                                   BlackPixel(d, DefaultScreen(d)));
    if (!w) {
        view->release();
        return noWindow();
    }
    const std::string title = inst.nameNow() + " — Mivora Studio";
    XStoreName(d, w, title.c_str());
    // XStoreName sets the older title property, which is not declared as UTF-8. This one carries
    // the dash and non-Latin names correctly.
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
    Atom deleteAtom = deleteAtom_;
    // Announcing WM_DELETE_WINDOW makes the close button arrive as a ClientMessage in pump(),
    // where the view can be detached before the window goes.
    XSetWMProtocols(d, w, &deleteAtom, 1);
    XSelectInput(d, w, StructureNotifyMask);
    // Window, view and frame are recorded before attached(), so a resize() call made during it
    // finds a window to act on.
    windows_[w] = &inst;
    inst.window = w;
    inst.view = view;
    // There are now two references: the instance's, released in close(), and the local one,
    // released at the end of this method.
    view->addRef();
    if (!inst.frame) inst.frame = new VstFrame(&inst);
    view->setFrame(inst.frame);
    FUnknownPtr<IPlugViewContentScaleSupport> scale(view);
    if (scale) scale->setContentScaleFactor(1.0f);
    ViewRect size;
    // A view that gives no usable width, such as 0, gets 400x300.
    if (view->getSize(&size) != kResultOk || size.getWidth() < 1) size = ViewRect(0, 0, 400, 300);
    const int width = std::clamp(size.getWidth(), 1, 16384), height = std::clamp(size.getHeight(), 1, 16384);
    if (!resizable) {
        // A fixed size: the window manager is asked not to offer resizing.
        XSizeHints* hints = XAllocSizeHints();
        hints->flags = PMinSize | PMaxSize;
        hints->min_width = hints->max_width = width;
        hints->min_height = hints->max_height = height;
        XSetWMNormalHints(d, w, hints);
        XFree(hints);
    }
    setClientSize(inst, width, height);
    if (view->attached(reinterpret_cast<void*>(w), kPlatformTypeX11EmbedWindowID) != kResultOk) {
        // Undoes the steps above. The local reference keeps the view alive until its frame is
        // taken away and the window is destroyed.
        inst.view->release();
        inst.view = nullptr;
        inst.window = 0;
        view->setFrame(nullptr);
        windows_.erase(w);
        XDestroyWindow(d, w);
        XFlush(d);
        view->release();
        return Failure{"the plug-in refused to open its editor", "رفضت الإضافة فتح واجهتها"};
    }
    // Shown only after the view has attached, so a refused editor does not flash up an empty
    // window.
    XMapRaised(d, w);
    XFlush(d);
    view->release();  // the instance holds its own reference
    events_.emit(Json::object()
                     .set("ev", engine_events::kVstEditor)
                     .set("channel", channel)
                     .set("filter", filter)
                     .set("open", true)
                     .set("hwnd", double(w)));
    return {};
}

void VstEditors::close(Instance& inst) {
    if (!inst.window) return;
    // A plug-in switched off after a fault is not called again: its view is
    // left as it is, only the window goes.
    if (inst.view && inst.switchedOff.load()) {
        inst.view = nullptr;
    } else if (inst.view) {
        // The view leaves while its parent window still exists, then loses its frame, and is
        // released last.
        inst.view->removed();
        inst.view->setFrame(nullptr);
        inst.view->release();
        inst.view = nullptr;
    }
    const Window w = Window(inst.window);
    inst.window = 0;
    windows_.erase(w);
    if (display_) {
        XDestroyWindow(display_, w);
        XFlush(display_);
    }
    inst.saveState();
    // The close button brings only a window id, so the names for the event come from the
    // instance's key.
    auto [channel, filter] = splitKey(inst);
    events_.emit(
        Json::object().set("ev", engine_events::kVstEditor).set("channel", channel).set("filter", filter).set("open", false));
}
