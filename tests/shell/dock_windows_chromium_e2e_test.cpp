// Docks end to end: the real shell and Chromium on a private X server; the
// test UI page opens docks with window.open and styles them with
// "dock.style", and the test reads their X windows back as another client.
#include "support/shell_process.h"
#include "support/ui_probe_server.h"
#include "support/x_client.h"
#include "support/xvfb_server.h"

#include "libs/common/json.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

namespace {

constexpr int kStartMs = 60000;  // Chromium's first start on a loaded machine
constexpr unsigned long kPMinSize = 1L << 4;  // WM_NORMAL_HINTS flag (Xutil.h)

class DockE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.ok());
        ASSERT_TRUE(probe.ok());
        ASSERT_TRUE(install.ok());
        // A stuck engine is given 2 s at the shut-down (see the last test).
        auto env = install.env(xvfb.display());
        env.push_back("MIVORA_TEST_ENGINE_STOP_MS=2000");
        ASSERT_TRUE(shell.start(install.program(), env));
        ASSERT_TRUE(probe.waitFor([](const Json& m) { return m.get("probe").asString() == "loaded"; }, kStartMs))
            << "the UI page did not load; shell log:\n"
            << shell.logText();
        mainWindow = x.waitForViewableWindow("MivoraStudio", 10000);
        ASSERT_NE(mainWindow, 0u);
    }

    Json request(Json message) {
        const Json rid = nextRid++;
        message.set("rid", rid);
        probe.post(message);
        auto reply = probe.waitReply(rid, 10000);
        EXPECT_TRUE(reply) << "no answer to " << message.dump();
        return reply ? *reply : Json();
    }
    bool styled(const std::string& json) { return request(Json::parse(json)).get("ok").asBool(false); }

    // Runs a script in the UI page; its result as text.
    std::string eval(const std::string& script) {
        const size_t from = probe.seen().size();
        probe.eval(script);
        auto at = probe.waitFor([](const Json& m) { return m.has("evalResult") || m.has("evalError"); }, 10000, from);
        if (!at) return "(no answer)";
        const Json m = probe.seen()[*at];
        return m.has("evalResult") ? m.get("evalResult").asString() : "error: " + m.get("evalError").asString();
    }
    // Polls a script until it gives `want`.
    bool waitEval(const std::string& script, const std::string& want, int timeoutMs = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (eval(script) == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The X window the shell found for the dock of this name (its log line).
    unsigned long dockWindow(const std::string& name, int timeoutMs = 10000) {
        const std::regex line("shell: dock \"" + name + "\" opened in window ([0-9]+)");
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            const std::string log = shell.logText();
            std::smatch m;
            if (std::regex_search(log, m, line)) return std::stoul(m[1]);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }
    // Waits for a title holding `want` (the browser wraps a right-to-left
    // title in direction marks).
    bool waitTitle(unsigned long window, const std::string& want) {
        for (int i = 0; i < 250; ++i) {
            if (x.title(window).find(want) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Waits for the window's size, and its place on the screen unless left < 0.
    bool waitBox(unsigned long window, int left, int top, int width, int height) {
        return x.waitGeometry(
            window,
            [=](const XClient::Geometry& g) {
                return (left < 0 || (g.rootX == left && g.rootY == top)) && g.box.w == width && g.box.h == height;
            },
            5000);
    }
    bool waitGone(unsigned long window) {
        for (int i = 0; i < 250; ++i) {
            if (!x.exists(window)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    XvfbServer xvfb;  // 1280 x 720, one monitor, no window manager
    UiProbeServer probe;
    ShellInstall install{probe.base()};
    ShellProcess shell;
    XClient x{xvfb.display()};
    unsigned long mainWindow = 0;
    int nextRid = 1;
};

TEST_F(DockE2E, ADockOpensWhereAskedIsStyledAndStaysOnItsBlankDocument) {
    ASSERT_EQ(eval("window.chat = window.open('about:blank', 'dock-chat', 'left=100,top=50,width=600,height=400');"
                   "chat.document.body.innerHTML = '<p id=mark>dock</p>'; typeof chat"),
              "object");
    const unsigned long dock = dockWindow("dock-chat");
    ASSERT_NE(dock, 0u) << shell.logText();
    ASSERT_NE(dock, mainWindow);

    // Placed and sized as asked: the window is the dock's client area.
    EXPECT_TRUE(waitBox(dock, 100, 50, 600, 400));
    EXPECT_TRUE(waitEval("chat.innerWidth + 'x' + chat.innerHeight", "600x400"));
    // Owned by the main window, no taskbar entry, its minimum size hinted.
    EXPECT_EQ(x.values(dock, "WM_TRANSIENT_FOR"), (std::vector<unsigned long>{mainWindow}));
    const auto hints = x.values(dock, "WM_NORMAL_HINTS");
    ASSERT_GE(hints.size(), 7u);
    EXPECT_TRUE(hints[0] & kPMinSize);
    EXPECT_EQ(hints[5], 220u);
    EXPECT_EQ(hints[6], 160u);
    // The user (here: another client) resizes it; the hint stays.
    x.resize(dock, 700, 500);
    EXPECT_TRUE(waitEval("chat.innerWidth + 'x' + chat.innerHeight", "700x500"));
    const auto after = x.values(dock, "WM_NORMAL_HINTS");
    ASSERT_GE(after.size(), 7u);
    EXPECT_EQ(after[5], 220u);
    EXPECT_EQ(after[6], 160u);
    const auto states = x.atoms(dock, "_NET_WM_STATE");
    EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_SKIP_TASKBAR"), states.end());
    // The studio's name until the document has a title, then the title.
    EXPECT_TRUE(waitTitle(dock, "Mivora Studio")) << x.title(dock);
    EXPECT_EQ(x.title(dock), "Mivora Studio");
    eval("chat.document.title = 'الدردشة'; 'titled'");
    EXPECT_TRUE(waitTitle(dock, "الدردشة")) << x.title(dock);

    // "dock.style": independent and above, translucent, out of capture.
    EXPECT_TRUE(styled(R"({"op":"dock.style","id":"chat","top":true,"opacity":10,"hide":true})"));
    EXPECT_TRUE(x.values(dock, "WM_TRANSIENT_FOR").empty());
    EXPECT_EQ(x.values(dock, "_NET_WM_WINDOW_OPACITY"), (std::vector<unsigned long>{76u * 0x01010101u}));
    EXPECT_EQ(x.values(dock, "_MIVORA_STUDIO_EXCLUDE_FROM_CAPTURE"), (std::vector<unsigned long>{1}));
    // "top" counts only as the value true; back to owned, opaque, capturable.
    EXPECT_TRUE(styled(R"({"op":"dock.style","id":"chat","top":"yes","hide":1})"));
    EXPECT_EQ(x.values(dock, "WM_TRANSIENT_FOR"), (std::vector<unsigned long>{mainWindow}));
    EXPECT_TRUE(x.values(dock, "_NET_WM_WINDOW_OPACITY").empty());
    EXPECT_TRUE(x.values(dock, "_MIVORA_STUDIO_EXCLUDE_FROM_CAPTURE").empty());
    EXPECT_FALSE(styled(R"({"op":"dock.style","id":"other","opacity":50})"));

    // The dock's frames load from the app host as the UI's do.
    eval("chat.document.body.insertAdjacentHTML('beforeend', "
         "'<iframe id=f src=\"https://app.mivora-studio.invalid/probe-config.js\"></iframe>'); 'framed'");
    EXPECT_TRUE(waitEval("(chat.document.getElementById('f').contentDocument?.body?.textContent || '')"
                         ".includes('PROBE')",
                         "true"));

    // The dock never leaves its blank document: a page that would load is refused.
    probe.setPage("/elsewhere.html", "<p id=elsewhere>loaded</p>");
    eval("chat.location.href = '" + probe.base() + "/elsewhere.html'; 'sent'");
    EXPECT_TRUE(shell.waitForLog("shell: navigation in a dock refused", 10000)) << shell.logText();
    EXPECT_EQ(eval("chat.location.href + ' ' + !!chat.document.getElementById('mark')"), "about:blank true");
    // A change of fragment stays in the document.
    eval("chat.location.href = 'about:blank#end'; 'fragment'");
    EXPECT_TRUE(waitEval("chat.location.hash", "#end"));
    EXPECT_TRUE(waitEval("!!chat.document.getElementById('mark')", "true"));
    // A page made in the browser (a blob: address, which no network request
    // carries) is replaced by a blank document that the UI still reaches.
    eval("chat.location.href = URL.createObjectURL(new Blob(['<p id=blob>blob</p>'], {type: 'text/html'})); 'blob'");
    EXPECT_TRUE(waitEval("chat.location.href + ' ' + !!chat.document.getElementById('blob')", "about:blank false"));
    EXPECT_EQ(eval("chat.document.body.innerHTML = '<p id=mark>again</p>';"
                   "chat.document.getElementById('mark').textContent"),
              "again");
    // A window.open inside the dock opens nothing.
    eval("window.inner = chat.open('about:blank', 'inner', 'width=300,height=300'); 'opened'");
    EXPECT_TRUE(waitEval("!inner || inner.closed", "true"));

    // The page closes it: the window goes and the name no longer styles.
    eval("chat.close(); 'closed'");
    EXPECT_TRUE(waitGone(dock));
    EXPECT_TRUE(shell.waitForLog("shell: dock window " + std::to_string(dock) + " closed", 5000)) << shell.logText();
    EXPECT_FALSE(styled(R"({"op":"dock.style","id":"chat"})"));
    shell.signal(SIGKILL);
}

TEST_F(DockE2E, DefaultsOffscreenPlacesOtherAddressesAndTheWindowManagersClose) {
    // Without a size the dock is 420 x 320; a place on no monitor is dropped.
    ASSERT_EQ(eval("window.side = window.open('about:blank', 'dock-side', 'left=5000,top=50'); typeof side"), "object");
    const unsigned long side = dockWindow("dock-side");
    ASSERT_NE(side, 0u) << shell.logText();
    EXPECT_TRUE(waitBox(side, -1, -1, 420, 320));
    XClient::Geometry g;
    ASSERT_TRUE(x.geometry(side, &g));
    EXPECT_LT(g.rootX, 1280) << "not where the page asked";
    // Without any feature it is still a plain window, not a tabbed one.
    ASSERT_EQ(eval("window.plain = window.open('about:blank', 'dock-plain'); typeof plain"), "object");
    const unsigned long plain = dockWindow("dock-plain");
    ASSERT_NE(plain, 0u) << shell.logText();
    EXPECT_TRUE(waitBox(plain, -1, -1, 420, 320));
    EXPECT_TRUE(waitEval("plain.innerWidth + 'x' + plain.innerHeight", "420x320"));
    // Of the docks' class, and dark where its page paints nothing.
    EXPECT_TRUE(x.waitForViewableWindow("MivoraStudioDock", 5000));
    bool dark = false;
    for (int i = 0; i < 100 && !dark; ++i) {
        const XClient::Image picture = x.capture(plain);
        if (picture.w > 0) {
            const uint8_t* p = picture.at(picture.w / 2, picture.h / 2);
            dark = p[0] == 5 && p[1] == 10 && p[2] == 20;
        }
        if (!dark) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(dark);

    // Two docks opened at once each get their own window and place.
    ASSERT_EQ(eval("window.a = window.open('about:blank', 'dock-a', 'left=40,top=300,width=300,height=200');"
                   "window.b = window.open('about:blank', 'dock-b', 'left=600,top=320,width=500,height=240');"
                   "typeof a + typeof b"),
              "objectobject");
    const unsigned long a = dockWindow("dock-a"), b = dockWindow("dock-b");
    ASSERT_TRUE(a && b && a != b) << shell.logText();
    EXPECT_TRUE(waitBox(a, 40, 300, 300, 200));
    EXPECT_TRUE(waitBox(b, 600, 320, 500, 240));
    EXPECT_TRUE(styled(R"({"op":"dock.style","id":"b","hide":true})"));
    EXPECT_TRUE(x.values(a, "_MIVORA_STUDIO_EXCLUDE_FROM_CAPTURE").empty());
    EXPECT_EQ(x.values(b, "_MIVORA_STUDIO_EXCLUDE_FROM_CAPTURE"), (std::vector<unsigned long>{1}));
    eval("a.close(); b.close(); 'closed'");
    EXPECT_TRUE(waitGone(a) && waitGone(b));

    // A page sent into a dock before the shell has seen the dock is undone too.
    eval("window.early = window.open('about:blank', 'dock-early', 'width=300,height=240');"
         "early.location.href = URL.createObjectURL(new Blob(['<p id=blob>blob</p>'], {type: 'text/html'})); 'sent'");
    EXPECT_NE(dockWindow("dock-early"), 0u) << shell.logText();
    EXPECT_TRUE(waitEval("early.location.href + ' ' + !!early.document.getElementById('blob')", "about:blank false"));
    eval("early.close(); 'closed'");

    // Another address opens no window of the shell.
    eval("window.site = window.open('" + probe.base() +
         "/elsewhere.html', '_blank', 'width=300,height=300'); 'opened'");
    EXPECT_TRUE(waitEval("!site || site.closed", "true"));

    // The window manager's close box (WM_DELETE_WINDOW) closes a dock.
    x.sendClose(side);
    EXPECT_TRUE(waitGone(side));
    EXPECT_TRUE(waitEval("side.closed", "true"));
    EXPECT_FALSE(styled(R"({"op":"dock.style","id":"side"})"));
    EXPECT_TRUE(styled(R"({"op":"dock.style","id":"plain","opacity":50})"));

    // The shut-down closes the remaining dock before the engine stops: with
    // the engine stuck, the dock is gone while the shell still waits for it.
    std::smatch m;
    const std::string log = shell.logText();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("engine started \\(pid ([0-9]+)\\)"))) << log;
    const int engine = std::stoi(m[1]);
    ASSERT_EQ(::kill(engine, SIGSTOP), 0);
    probe.post(Json::parse(R"({"op":"app.quit"})"));
    EXPECT_TRUE(waitGone(plain));
    EXPECT_EQ(shell.logText().find("killed"), std::string::npos) << "the dock went before the engine's limit";
    EXPECT_EQ(shell.waitExit(30000), 0) << shell.logText();
}

}  // namespace
