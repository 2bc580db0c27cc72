/*
 * Translates Windows key codes and modifier bits into X key grabs on the root window and reports
 * their presses by id. registerKey() resolves the key, refuses duplicates and grabs it with each
 * lock-key variant; dispatch() then matches incoming events against the same list of grabs. Both
 * rely on the NumLock mask found in the constructor, and without a display registration fails and
 * the other calls do nothing.
 */
#include "shell/hotkeys.h"

#include <X11/Xlib.h>

#include "libs/common/log.h"

#include <X11/XKBlib.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <mutex>

unsigned long keysymForVirtualKey(int vk) {
    // Each range is consecutive on both sides, so an offset is enough: 0x43 is 2 past 0x41 and
    // gives XK_c, and 0x87 is 23 past 0x70 and gives F24.
    if (vk >= 0x30 && vk <= 0x39) return XK_0 + static_cast<unsigned long>(vk - 0x30);
    // Letters map to the lower-case keysyms; Shift is carried by the modifier mask instead.
    if (vk >= 0x41 && vk <= 0x5A) return XK_a + static_cast<unsigned long>(vk - 0x41);
    if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + static_cast<unsigned long>(vk - 0x60);
    if (vk >= 0x70 && vk <= 0x87) return XK_F1 + static_cast<unsigned long>(vk - 0x70);
    switch (vk) {
        case 0x08: return XK_BackSpace;
        case 0x09: return XK_Tab;
        case 0x0C: return XK_Clear;
        case 0x0D: return XK_Return;
        case 0x13: return XK_Pause;
        case 0x14: return XK_Caps_Lock;
        case 0x1B: return XK_Escape;
        case 0x20: return XK_space;
        case 0x21: return XK_Prior;
        case 0x22: return XK_Next;
        case 0x23: return XK_End;
        case 0x24: return XK_Home;
        case 0x25: return XK_Left;
        case 0x26: return XK_Up;
        case 0x27: return XK_Right;
        case 0x28: return XK_Down;
        case 0x2C: return XK_Print;
        case 0x2D: return XK_Insert;
        case 0x2E: return XK_Delete;
        case 0x6A: return XK_KP_Multiply;
        case 0x6B: return XK_KP_Add;
        case 0x6C: return XK_KP_Separator;
        case 0x6D: return XK_KP_Subtract;
        case 0x6E: return XK_KP_Decimal;
        case 0x6F: return XK_KP_Divide;
        case 0x90: return XK_Num_Lock;
        case 0x91: return XK_Scroll_Lock;
        case 0xAD: return XF86XK_AudioMute;
        case 0xAE: return XF86XK_AudioLowerVolume;
        case 0xAF: return XF86XK_AudioRaiseVolume;
        case 0xB0: return XF86XK_AudioNext;
        case 0xB1: return XF86XK_AudioPrev;
        case 0xB2: return XF86XK_AudioStop;
        case 0xB3: return XF86XK_AudioPlay;
        case 0xBA: return XK_semicolon;
        case 0xBB: return XK_equal;
        case 0xBC: return XK_comma;
        case 0xBD: return XK_minus;
        case 0xBE: return XK_period;
        case 0xBF: return XK_slash;
        case 0xC0: return XK_grave;
        case 0xDB: return XK_bracketleft;
        case 0xDC: return XK_backslash;
        case 0xDD: return XK_bracketright;
        case 0xDE: return XK_apostrophe;
        default: return 0;
    }
}

// Bits combine: 6 (2 + 4) gives ControlMask | ShiftMask. Bits above 8 are ignored.
unsigned modifierMaskFor(int mod) {
    unsigned m = 0;
    if (mod & 1) m |= Mod1Mask;
    if (mod & 2) m |= ControlMask;
    if (mod & 4) m |= ShiftMask;
    if (mod & 8) m |= Mod4Mask;
    return m;
}

namespace {

// A grab another client holds fails with BadAccess, reported
// asynchronously: the handler notes it and the grab syncs to collect it.
int grabErrors = 0;
std::mutex grabErrorsMutex;  // serialises the handler's installation around one grab
// Stands in for Xlib's default handler, which would end the process on a refused grab. Xlib
// ignores the returned value.
int noteGrabError(Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess || e->error_code == BadValue) ++grabErrors;
    return 0;
}

}  // namespace

X11Hotkeys::X11Hotkeys(std::function<void(int)> onHotkey) : onHotkey_(std::move(onHotkey)) {
    display_ = XOpenDisplay(nullptr);
    if (!display_) {
        logLine("hotkeys: no X display, hotkeys are off");
        return;
    }
    // Repeats of a held key arrive as presses only, so "no repeat" can be
    // told from a new press.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display_, True, &supported);
    // NumLock sits on whichever modifier the keymap puts it.
    XModifierKeymap* map = XGetModifierMapping(display_);
    const KeyCode numLock = XKeysymToKeycode(display_, XK_Num_Lock);
    // A keycode of 0 means that the keymap has no NumLock. It must not be searched for, since
    // unused slots of the map hold 0 as well.
    if (map && numLock) {
        // The map is 8 rows of max_keypermod keycodes, one row per modifier bit. With 4 keys per
        // row, NumLock at index 17 lies in row 4, so the mask is 1 << 4 = 16.
        for (int m = 0; m < 8; ++m)
            for (int k = 0; k < map->max_keypermod; ++k)
                if (map->modifiermap[m * map->max_keypermod + k] == numLock) numLockMask_ = 1u << m;
    }
    if (map) XFreeModifiermap(map);
    XSelectInput(display_, DefaultRootWindow(display_), KeyPressMask | KeyReleaseMask);
    XFlush(display_);
}

X11Hotkeys::~X11Hotkeys() {
    if (!display_) return;
    unregisterAll();
    XCloseDisplay(display_);
}

int X11Hotkeys::fd() const { return display_ ? ConnectionNumber(display_) : -1; }

bool X11Hotkeys::grabAll(int keycode, unsigned mods) {
    // The error handler and its counter are global to the process, so two grabs at once would mix
    // up their errors.
    std::lock_guard<std::mutex> lock(grabErrorsMutex);
    // Errors of earlier requests are delivered here, to the previous handler, and are not counted
    // against this grab.
    XSync(display_, False);
    grabErrors = 0;
    auto previous = XSetErrorHandler(noteGrabError);
    // The same key with CapsLock or NumLock on is another grab for X.
    for (unsigned extra : {0u, static_cast<unsigned>(LockMask), numLockMask_, LockMask | numLockMask_}) {
        // With numLockMask_ at 0 the list repeats two masks, which is harmless: a client may grab
        // its own combination again.
        XGrabKey(display_, keycode, mods | extra, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync);
    }
    // Waits until the server has processed all the grabs; otherwise a refusal could arrive after
    // the handler is restored and the count is read.
    XSync(display_, False);
    XSetErrorHandler(previous);
    return grabErrors == 0;
}

void X11Hotkeys::ungrabAll(int keycode, unsigned mods) {
    for (unsigned extra : {0u, static_cast<unsigned>(LockMask), numLockMask_, LockMask | numLockMask_})
        XUngrabKey(display_, keycode, mods | extra, DefaultRootWindow(display_));
}

void X11Hotkeys::unregisterAll() {
    if (!display_) return;
    for (const Grab& g : grabs_) ungrabAll(g.keycode, g.mods);
    grabs_.clear();
    XSync(display_, False);
}

// Takes the key with all its lock variants or not at all; only a complete grab enters grabs_.
bool X11Hotkeys::registerKey(int id, int mod, int vk) {
    if (!display_) return false;
    const unsigned long sym = keysymForVirtualKey(vk);
    if (!sym) return false;
    const KeyCode code = XKeysymToKeycode(display_, sym);
    if (!code) return false;
    const unsigned mods = modifierMaskFor(mod);
    for (const Grab& g : grabs_)
        if (g.keycode == code && g.mods == mods) return false;  // one action per key, as RegisterHotKey
    if (!grabAll(code, mods)) {
        // Some variants may have been taken before the refusal: release ours.
        ungrabAll(code, mods);
        XSync(display_, False);
        return false;
    }
    grabs_.push_back({code, mods, id});
    return true;
}

void X11Hotkeys::dispatch() {
    if (!display_) return;
    const unsigned relevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
    // XNextEvent blocks on an empty queue, so XPending is asked before each read.
    while (XPending(display_) > 0) {
        XEvent ev;
        XNextEvent(display_, &ev);
        if (ev.type != KeyPress && ev.type != KeyRelease) continue;
        // Drops CapsLock, NumLock and button bits, which the stored mods never contain: Ctrl with
        // CapsLock is 4 + 2 = 6, and becomes 4.
        const unsigned mods = ev.xkey.state & relevant;
        for (Grab& g : grabs_) {
            if (g.keycode != static_cast<int>(ev.xkey.keycode)) continue;
            // A release is matched by keycode alone, because the modifiers may have been let go
            // first; requiring them would leave the key marked as down and swallow its next press.
            if (ev.type == KeyRelease) {
                g.down = false;
                continue;
            }
            // The modifiers must match exactly: Ctrl+Shift+A does not fire a hotkey on Ctrl+A.
            if (g.mods != mods || g.down) continue;
            g.down = true;
            if (onHotkey_) onHotkey_(g.id);
        }
    }
}
