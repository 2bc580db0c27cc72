// Dock windows: placement by window.open's features, the opacity rule, and
// the X properties of a styled dock read back from a private X server.
#include "shell/dock_windows.h"
#include "support/xvfb_server.h"

#include "libs/x11/capture_exclusion.h"

#include <algorithm>
#include <gtest/gtest.h>
// After gtest: Xlib's macros collide with gtest's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// Checks the dock code in two layers. Placement, navigation, scale, title and opacity are plain
// functions, tried on tables of values without a display. The window functions and the dock
// registry then work on bare windows of a private X server, and the properties they leave are
// compared with what was asked. Most of that reading goes through a second connection, so a
// styling call must have got its requests to the server before it returns.
TEST(DockLayout, FeaturesAreParsedScaledAndKeptOnAMonitor) {
    // LEFT and screenX name the same field, as do innerHeight and height. The later screenX
    // replaces 100 and is clamped from -5000000 to -100000, while the unreadable "height=x" leaves
    // the earlier 400 in place.
    const DockFeatures f =
        parseDockFeatures(Json::parse(R"(["LEFT=100","top = 50","width=600px","innerHeight=400","popup","height=x","screenX=-5000000"])"));
    EXPECT_EQ(f.left.value_or(0), -100000) << "the last of a key wins, clamped";
    EXPECT_EQ(f.top.value_or(0), 50);
    EXPECT_EQ(f.width.value_or(0), 600);
    EXPECT_EQ(f.height.value_or(0), 400);
    // A bare number, a key without a value and a value without a key are each passed over, so
    // width stays unset instead of becoming 0.
    EXPECT_FALSE(parseDockFeatures(Json::parse(R"([5,"width","=3"])")).width);

    // The monitors stand side by side: A covers x from 0 to 1919, B from 1920 to 3199. B is only
    // 1024 high.
    const std::vector<MonitorInfo> monitors = {{"A", 0, 0, 1920, 1080, true}, {"B", 1920, 0, 1280, 1024, false}};
    const struct {
        DockFeatures features;
        // Multiplies the place as well as the size: 100,50 at 600 x 400 becomes 200,100 at 1200 x
        // 800 for a scale of 2.
        double scale;
        DockPlacement expected;
    } cases[] = {
        {{}, 1.0, {false, 0, 0, 420, 320}},
        {{}, 1.5, {false, 0, 0, 630, 480}},
        {{100, 50, 600, 400}, 1.0, {true, 100, 50, 600, 400}},
        {{100, 50, 600, 400}, 2.0, {true, 200, 100, 1200, 800}},
        {{2000, 900, std::nullopt, std::nullopt}, 1.0, {true, 2000, 900, 420, 320}},  // on the second monitor
        {{5000, 50, 600, 400}, 1.0, {false, 0, 0, 600, 400}},                          // right of every monitor
        {{100, 1070, 600, 400}, 1.0, {true, 100, 1070, 600, 400}},                    // 10 pixels of strip still show
        {{100, 1080, 600, 400}, 1.0, {false, 0, 0, 600, 400}},
        {{-600, 10, 600, 400}, 1.0, {false, 0, 0, 600, 400}},                          // ends where the screen begins
        {{0, 0, 10, 10}, 1.0, {true, 0, 0, 220, 160}},                                 // never below the minimum
        {{std::nullopt, std::nullopt, 99999, 99999}, 1.0, {false, 0, 0, 16384, 16384}},
    };
    for (const auto& c : cases) {
        const DockPlacement p = placeDock(c.features, c.scale, monitors);
        EXPECT_EQ(p.placed, c.expected.placed) << c.features.left.value_or(-1) << "," << c.features.top.value_or(-1);
        // The size is compared in every case, because a dropped place must not drop the size:
        // left=5000 still gives 600 x 400.
        EXPECT_EQ(p.width, c.expected.width);
        EXPECT_EQ(p.height, c.expected.height);
        // Without a place, x and y carry no meaning, so the zeros in those rows are not compared.
        if (c.expected.placed) {
            EXPECT_EQ(p.x, c.expected.x);
            EXPECT_EQ(p.y, c.expected.y);
        }
    }
    EXPECT_FALSE(placeDock({100, 100, 600, 400}, 1.0, {}).placed) << "no monitor known";

    EXPECT_TRUE(dockNavigationAllowed("about:blank"));
    // The whole address must match; a test for the prefix alone would let this one through.
    EXPECT_FALSE(dockNavigationAllowed("about:blank#x"));
    EXPECT_FALSE(dockNavigationAllowed("https://app.mivora-studio.invalid/index.html"));
}

// The scale is the Xft.dpi value divided by 96, so 144 gives 1.5 and 120 gives 1.25. A missing,
// unreadable or out-of-range value falls back to 1.0.
TEST(DockLayout, ScaleComesFromTheScreensDpiAndTheTitleFromTheDocument) {
    const struct {
        const char* resources;
        double scale;
    } cases[] = {
        {nullptr, 1.0},
        {"", 1.0},
        {"Xft.antialias:\t1\nXft.dpi:\t144\nXft.hinting:\t1\n", 1.5},
        {"Xft.dpi: 192", 2.0},
        {"Xft.dpi:\t120.0\n", 1.25},
        {"*Xft.dpi:\t192\n", 1.0},  // not the key itself
        {"Xft.dpi:\t20\n", 1.0},    // outside 48..480
        {"Xft.dpi:\t99999999999999999999\n", 1.0},
        {"Xft.dpi:\tlarge\n", 1.0},
    };
    // The null case is printed as "(none)", since a null character pointer must not be streamed.
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(dockScaleFromResources(c.resources), c.scale) << (c.resources ? c.resources : "(none)");

    EXPECT_EQ(dockTitle("", "about:blank"), "Mivora Studio");
    // A title that only repeats the document's address counts as no title.
    EXPECT_EQ(dockTitle("about:blank", "about:blank"), "Mivora Studio");
    EXPECT_EQ(dockTitle("about:blank#x", "about:blank#x"), "Mivora Studio");
    EXPECT_EQ(dockTitle("Chat", "about:blank"), "Chat");
}

// The percentage is held within 30 to 100, then turned into percent * 255 / 100, rounded down: 31
// gives 79.05 and so 79, while 10 is raised to 30 and gives 76.
TEST(DockLayout, OpacityNeverDropsBelowThirtyPercent) {
    const struct {
        int opacity;
        int alpha;
    } cases[] = {{10, 76}, {-5, 76}, {30, 76}, {31, 79}, {50, 127}, {99, 252}, {100, 255}, {250, 255}};
    for (const auto& c : cases) EXPECT_EQ(dockAlpha(c.opacity), c.alpha) << c.opacity;
    // The alpha byte is repeated in all four bytes of the 32-bit property: 76 is 0x4C, so the
    // value is 0x4C4C4C4C.
    EXPECT_EQ(dockOpacityProperty(10).value_or(0), 76u * 0x01010101u);
    // A fully opaque dock has no value at all, which stands for a window without the property.
    EXPECT_FALSE(dockOpacityProperty(100));
}

class DockStyleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.ok()) << "Xvfb did not start";
        d = XOpenDisplay(x.display().c_str());
        ASSERT_TRUE(d);
        mainWindow = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 800, 600, 0, 0, 0);
        dock = XCreateSimpleWindow(d, DefaultRootWindow(d), 50, 50, 420, 320, 0, 0, 0);
        XMapWindow(d, mainWindow);
        XMapWindow(d, dock);
        // Waits until the server has handled the requests, so that the second connection can
        // already use these window ids.
        XSync(d, False);
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, when d may still be null.
        if (d) XCloseDisplay(d);
    }
    // Read back on a second connection, as another client sees them.
    std::vector<unsigned long> property(const char* name, Atom type) {
        Display* other = XOpenDisplay(x.display().c_str());
        std::vector<unsigned long> out;
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // The length counts 32-bit units, so at most 64 items are read. A missing property or one
        // of another type gives an empty list, which the tests use to see that it was removed.
        if (XGetWindowProperty(other, dock, XInternAtom(other, name, False), 0, 64, False, type, &actual, &format,
                               &count, &after, &data) == Success &&
            data && actual == type && format == 32) {
            // Xlib hands out format 32 items as longs, 8 bytes each on 64-bit Linux, so a cast to
            // a 32-bit type would read halves.
            const unsigned long* items = reinterpret_cast<const unsigned long*>(data);
            out.assign(items, items + count);
        }
        if (data) XFree(data);
        XCloseDisplay(other);
        return out;
    }
    bool hasState(const char* state) {
        const auto list = property("_NET_WM_STATE", XA_ATOM);
        // Atoms belong to the server, not to a connection, so one interned on d can be compared
        // with values read on the other.
        return std::find(list.begin(), list.end(), XInternAtom(d, state, False)) != list.end();
    }

    XvfbServer x;
    Display* d = nullptr;
    Window mainWindow = 0, dock = 0;
};

TEST_F(DockStyleTest, OwnedTopTranslucentAndHiddenFromCaptureReadBack) {
    // The name and class differ, to show that preparing the dock replaces the class and keeps the
    // name.
    XClassHint browserClass{const_cast<char*>("popup-name"), const_cast<char*>("MivoraStudio")};
    XSetClassHint(d, dock, &browserClass);
    prepareDockWindow(d, dock, mainWindow, 1.5);
    XClassHint read{};
    ASSERT_TRUE(XGetClassHint(d, dock, &read));
    EXPECT_STREQ(read.res_name, "popup-name");
    EXPECT_STREQ(read.res_class, "MivoraStudioDock");
    XFree(read.res_name);
    XFree(read.res_class);
    EXPECT_EQ(property("WM_TRANSIENT_FOR", XA_WINDOW), (std::vector<unsigned long>{mainWindow}));
    EXPECT_TRUE(hasState("_NET_WM_STATE_SKIP_TASKBAR"));
    const auto hints = property("WM_NORMAL_HINTS", XA_WM_SIZE_HINTS);
    // The flags come first, then four older position and size fields, which puts the minimum width
    // at 5 and the height at 6.
    ASSERT_GE(hints.size(), 7u);
    EXPECT_TRUE(hints[0] & PMinSize);
    EXPECT_EQ(hints[5], 330u);  // min_width: 220 at 1.5
    EXPECT_EQ(hints[6], 240u);

    // Independent, above, translucent, hidden from capture.
    styleDockWindow(d, dock, mainWindow, DockStyle{true, 10, true});
    EXPECT_TRUE(property("WM_TRANSIENT_FOR", XA_WINDOW).empty());
    EXPECT_TRUE(hasState("_NET_WM_STATE_ABOVE"));
    EXPECT_FALSE(hasState("_NET_WM_STATE_SKIP_TASKBAR")) << "its own taskbar entry";
    EXPECT_EQ(property("_NET_WM_WINDOW_OPACITY", XA_CARDINAL), (std::vector<unsigned long>{76u * 0x01010101u}));
    EXPECT_EQ(property(kCaptureExcludedAtom, XA_CARDINAL), (std::vector<unsigned long>{1}));

    // A title of any length shows its whole-character start.
    std::string longTitle;
    for (int i = 0; i < 1000; ++i) longTitle += "د";  // two bytes each
    // The one-byte "x" shifts the two-byte letters to odd offsets, so a cut at 1024 bytes would
    // split a letter. The expected 1023 is 1 + 511 * 2.
    setDockTitle(d, dock, "x" + longTitle);
    const std::string shown = readWindowTitle(d, dock);
    EXPECT_EQ(shown.size(), 1023u);
    EXPECT_EQ(shown, ("x" + longTitle).substr(0, 1023));

    // Back to an owned, opaque, capturable dock; the states are not doubled.
    styleDockWindow(d, dock, mainWindow, DockStyle{false, 100, false});
    styleDockWindow(d, dock, mainWindow, DockStyle{false, 100, false});
    EXPECT_EQ(property("WM_TRANSIENT_FOR", XA_WINDOW), (std::vector<unsigned long>{mainWindow}));
    EXPECT_FALSE(hasState("_NET_WM_STATE_ABOVE"));
    // The entries are counted because hasState would also accept a state listed twice.
    EXPECT_EQ(property("_NET_WM_STATE", XA_ATOM).size(), 1u);
    EXPECT_TRUE(property("_NET_WM_WINDOW_OPACITY", XA_CARDINAL).empty());
    EXPECT_TRUE(property(kCaptureExcludedAtom, XA_CARDINAL).empty());
}

}  // namespace

namespace {

TEST_F(DockStyleTest, DocksAreFoundByNameStyledAndAllClosedAtShutDown) {
    const Window second = XCreateSimpleWindow(d, DefaultRootWindow(d), 60, 60, 420, 320, 0, 0, 0);
    XSync(d, False);
    // Declared before docks, whose closeDock callback keeps a reference to it.
    std::vector<std::string> closed;
    X11DockWindows::Options o;
    o.display = x.display();
    o.mainWindow = [this] { return static_cast<unsigned long>(mainWindow); };
    // Only records the target id; the X windows stay, so closeAll is judged by what it asks for.
    o.closeDock = [&](const std::string& target) { closed.push_back(target); };
    X11DockWindows docks(o);
    docks.add("T1", "dock-chat", dock, 1.0);
    docks.add("T2", "dock-chat", second, 1.0);
    docks.add("T3", "", 0, 1.0);  // no window yet: not a dock
    EXPECT_EQ(docks.count(), 2u);
    EXPECT_EQ(property("WM_TRANSIENT_FOR", XA_WINDOW), (std::vector<unsigned long>{mainWindow})) << "owned at once";

    EXPECT_FALSE(docks.applyStyle("dock-none", true, 50, false));
    // Two docks of one name: the last in window order is styled.
    ASSERT_TRUE(docks.applyStyle("dock-chat", false, 40, true));
    // Window order is the order of the numeric ids, so the test compares them and does not rely on
    // which window was created last.
    const Window last = std::max(dock, second);
    const Window first = std::min(dock, second);
    auto cardinal = [&](Window w, const char* name) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 4, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data);
        // Reads 0 for a missing property, so the window that was not styled can be checked the
        // same way.
        const unsigned long v = data && count ? *reinterpret_cast<unsigned long*>(data) : 0;
        if (data) XFree(data);
        return v;
    };
    // 40 percent is above the floor: 40 * 255 / 100 = 102.
    EXPECT_EQ(cardinal(last, "_NET_WM_WINDOW_OPACITY"), 102u * 0x01010101u);
    EXPECT_EQ(cardinal(last, kCaptureExcludedAtom), 1u);
    EXPECT_EQ(cardinal(first, kCaptureExcludedAtom), 0u);

    docks.remove("T2");
    EXPECT_EQ(docks.count(), 1u);
    docks.closeAll();
    // T2 was removed before, so no close is asked for it.
    EXPECT_EQ(closed, (std::vector<std::string>{"T1"}));
    // The docks are forgotten at once, without a remove call for each, and their name can no
    // longer be styled.
    EXPECT_EQ(docks.count(), 0u);
    EXPECT_FALSE(docks.applyStyle("dock-chat", false, 100, false));
}

}  // namespace
