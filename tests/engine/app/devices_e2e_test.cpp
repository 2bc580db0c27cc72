// The "devices" inventory of the real engine against a private X server
// with windows made here, and a private sound server.
#include "support/engine_process.h"
#include "support/pulse_server.h"
#include "support/xvfb_server.h"

#include "libs/x11/capture_exclusion.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>
// After gtest: Xlib defines macros (None, Bool, Status) that gtest's own
// names would collide with.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace {

EngineProcess::Options withEnv(std::vector<std::string> env) {
    EngineProcess::Options o;
    o.env = std::move(env);
    return o;
}

std::vector<std::string> memberNames(const Json& j) {
    std::vector<std::string> names;
    for (const auto& m : j.members()) names.push_back(m.first);
    return names;
}

// Top-level windows made as a client program would, on its own connection.
class TestWindows {
public:
    explicit TestWindows(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
    ~TestWindows() {
        if (d_) XCloseDisplay(d_);
    }
    Display* display() const { return d_; }

    struct WindowOptions {
        std::string title;
        int w = 320, h = 200;
        long pid = getpid();
        const char* type = nullptr;  // _NET_WM_WINDOW_TYPE_... atom name
        bool overrideRedirect = false;
        bool map = true;
    };

    Window make(const WindowOptions& s) {
        XSetWindowAttributes attr{};
        attr.override_redirect = s.overrideRedirect;
        Window w = XCreateWindow(d_, DefaultRootWindow(d_), 10, 10, s.w, s.h, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect, &attr);
        if (!s.title.empty()) {
            Atom netName = XInternAtom(d_, "_NET_WM_NAME", False), utf8 = XInternAtom(d_, "UTF8_STRING", False);
            XChangeProperty(d_, w, netName, utf8, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(s.title.data()), static_cast<int>(s.title.size()));
        }
        unsigned long pid = static_cast<unsigned long>(s.pid);
        XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);
        if (s.type) {
            Atom t = XInternAtom(d_, s.type, False);
            XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&t), 1);
        }
        if (s.map) XMapWindow(d_, w);
        XSync(d_, False);
        return w;
    }

    // What an EWMH window manager publishes: its clients, bottom to top.
    void publishClientList(const std::vector<Window>& clients) {
        std::vector<unsigned long> ids(clients.begin(), clients.end());
        XChangeProperty(d_, DefaultRootWindow(d_), XInternAtom(d_, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW,
                        32, PropModeReplace, reinterpret_cast<unsigned char*>(ids.data()),
                        static_cast<int>(ids.size()));
        XSync(d_, False);
    }

private:
    Display* d_;
};

std::string ownExe() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string full(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return full.substr(full.rfind('/') + 1);
}

std::vector<std::string> titles(const Json& windows) {
    std::vector<std::string> out;
    for (const Json& w : windows.items()) out.push_back(w.get("title").asString());
    return out;
}

TEST(DevicesE2E, WindowsAndDisplaysOfAPrivateXServer) {
    XvfbServer x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    TestWindows made(x.display());
    ASSERT_TRUE(made.display());

    EngineProcess engine;
    ASSERT_TRUE(engine.startReady(withEnv({x.env(), "PULSE_SERVER=unix:/nonexistent/pulse"})).isObject());

    // Two capturable windows, and every kind that must stay out of the list.
    Window first = made.make({.title = "Studio Notes"});
    Window second = made.make({.title = "لوحة التحكم", .w = 41, .h = 41});
    made.make({.title = "Exactly forty", .w = 40, .h = 200});
    made.make({.title = "Flat", .w = 200, .h = 40});
    made.make({.title = ""});
    made.make({.title = "Palette", .type = "_NET_WM_WINDOW_TYPE_UTILITY"});
    made.make({.title = "Menu", .overrideRedirect = true});
    made.make({.title = "Never shown", .map = false});
    // A dock window that the UI hid from the studio's own capture.
    const Window hiddenDock = made.make({.title = "Dock hidden from capture"});
    const unsigned long excluded = 1;
    XChangeProperty(made.display(), hiddenDock, XInternAtom(made.display(), kCaptureExcludedAtom, False), XA_CARDINAL,
                    32, PropModeReplace, reinterpret_cast<const unsigned char*>(&excluded), 1);
    XSync(made.display(), False);
    made.make({.title = "Engine preview", .pid = engine.pid()});
    // A title beyond 511 UTF-16 units is cut there (here: 600 Arabic letters).
    std::string longTitle;
    for (int i = 0; i < 600; ++i) longTitle += "ب";
    made.make({.title = longTitle, .w = 60, .h = 60});
    // Windows of the studio's own programs, known by their program files.
    TempDir programs;
    std::vector<std::unique_ptr<ChildProcess>> owners;
    for (const char* exe : {"mivora-studio", "MivoraStudio", "mivora-engine", "Mivora-Engine", "other-app"}) {
        std::filesystem::copy_file("/bin/sleep", programs.file(exe));
        owners.push_back(ChildProcess::spawn({programs.file(exe), "60"}, SpawnOptions{}));
        ASSERT_TRUE(owners.back());
        made.make({.title = std::string("Window of ") + exe, .pid = owners.back()->pid()});
    }

    // Without a window manager: the mapped top-level windows, top first.
    auto bare = engine.request(Json::object().set("cmd", "devices"));
    ASSERT_TRUE(bare) << engine.logText();
    EXPECT_EQ(memberNames(*bare),
              (std::vector<std::string>{"displays", "windows", "mics", "outputs", "cameras", "fonts", "ev", "id", "cmd"}));
    const Json& windows = bare->get("windows");
    std::string cut;
    for (int i = 0; i < 511; ++i) cut += "ب";
    // Another letter case is another program.
    EXPECT_EQ(titles(windows), (std::vector<std::string>{"Window of other-app", "Window of Mivora-Engine", cut,
                                                         "لوحة التحكم", "Studio Notes"}));
    ASSERT_EQ(windows.size(), 5u);
    EXPECT_EQ(memberNames(windows.items()[4]), (std::vector<std::string>{"id", "title", "exe"}));
    EXPECT_EQ(windows.items()[4].get("id").asString(), std::to_string(first));
    EXPECT_EQ(windows.items()[3].get("id").asString(), std::to_string(second));
    EXPECT_EQ(windows.items()[4].get("exe").asString(), ownExe());
    EXPECT_EQ(windows.items()[0].get("exe").asString(), "other-app");

    // With an EWMH window manager its client list rules: a window it does
    // not manage is not offered, and its stacking order is kept.
    // A minimised client (unmapped, hidden) is still offered; one on
    // another virtual desktop is not (what Windows calls cloaked), nor an
    // override-redirect window even when listed.
    Window minimised = made.make({.title = "Minimised", .map = false});
    Atom hidden = XInternAtom(made.display(), "_NET_WM_STATE_HIDDEN", False);
    XChangeProperty(made.display(), minimised, XInternAtom(made.display(), "_NET_WM_STATE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&hidden), 1);
    Window elsewhere = made.make({.title = "Elsewhere"});
    unsigned long desktop = 1, current = 0;
    XChangeProperty(made.display(), elsewhere, XInternAtom(made.display(), "_NET_WM_DESKTOP", False), XA_CARDINAL,
                    32, PropModeReplace, reinterpret_cast<unsigned char*>(&desktop), 1);
    XChangeProperty(made.display(), DefaultRootWindow(made.display()),
                    XInternAtom(made.display(), "_NET_CURRENT_DESKTOP", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&current), 1);
    Window popup = made.make({.title = "Popup", .overrideRedirect = true});
    made.publishClientList({popup, elsewhere, minimised, second, first});
    auto managed = engine.request(Json::object().set("cmd", "devices"));
    ASSERT_TRUE(managed);
    EXPECT_EQ(titles(managed->get("windows")), (std::vector<std::string>{"Studio Notes", "لوحة التحكم", "Minimised"}));

    // Xvfb has one monitor and no primary one chosen: the first is primary.
    const Json& displays = managed->get("displays");
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(memberNames(displays.items()[0]), (std::vector<std::string>{"id", "name", "w", "h", "primary"}));
    EXPECT_EQ(displays.items()[0].get("name").asString(), "الشاشة 1 (الرئيسية)");
    EXPECT_EQ(displays.items()[0].get("w").asInt(0), 1280);
    EXPECT_EQ(displays.items()[0].get("h").asInt(0), 720);
    EXPECT_TRUE(displays.items()[0].get("primary").asBool(false));

    // No sound server: empty lists, never an error.
    EXPECT_EQ(managed->get("mics").dump(), "[]");
    EXPECT_EQ(managed->get("outputs").dump(), "[]");
    EXPECT_FALSE(managed->has("ok"));
}

TEST(DevicesE2E, TwoMonitorsWithTheSecondPrimary) {
    XvfbServer x("1920x1080x24");
    ASSERT_TRUE(x.ok());
    TestWindows made(x.display());
    Display* d = made.display();
    ASSERT_TRUE(d);
    // Two RandR monitors side by side, as a desktop with two screens has;
    // the left one takes the server's only output, which replaces the
    // automatic monitor of that output.
    Window root = DefaultRootWindow(d);
    XRRScreenResources* res = XRRGetScreenResources(d, root);
    ASSERT_TRUE(res && res->noutput > 0);
    XRRMonitorInfo* left = XRRAllocateMonitor(d, 1);
    left->outputs[0] = res->outputs[0];
    XRRFreeScreenResources(res);
    left->name = XInternAtom(d, "LEFT", False);
    left->x = 0, left->y = 0, left->width = 1000, left->height = 1080;
    left->mwidth = 260, left->mheight = 280;
    XRRSetMonitor(d, root, left);
    XRRMonitorInfo* right = XRRAllocateMonitor(d, 0);
    right->name = XInternAtom(d, "RIGHT", False);
    right->x = 1000, right->y = 0, right->width = 920, right->height = 1080;
    right->mwidth = 240, right->mheight = 280;
    right->primary = True;
    XRRSetMonitor(d, root, right);
    XSync(d, False);
    XFree(left);
    XFree(right);

    EngineProcess engine;
    ASSERT_TRUE(engine.startReady(withEnv({x.env()})).isObject());
    auto r = engine.request(Json::object().set("cmd", "devices"));
    ASSERT_TRUE(r);
    const std::string expected =
        R"j([{"id":"LEFT","name":"الشاشة 1","w":1000,"h":1080,"primary":false},)j"
        R"j({"id":"RIGHT","name":"الشاشة 2 (الرئيسية)","w":920,"h":1080,"primary":true}])j";
    EXPECT_EQ(r->get("displays").dump(), expected);
}

std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> out;
    for (const Json& e : list.items()) out.push_back(e.get("id").asString());
    return out;
}

TEST(DevicesE2E, SoundDevicesOfAPrivateSoundServer) {
    PulseServer pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    // Its null sink (the default output), the tone's sink and the tone as an
    // ordinary source; the monitors of both sinks are not microphones.
    ASSERT_TRUE(pulse.pactl({"set-default-source", PulseServer::kToneSource}));
    EngineProcess engine;
    ASSERT_TRUE(engine.startReady(withEnv({pulse.env(), "DISPLAY="})).isObject());
    auto r = engine.request(Json::object().set("cmd", "devices"));
    ASSERT_TRUE(r) << engine.logText();
    EXPECT_EQ(ids(r->get("mics")), (std::vector<std::string>{PulseServer::kToneSource}));
    EXPECT_EQ(ids(r->get("outputs")), (std::vector<std::string>{PulseServer::kSink, PulseServer::kToneSink}));
    ASSERT_EQ(r->get("mics").size(), 1u);
    const Json& mic = r->get("mics").items()[0];
    EXPECT_EQ(memberNames(mic), (std::vector<std::string>{"id", "name", "default"}));
    EXPECT_TRUE(mic.get("default").asBool(false));
    ASSERT_EQ(r->get("outputs").size(), 2u);
    EXPECT_TRUE(r->get("outputs").items()[0].get("default").asBool(false));
    EXPECT_FALSE(r->get("outputs").items()[1].get("default").asBool(true));
    EXPECT_FALSE(r->get("outputs").items()[0].get("name").asString().empty());

    // A device added later is listed by the next request.
    ASSERT_GE(pulse.loadModule("module-null-sink", "sink_name=late_sink rate=48000 channels=2"), 0);
    auto again = engine.request(Json::object().set("cmd", "devices"));
    ASSERT_TRUE(again);
    EXPECT_EQ(ids(again->get("outputs")),
              (std::vector<std::string>{PulseServer::kSink, PulseServer::kToneSink, "late_sink"}));
    EXPECT_EQ(ids(again->get("mics")), (std::vector<std::string>{PulseServer::kToneSource}));
}

TEST(DevicesE2E, EveryListIsPresentWithoutAnyService) {
    EngineProcess engine;
    ASSERT_TRUE(engine.startReady(withEnv({"DISPLAY=", "PULSE_SERVER=unix:/nonexistent/pulse"})).isObject());
    auto r = engine.request(Json::object().set("cmd", "devices"));
    ASSERT_TRUE(r) << engine.logText();
    EXPECT_EQ(memberNames(*r),
              (std::vector<std::string>{"displays", "windows", "mics", "outputs", "cameras", "fonts", "ev", "id", "cmd"}));
    for (const char* key : {"displays", "windows", "mics", "outputs"}) EXPECT_EQ(r->get(key).dump(), "[]") << key;
    EXPECT_TRUE(r->get("cameras").isArray());
    // Fonts come from fontconfig, which needs no service: the Debian fonts
    // of the test set are there, sorted by bytes, each family once.
    std::vector<std::string> fonts;
    for (const Json& f : r->get("fonts").items()) fonts.push_back(f.asString());
    EXPECT_TRUE(std::is_sorted(fonts.begin(), fonts.end()));
    EXPECT_EQ(std::adjacent_find(fonts.begin(), fonts.end()), fonts.end());
    EXPECT_NE(std::find(fonts.begin(), fonts.end(), "Amiri"), fonts.end());
    EXPECT_NE(std::find(fonts.begin(), fonts.end(), "DejaVu Sans"), fonts.end());
}

}  // namespace
