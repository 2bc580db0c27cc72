// Fonts of the engine's painting: one fontconfig set of its own (the system
// fonts plus the private "Tajawal" files of the user interface) and the
// Pango font map over it.
#pragma once

#include <string>
#include <vector>

typedef struct _PangoFontMap PangoFontMap;

// Looks for "Tajawal-Bold.ttf" in ui/assets/fonts, ../ui/assets/fonts and
// ../../ui/assets/fonts beside the program; the first folder that holds it
// gives "Tajawal-Bold.ttf" and "Tajawal-Regular.ttf" to the engine's font
// set. Logs "Tajawal font not found; falling back to Segoe UI" when none
// was added. Main thread, once at start-up, before the render thread.
void loadPrivateFonts();

// The family of the private fonts as their files name it; empty when none
// were loaded (then "Tajawal" requests go to the system fonts by name).
const std::string& privateFontFamily();

// The font map the calling thread lays text out with: the thread's own
// while a ThreadFontMap lives on it, else the shared one (render thread, or
// one thread at a time in tools and tests). The shared one is made on first
// use, with the system fonts only when loadPrivateFonts has not run.
PangoFontMap* textFontMap();

// A Pango font map of the calling thread's own over the engine's font set,
// for a thread that paints beside the render thread: Pango's font maps and
// their font caches are not safe to share between threads, while the
// fontconfig set under them is. Made, used and dropped on that one thread,
// after loadPrivateFonts.
class ThreadFontMap {
public:
    ThreadFontMap();
    ~ThreadFontMap();
    ThreadFontMap(const ThreadFontMap&) = delete;
    ThreadFontMap& operator=(const ThreadFontMap&) = delete;

private:
    PangoFontMap* map_ = nullptr;
    PangoFontMap* previous_ = nullptr;
};

// Family names of the system fonts (private fonts excluded): the English
// name when a family has one, else its first; sorted by bytes. Empty when
// fontconfig cannot list. Any thread.
std::vector<std::string> listFontFamilies();

// The folders searched for the private fonts, in order (exposed for tests).
std::vector<std::string> privateFontFolders();
