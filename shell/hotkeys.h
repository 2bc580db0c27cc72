// Global hotkeys: the UI names each with Windows modifier bits (MOD_ALT 1,
// MOD_CONTROL 2, MOD_SHIFT 4, MOD_WIN 8) and a Windows virtual-key code; on
// X they become key grabs on the root window.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

struct _XDisplay;  // Xlib's Display, kept out of this header (its macros clash)

class HotkeyGrabber {
public:
    virtual ~HotkeyGrabber() = default;
    virtual void unregisterAll() = 0;
    // False when the key has no X equivalent or another client holds it.
    virtual bool registerKey(int id, int mod, int vk) = 0;
};

// The X keysym of a Windows virtual-key code; 0 when there is none.
unsigned long keysymForVirtualKey(int vk);
// The X modifier mask of Windows modifier bits (MOD_WIN is Mod4).
unsigned modifierMaskFor(int mod);

class X11Hotkeys : public HotkeyGrabber {
public:
    // A connection of its own to $DISPLAY (null display: every key fails).
    // onHotkey is called on the UI thread from dispatch().
    explicit X11Hotkeys(std::function<void(int id)> onHotkey);
    ~X11Hotkeys() override;

    void unregisterAll() override;
    bool registerKey(int id, int mod, int vk) override;

    // The connection's descriptor for the event loop; -1 without a display.
    int fd() const;
    // Reads the pending X events and reports presses.
    void dispatch();
    _XDisplay* display() const { return display_; }

private:
    struct Grab {
        int keycode;
        unsigned mods;
        int id;
        bool down = false;  // repeats of a held key are not presses (MOD_NOREPEAT)
    };
    bool grabAll(int keycode, unsigned mods);
    void ungrabAll(int keycode, unsigned mods);

    _XDisplay* display_ = nullptr;
    unsigned numLockMask_ = 0;
    std::function<void(int)> onHotkey_;
    std::vector<Grab> grabs_;
};
