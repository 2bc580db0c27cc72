// The preview's window layer inside the test process, against a private X
// server: one window thread whatever the attaches, a window that comes after
// the wait, a parent that does not exist, and a frame drawn into the
// window's surface.
#include "compositor/gpu_device.h"
#include "compositor/preview_window.h"
#include "support/gpu_context.h"
#include "support/x_client.h"
#include "support/xvfb_server.h"

#include <gtest/gtest.h>

#include <GLES3/gl3.h>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <thread>

namespace {

int threadsNamed(const std::string& name) {
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string s;
        std::getline(comm, s);
        n += s == name;
    }
    closedir(dir);
    return n;
}

template <typename F>
bool eventually(F f, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The GPU device of this process must be on the test's X server, so this
// test sets $DISPLAY before the device is made.
struct XAndGpu {
    XvfbServer server;
    std::unique_ptr<XClient> x;
    bool ok = false;
    XAndGpu() {
        if (!server.ok()) return;
        setenv("DISPLAY", server.display().c_str(), 1);
        x = std::make_unique<XClient>(server.display());
        ok = x->ok() && ensureTestGpu() && gpuWindowVisualId() != 0;
    }
};

TEST(PreviewWindowE2E, OneThreadWhateverTheAttachesAndALateWindowIsKept) {
    XAndGpu env;
    ASSERT_TRUE(env.ok) << "no Xvfb, or the GPU device of this process was made without it";
    XClient& x = *env.x;
    const unsigned long parent = x.makeWindow(0, 0, 800, 600);
    const unsigned long gone = x.makeWindow(0, 0, 10, 10);
    x.destroyWindow(gone);

    PreviewWindow win(nullptr, 300);
    // A parent that does not exist: no window, an answer, and the engine's
    // X error handler instead of an exit.
    EXPECT_FALSE(win.start(gone));
    EXPECT_EQ(threadsNamed("preview"), 1);

    // The server is held by another client: the window cannot come within
    // the wait. The next attach waits for that same creation again.
    x.grabServer(true);
    EXPECT_FALSE(win.start(parent));
    EXPECT_FALSE(win.start(parent));
    x.grabServer(false);
    // The late window is kept, and the next attach finds it.
    EXPECT_TRUE(eventually([&] { return win.exists(); }));
    EXPECT_TRUE(win.start(parent));
    EXPECT_EQ(x.children(parent), std::vector<unsigned long>{win.window()});
    EXPECT_EQ(threadsNamed("preview"), 1);

    // A child starts unmapped at 16x16 and takes the bounds it is given.
    XClient::Geometry g;
    ASSERT_TRUE(x.geometry(win.window(), &g));
    EXPECT_FALSE(g.viewable);
    EXPECT_EQ(g.parent, parent);
    win.setBounds(40, 30, 320, 180);
    win.setVisible(true);
    EXPECT_TRUE(x.waitGeometry(
        win.window(),
        [](const XClient::Geometry& g) {
            return g.viewable && g.box.x == 40 && g.box.y == 30 && g.box.w == 320 && g.box.h == 180;
        },
        5000));
    EXPECT_FALSE(x.acceptsFocus(win.window()));

    // A frame drawn on the render thread (this one) reaches the window.
    int w = 0, h = 0;
    EXPECT_TRUE(eventually([&] {
        if (!win.makeCurrent(&w, &h)) return false;
        beginFramebufferPass(0, w, h);
        glClearColor(0, 0, 1, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        win.present();
        XClient::Image img = x.capture(win.window());
        return w == 320 && h == 180 && img.w == 320 && img.at(160, 90)[2] == 255 && img.at(160, 90)[0] == 0;
    }));
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 180);
    win.shutDown();
    gpuMakeCurrent();
    EXPECT_TRUE(x.children(parent).empty());
    EXPECT_EQ(threadsNamed("preview"), 0);
}

}  // namespace
