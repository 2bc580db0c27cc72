// Editor windows (X11 top-level windows owned by the plug-in thread), the
// parameter commands, the idle tick and the end of all plug-ins.
#include "audio/vst_editor.h"

#include "audio/vst.h"
#include "audio/vst_instance.h"
#include "audio/vst_thread.h"
#include "libs/common/log.h"

#include <pluginterfaces/base/ustring.h>
#include <pluginterfaces/gui/iplugviewcontentscalesupport.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <map>
#include <memory>

using namespace Steinberg;

namespace {

// Replies in Arabic: the plug-in did not respond, the filter has no plug-in, the plug-in is not
// ready, it has no editor.
constexpr const char* kNoAnswer = "الإضافة لم تستجب";
constexpr const char* kNoPlugin = "لا توجد إضافة لهذا الفلتر";
constexpr const char* kNotReady = "الإضافة غير جاهزة";
constexpr const char* kNoEditor = "الإضافة بلا واجهة";

// ---- run loop handed to plug-in views (plug-in thread only)

class RunLoop final : public Linux::IRunLoop {
public:
    // The callback holds a bare pointer, so the reference taken here is what keeps the handler
    // alive while it is registered. The handler's address is also the key under which the callback
    // is removed.
    tresult PLUGIN_API registerEventHandler(Linux::IEventHandler* handler, Linux::FileDescriptor fd) override {
        if (!handler || fd < 0) return kInvalidArgument;
        handler->addRef();
        vstThread().addFd(handler, fd, [handler](int f) { handler->onFDIsSet(f); });
        held_.push_back(handler);
        return kResultOk;
    }
    tresult PLUGIN_API unregisterEventHandler(Linux::IEventHandler* handler) override {
        // The callback goes first, because drop() may release the last reference to the handler.
        vstThread().removeFds(handler);
        return drop(handler);
    }
    tresult PLUGIN_API registerTimer(Linux::ITimerHandler* handler, Linux::TimerInterval ms) override {
        if (!handler) return kInvalidArgument;
        handler->addRef();
        // The interval is capped at one minute while still in its wide type, so the conversion to
        // int cannot overflow.
        vstThread().addTimer(handler, int(std::min<Linux::TimerInterval>(ms, 60000)), [handler] { handler->onTimer(); });
        held_.push_back(handler);
        return kResultOk;
    }
    tresult PLUGIN_API unregisterTimer(Linux::ITimerHandler* handler) override {
        vstThread().removeTimers(handler);
        return drop(handler);
    }
    // Hands out the pointer without counting a reference, which fits the constant addRef() and
    // release() below.
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
        if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, Linux::IRunLoop::iid)) {
            *obj = static_cast<Linux::IRunLoop*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    // The run loop lives until the process ends, so references are not counted.
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

private:
    // Gives up all registrations of a handler at once: one registered twice has two entries and
    // gets two releases. The search starts anew after each erase, which invalidates the iterator.
    // An unknown handler gives kResultFalse.
    tresult drop(FUnknown* handler) {
        auto it = std::find(held_.begin(), held_.end(), handler);
        if (it == held_.end()) return kResultFalse;
        // Every registration took one reference.
        for (; it != held_.end(); it = std::find(held_.begin(), held_.end(), handler)) {
            held_.erase(it);
            handler->release();
        }
        return kResultOk;
    }
    // One entry per registration, each owning one reference; duplicates are allowed.
    std::vector<FUnknown*> held_;
};

// ---- X connection of the editor windows (plug-in thread only)

Display* gDisplay = nullptr;
Atom gDeleteAtom = 0;
// Maps windows to instances without owning them. openEditor() adds an entry and closeEditor()
// removes it; pumpX() looks a pointer up with instanceAt() before it uses it.
std::map<Window, Instance*> gWindows;

void pumpX(int);

// Opens the connection at the first editor and keeps it for later ones. After a failure gDisplay
// is still null, so the next call tries again. Registering the socket with the plug-in thread is
// what gets pumpX() called when events arrive.
Display* editorDisplay() {
    if (gDisplay) return gDisplay;
    gDisplay = XOpenDisplay(nullptr);
    if (!gDisplay) return nullptr;
    gDeleteAtom = XInternAtom(gDisplay, "WM_DELETE_WINDOW", False);
    vstThread().addFd(&gDisplay, ConnectionNumber(gDisplay), pumpX);
    return gDisplay;
}

void setClientSize(Instance& inst, int w, int h) {
    if (!gDisplay || !inst.window) return;
    // X answers a width or height of 0 with a protocol error, so sizes start at 1.
    w = std::clamp(w, 1, 16384);
    h = std::clamp(h, 1, 16384);
    XResizeWindow(gDisplay, Window(inst.window), unsigned(w), unsigned(h));
    XFlush(gDisplay);
}

// Fits a new window size to what the plug-in accepts. If a drag gives 805x600 and the view allows
// 800x600, the window is set back and the view gets onSize with 800x600. The event caused by that
// correction then matches the view's size and ends at the comparison, so the two do not chase each
// other. Events are ignored while inst.resizing is set.
void onConfigure(Instance& inst, int width, int height) {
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

void pumpX(int) {
    if (!gDisplay) return;
    // The queue has to be emptied: events Xlib has already read from the socket would not make it
    // readable again.
    while (XPending(gDisplay)) {
        XEvent ev;
        XNextEvent(gDisplay, &ev);
        auto it = gWindows.find(ev.xany.window);
        // Late events of a window that was already closed have no entry and are dropped.
        if (it == gWindows.end()) continue;
        Instance* raw = it->second;
        if (ev.type == ConfigureNotify) {
            if (auto inst = instanceAt(raw)) onConfigure(*inst, ev.xconfigure.width, ev.xconfigure.height);
        } else if (ev.type == ClientMessage && Atom(ev.xclient.data.l[0]) == gDeleteAtom) {
            if (auto inst = instanceAt(raw)) {
                // closeEditor() erases the map entry itself, so the iterator must not be used
                // after this call.
                closeEditor(*inst);
            } else {
                // The instance is gone and closeEditor() cannot run, so the entry and the window
                // are removed here.
                gWindows.erase(it);
                XDestroyWindow(gDisplay, ev.xany.window);
                XFlush(gDisplay);
            }
        }
    }
}

// Splits the instance key at the 0x1F separator into channel and filter; a key without it counts
// as a channel with an empty filter. The key is copied under stateMutex, so the lock is not held
// while splitting.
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

// Converts UTF-16 to UTF-8, stopping at the first zero or after max units, so text that fills its
// buffer without a terminator is not overrun.
std::string utf8Of(const Vst::TChar* text, size_t max) {
    std::string out;
    size_t n = 0;
    while (n < max && text[n]) ++n;
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = uint16_t(text[i]);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && uint16_t(text[i + 1]) >= 0xDC00 &&
            uint16_t(text[i + 1]) < 0xE000) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written
            // as F0 9F 98 80.
            c = 0x10000 + ((c - 0xD800) << 10) + (uint16_t(text[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            // Half a pair has no valid UTF-8 form and becomes the replacement character.
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Accepts null, which does not fit. The reference stays with the caller, who must release the view
// whatever the answer.
bool viewFits(IPlugView* view) {
    return view && view->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID) == kResultOk;
}

}  // namespace

Linux::IRunLoop* vstRunLoop() {
    // Not deleted at exit, so the pointer given to plug-ins stays valid while static objects are
    // destroyed.
    static RunLoop* loop = new RunLoop();
    return loop;
}

bool resizeEditorWindow(Instance& inst, int w, int h) {
    if (!inst.window) return false;
    setClientSize(inst, w, h);
    return true;
}

// Runs on the plug-in thread. On success the instance holds the window, a reference to the view
// and its frame; on failure *error is set and no window is left behind.
bool openEditor(Instance& inst, const std::string& channel, const std::string& filter, std::string* error) {
    // An editor that is already open is just raised, and no second event is sent.
    if (inst.window) {
        XMapRaised(gDisplay, Window(inst.window));
        XFlush(gDisplay);
        return true;
    }
    if (!inst.controller) {
        *error = kNoEditor;
        return false;
    }
    IPlugView* view = inst.controller->createView(Vst::ViewType::kEditor);
    if (!viewFits(view)) {
        if (view) view->release();
        *error = kNoEditor;
        return false;
    }
    Display* d = editorDisplay();
    if (!d) {
        view->release();
        *error = "تعذر فتح النافذة";
        return false;
    }
    const bool resizable = view->canResize() == kResultOk;
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 400, 300, 0, BlackPixel(d, DefaultScreen(d)),
                                   BlackPixel(d, DefaultScreen(d)));
    if (!w) {
        view->release();
        *error = "تعذر فتح النافذة";
        return false;
    }
    const std::string title = inst.nameNow() + " — Mivora Studio";
    XStoreName(d, w, title.c_str());
    // _NET_WM_NAME carries the title as UTF-8, which the dash and a plug-in's own name may need;
    // XStoreName sets the older property.
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
    // Makes the close button arrive in pumpX() as a client message. Without it the window manager
    // would cut the whole X connection.
    XSetWMProtocols(d, w, &gDeleteAtom, 1);
    XSelectInput(d, w, StructureNotifyMask);
    // The instance is filled in before attached() is called, since a resize asked for during that
    // call needs inst.window: resizeEditorWindow() refuses without it.
    gWindows[w] = &inst;
    inst.window = w;
    inst.view = view;
    // The view now has two references, the instance's and the local one from createView().
    view->addRef();
    if (!inst.frame) inst.frame = new VstFrame(&inst);
    view->setFrame(inst.frame);
    FUnknownPtr<IPlugViewContentScaleSupport> scale(view);
    if (scale) scale->setContentScaleFactor(1.0f);
    ViewRect size;
    // A view that cannot tell its size starts at 400x300.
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
        // detached, and is released last.
        inst.view->release();
        inst.view = nullptr;
        inst.window = 0;
        view->setFrame(nullptr);
        gWindows.erase(w);
        XDestroyWindow(d, w);
        XFlush(d);
        view->release();
        *error = "رفضت الإضافة فتح واجهتها";
        return false;
    }
    XMapRaised(d, w);
    XFlush(d);
    view->release();  // the instance holds its own reference
    // The X window id goes out as "hwnd"; it fits in 32 bits, so a double holds it exactly.
    emitVstEvent(Json::object()
                     .set("ev", "vst.editor")
                     .set("channel", channel)
                     .set("filter", filter)
                     .set("open", true)
                     .set("hwnd", double(w)));
    return true;
}

void closeEditor(Instance& inst) {
    // Makes a second close do nothing, for instance when a command follows the window's own close
    // button.
    if (!inst.window) return;
    if (inst.view) {
        // The plug-in has to take its child window out before the parent is destroyed below.
        inst.view->removed();
        inst.view->setFrame(nullptr);
        inst.view->release();
        inst.view = nullptr;
    }
    const Window w = Window(inst.window);
    inst.window = 0;
    gWindows.erase(w);
    if (gDisplay) {
        XDestroyWindow(gDisplay, w);
        XFlush(gDisplay);
    }
    // Edits made in the window are saved now and do not wait for the idle tick.
    inst.saveState();
    auto [channel, filter] = splitKey(inst);
    emitVstEvent(
        Json::object().set("ev", "vst.editor").set("channel", channel).set("filter", filter).set("open", false));
}

namespace vst {

bool editor(const std::string& channel, const std::string& filter, bool open, std::string* error) {
    auto inst = findInstance(channel, filter);
    if (!inst) {
        *error = kNoPlugin;
        return false;
    }
    if (inst->statusNow() != VstStatus::Ready) {
        *error = kNotReady;
        return false;
    }
    // The task's text outlives a caller that gave up.
    auto text = std::make_shared<std::string>();
    bool ok = false;
    // The lambda captures copies, so the task can still run after this call has timed out.
    if (!vstThread().call<bool>(
            [inst, text, open, channel, filter] {
                if (!open) {
                    closeEditor(*inst);
                    return true;
                }
                // Checked again because the status may have changed while the task waited for the
                // plug-in thread. Closing skips this, so a window can still be closed then.
                if (inst->statusNow() != VstStatus::Ready) {
                    *text = kNotReady;
                    return false;
                }
                return openEditor(*inst, channel, filter, text.get());
            },
            ok, 15000)) {
        *error = kNoAnswer;
        return false;
    }
    if (!ok) *error = *text;
    return ok;
}

namespace {
// Runs on the plug-in thread. A loading or failed plug-in gets a short reply with the reason,
// without "params".
Json describeParams(Instance& inst) {
    const VstStatus s = inst.statusNow();
    Json out = Json::object().set("ok", s == VstStatus::Ready).set("name", inst.nameNow());
    if (s == VstStatus::Loading) return out.set("error", "قيد التحميل");
    if (s == VstStatus::Failed) return out.set("error", inst.errorNow());
    Json list = Json::array();
    bool editor = false;
    if (inst.controller) {
        for (int32 i = 0; i < inst.controller->getParameterCount(); ++i) {
            Vst::ParameterInfo info{};
            // A parameter that cannot be read is left out, so the list may be shorter than the
            // plug-in's count.
            if (inst.controller->getParameterInfo(i, info) != kResultOk) continue;
            const double value = inst.controller->getParamNormalized(info.id);
            Vst::String128 text{};
            inst.controller->getParamStringByValue(info.id, value, text);
            list.push(Json::object()
                          .set("id", double(info.id))
                          .set("title", utf8Of(info.title, 128))
                          .set("units", utf8Of(info.units, 128))
                          .set("value", value)
                          .set("text", utf8Of(text, 128))
                          .set("steps", double(info.stepCount))
                          .set("canAutomate", (info.flags & Vst::ParameterInfo::kCanAutomate) != 0)
                          .set("readOnly", (info.flags & Vst::ParameterInfo::kIsReadOnly) != 0)
                          .set("bypass", (info.flags & Vst::ParameterInfo::kIsBypass) != 0));
        }
        // Creates a view just to ask whether it can be embedded in an X11 window; it is released
        // without being attached.
        IPlugView* view = inst.controller->createView(Vst::ViewType::kEditor);
        editor = viewFits(view);
        if (view) view->release();
    }
    out.set("params", std::move(list));
    out.set("editor", editor);
    // Latency is counted in samples at 48 kHz: 480 become 10 ms.
    out.set("latencyMs", inst.latency.load() * 1000.0 / 48000.0);
    return out;
}
}  // namespace

Json params(const std::string& channel, const std::string& filter) {
    auto inst = findInstance(channel, filter);
    if (!inst) return Json::object().set("ok", false).set("error", kNoPlugin);
    Json out;
    if (!vstThread().call<Json>([inst] { return describeParams(*inst); }, out, 5000))
        return Json::object().set("ok", false).set("error", kNoAnswer);
    return out;
}

bool setParam(const std::string& channel, const std::string& filter, uint32_t id, double value,
              std::string* error) {
    auto inst = findInstance(channel, filter);
    if (!inst) {
        *error = kNoPlugin;
        return false;
    }
    if (inst->statusNow() != VstStatus::Ready) {
        *error = kNotReady;
        return false;
    }
    // NaN becomes 0 before it can reach the plug-in.
    const double v = value > 0 ? std::min(value, 1.0) : 0.0;
    bool ok = false;
    if (!vstThread().call<bool>(
            [inst, id, v] {
                if (inst->statusNow() != VstStatus::Ready) return false;
                // The controller and the processor are separate in VST 3: this call updates what
                // the plug-in shows, and inputTransfer carries the same value towards the audio
                // side.
                if (inst->controller) inst->controller->setParamNormalized(id, v);
                inst->inputTransfer.add(id, v, 0);
                // fetch_add returns the old count, so 7 makes this edit number 8. The save then
                // waits until appliedEditCount reaches 8.
                inst->pendingSave = inst->editCount.fetch_add(1) + 1;
                inst->lastEditTime = vstNowMs();
                return true;
            },
            ok, 5000)) {
        *error = kNoAnswer;
        return false;
    }
    if (!ok) *error = kNotReady;
    return ok;
}

// With pendingSave 8, an applied count of 7 and the last edit at 5000 ms, a save is not due at
// 6000 but is at 6001. The time limit covers a processor that is not applying edits. Adding to
// lastEditMs, not subtracting it from nowMs, avoids unsigned wrap-around.
bool saveIsDue(int64_t pendingSave, int64_t appliedEditCount, uint64_t lastEditMs, uint64_t nowMs) {
    if (pendingSave < 0) return false;
    return appliedEditCount >= pendingSave || nowMs > lastEditMs + 1000;
}

void idleTick() {
    for (const auto& inst : liveInstances()) {
        if (inst->statusNow() != VstStatus::Ready) continue;
        // The flag is cleared before the queue is drained, so a change announced meanwhile sets it
        // again and is picked up by the next tick.
        if (inst->controller && inst->outputChangesPending.exchange(false)) {
            Vst::ParamID id;
            Vst::ParamValue value;
            int32 offset;
            while (inst->outputTransfer.next(id, value, offset)) inst->controller->setParamNormalized(id, value);
        }
        if (saveIsDue(inst->pendingSave, inst->appliedEditCount.load(), inst->lastEditTime, vstNowMs())) {
            // Cleared first, so one batch of edits leads to one save from here.
            inst->pendingSave = -1;
            inst->saveState();
        }
    }
}

// The result of each call is ignored: a plug-in that does not finish within 3 s must not keep the
// others from being closed.
void shutdown() {
    auto all = liveInstances();
    for (const auto& inst : all) {
        int done = 0;
        vstThread().call<int>(
            [inst] {
                // Closing comes before unloading, because it calls into the view and saves the
                // state.
                closeEditor(*inst);
                inst->markFaulted("", false);
                inst->unload();
                return 0;
            },
            done, 3000);
    }
    // The thread ends last, since the tasks above run on it.
    vstThread().quitAndJoin(3000);
}

}  // namespace vst
