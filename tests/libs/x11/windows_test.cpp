// The window inventory's lookups and one window's capture, below the
// engine, on a private X server: findWindow's fallbacks (a stale or reused
// id, the title, the first window of the program) with windows of other
// programs (copies of /bin/sleep under the programs' names), and the
// capture of the client or of the frame a window manager put around it.
#include "support/engine_process.h"  // TempDir
#include "support/xvfb_server.h"
#include "libs/common/process.h"
#include "libs/x11/window_capture.h"
#include "libs/x11/windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

struct Desk {
    XvfbServer server{"800x600x24"};
    Display* d = nullptr;
    TempDir programs;
    std::vector<std::unique_ptr<ChildProcess>> owners;

    Desk() {
        if (!server.ok()) return;
        setenv("DISPLAY", server.display().c_str(), 1);
        d = XOpenDisplay(server.display().c_str());
    }
    ~Desk() {
        if (d) XCloseDisplay(d);
    }
    // A running process whose program file is named `exe`.
    long program(const std::string& exe) {
        if (!std::filesystem::exists(programs.file(exe))) std::filesystem::copy_file("/bin/sleep", programs.file(exe));
        owners.push_back(ChildProcess::spawn({programs.file(exe), "60"}, SpawnOptions{}));
        return owners.back() ? owners.back()->pid() : 0;
    }
    Window window(const std::string& title, long pid, unsigned long rgb = 0x204060, Window parent = 0, int x = 0,
                  int y = 0, int w = 200, int h = 150) {
        Window win = XCreateSimpleWindow(d, parent ? parent : DefaultRootWindow(d), x, y, w, h, 0, 0, rgb);
        XChangeProperty(d, win, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
        unsigned long p = static_cast<unsigned long>(pid);
        XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&p), 1);
        XMapWindow(d, win);
        XSync(d, False);
        return win;
    }
};

TEST(FindWindow, TheSavedIdThenTheTitleThenTheFirstWindowOfTheProgram) {
    Desk desk;
    ASSERT_TRUE(desk.server.ok() && desk.d) << "Xvfb did not start";
    const long editor = desk.program("editor"), player = desk.program("player");
    ASSERT_GT(editor, 0);
    // Bottom to top: "Draft" lowest, then "Notes", then a player window.
    Window draft = desk.window("Draft", editor);
    Window notes = desk.window("Notes", editor);
    Window video = desk.window("Video", player);
    Window unknown = desk.window("No program", 0);
    const std::string stale = "4194303";  // no window of this server

    struct Case {
        const char* what;
        std::string id, title, exe;
        Window expected;
    } cases[] = {
        {"the saved id of its program", std::to_string(draft), "whatever", "editor", draft},
        {"the saved id with no program given", std::to_string(video), "", "", video},
        {"an id reused by another program: searched by program and title", std::to_string(video), "Draft", "editor", draft},
        {"a stale id: the title wins even lower down", stale, "Draft", "editor", draft},
        {"no title match: the top-most window of the program", stale, "Gone", "editor", notes},
        {"a stale id with no program: only windows without one", stale, "No program", "", unknown},
        {"no window of the program", stale, "Notes", "absent", 0},
        {"an id that is no number", "12ab", "Video", "player", video},
    };
    for (const Case& c : cases) EXPECT_EQ(findWindow(c.id, c.title, c.exe), c.expected) << c.what;
    EXPECT_TRUE(windowExists(notes));
    XDestroyWindow(desk.d, notes);
    XSync(desk.d, False);
    EXPECT_FALSE(windowExists(notes));
    EXPECT_EQ(findWindow(std::to_string(notes), "Notes", "editor"), draft);
}

bool grabWithin(WindowGrabber& grabber, BgraFrame& frame) {
    std::string reason;
    for (int i = 0; i < 400; ++i) {
        if (grabber.changed()) return grabber.grab(frame, &reason);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(WindowCapture, TheClientAloneOrWithTheFrameAroundIt) {
    Desk desk;
    ASSERT_TRUE(desk.server.ok() && desk.d) << "Xvfb did not start";
    // What a reparenting window manager does: a grey frame with the green
    // client inside it at 10, 30.
    Window frame = XCreateSimpleWindow(desk.d, DefaultRootWindow(desk.d), 100, 100, 220, 190, 0, 0, 0x808080);
    XMapWindow(desk.d, frame);
    Window client = desk.window("Client", 0, 0x00FF00, frame, 10, 30, 200, 150);
    for (bool clientArea : {true, false}) {
        SCOPED_TRACE(clientArea ? "client" : "frame");
        WindowGrabber grabber;
        std::string reason;
        ASSERT_TRUE(grabber.open(client, false, clientArea, &reason)) << reason;
        BgraFrame picture;
        ASSERT_TRUE(grabWithin(grabber, picture));
        ASSERT_EQ(picture.width, clientArea ? 200 : 220);
        ASSERT_EQ(picture.height, clientArea ? 150 : 190);
        const uint8_t* corner = picture.pixels.data();
        EXPECT_EQ(corner[1], clientArea ? 255 : 128);
        const uint8_t* inside = picture.pixels.data() + (static_cast<size_t>(40) * picture.width + 20) * 4;
        EXPECT_EQ(inside[1], 255);
        EXPECT_EQ(inside[3], 255);
    }
    // A window of 32 bits (with alpha, as compositing programs make them)
    // comes out opaque.
    XVisualInfo info{};
    ASSERT_TRUE(XMatchVisualInfo(desk.d, DefaultScreen(desk.d), 32, TrueColor, &info));
    XSetWindowAttributes attr{};
    attr.colormap = XCreateColormap(desk.d, DefaultRootWindow(desk.d), info.visual, AllocNone);
    attr.background_pixel = 0x800000FF;  // half-transparent blue
    attr.border_pixel = 0;
    Window argb = XCreateWindow(desk.d, DefaultRootWindow(desk.d), 400, 100, 120, 90, 0, 32, InputOutput, info.visual,
                                CWColormap | CWBackPixel | CWBorderPixel, &attr);
    XMapWindow(desk.d, argb);
    XSync(desk.d, False);
    {
        WindowGrabber grabber;
        std::string reason;
        ASSERT_TRUE(grabber.open(argb, false, true, &reason)) << reason;
        BgraFrame picture;
        ASSERT_TRUE(grabWithin(grabber, picture));
        ASSERT_EQ(picture.width, 120);
        const uint8_t* p = picture.pixels.data() + (static_cast<size_t>(45) * 120 + 60) * 4;
        EXPECT_EQ(p[0], 255);
        EXPECT_EQ(p[3], 255);
    }
    // A window that is gone before its capture opens is reported gone.
    WindowGrabber late;
    std::string reason;
    XDestroyWindow(desk.d, frame);
    XSync(desk.d, False);
    EXPECT_FALSE(late.open(client, false, true, &reason));
    EXPECT_TRUE(late.gone());
}

}  // namespace
