// The studio shell end to end: the real MivoraStudio with the real engine
// beside it, Chromium showing the test UI page (tests/shell/ui) in an app
// window on a private X server, and the page reporting to the test's probe
// server everything the shell hands it.
#include "support/chat_test_server.h"
#include "support/engine_process.h"
#include "support/shell_process.h"
#include "support/ui_probe_server.h"
#include "support/x_client.h"
#include "support/xvfb_server.h"

#include "libs/common/json.h"
#include "libs/common/base64.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>

namespace {

constexpr int kStartMs = 60000;  // Chromium's first start on a loaded machine

class ShellE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.ok());
        ASSERT_TRUE(probe.ok());
        ASSERT_TRUE(install.ok());
    }

    // Starts a shell and waits until the page has loaded with its bridge.
    void startShell(ShellProcess& shell, bool testRoot = true, std::vector<std::string> extraEnv = {}) {
        auto env = install.env(xvfb.display(), testRoot);
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        ASSERT_TRUE(shell.start(install.program(), env));
        auto loaded = probe.waitFor([](const Json& m) { return m.get("probe").asString() == "loaded"; }, kStartMs);
        ASSERT_TRUE(loaded) << "the UI page did not load; shell log:\n" << shell.logText();
        EXPECT_TRUE(probe.seen()[*loaded].get("hasWebview").asBool(false));
    }

    Json request(Json message, int timeoutMs = 10000) {
        const Json rid = nextRid++;
        message.set("rid", rid);
        probe.post(message);
        auto reply = probe.waitReply(rid, timeoutMs);
        EXPECT_TRUE(reply) << "no answer to " << message.dump();
        return reply ? *reply : Json();
    }

    // The engine's pid from the shell's log.
    static int enginePid(const std::string& log) {
        std::smatch m;
        if (std::regex_search(log, m, std::regex("engine started \\(pid ([0-9]+)\\)"))) return std::stoi(m[1]);
        return -1;
    }

    XvfbServer xvfb;
    UiProbeServer probe;
    ShellInstall install{probe.base()};
    int nextRid = 1;
};

TEST_F(ShellE2E, TheUiDrivesTheEngineBothWaysAndClosesThroughTheHandshake) {
    ShellProcess shell;
    startShell(shell);

    // "init": the answer first, then the engine lines held until then.
    Json init = request(Json::parse(R"({"op":"init"})"), 20000);
    EXPECT_TRUE(init.get("ok").asBool(false));
    EXPECT_EQ(init.get("version").asString(), "0.3.2");
    EXPECT_EQ(init.get("paths").get("data").asString(), install.dataRoot() + "/data");
    auto ready = probe.waitEvent("ready", 30000);
    ASSERT_TRUE(ready) << shell.logText();
    auto initIndex = probe.waitFor([](const Json& m) { return m.get("ev").asString() == "host.reply"; }, 1000);
    auto readyIndex = probe.waitFor([](const Json& m) { return m.get("ev").asString() == "ready"; }, 1000);
    ASSERT_TRUE(initIndex && readyIndex);
    EXPECT_LT(*initIndex, *readyIndex) << "held engine lines come after the init answer";

    // A command from the page reaches the engine; its reply comes back.
    probe.post(Json::parse(R"({"to":"engine","cmd":"hello","id":"h1"})"));
    auto hello = probe.waitFor(
        [](const Json& m) { return m.get("ev").asString() == "reply" && m.get("id").asString() == "h1"; }, 10000);
    EXPECT_TRUE(hello) << shell.logText();

    // A request of each kind the shell answers itself.
    EXPECT_TRUE(request(Json::parse(R"({"op":"save","file":"settings","data":{"theme":"dark"}})")).get("ok").asBool(false));
    std::ifstream saved(install.dataRoot() + "/data/settings.json");
    std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, R"({"theme":"dark"})");
    EXPECT_EQ(request(Json::parse(R"({"op":"cred.get","name":"stream-key"})")).get("value").asString(), "");
    EXPECT_TRUE(request(Json::parse(R"({"op":"open.url","url":"https://example.com"})")).get("ok").asBool(false));
    const std::string folder = install.root() + "/made/deep";
    EXPECT_TRUE(request(Json::parse(R"({"op":"mkdir","path":")" + folder + "\"}")).get("ok").asBool(false));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_FALSE(request(Json::parse(R"({"op":"dock.style","id":"none"})")).get("ok").asBool(true));
    EXPECT_FALSE(request(Json::parse(R"({"op":"media.file","path":"/x"})")).get("ok").asBool(true));
    EXPECT_EQ(request(Json::parse(R"({"op":"dialog.folder"})")).get("path").asString(), "");

    // A restart: the old engine's output ends, the new one says it is ready.
    const int oldEngine = enginePid(shell.logText());
    const size_t beforeRestart = probe.seen().size();
    EXPECT_TRUE(request(Json::parse(R"({"op":"engine.restart"})"), 20000).get("ok").asBool(false));
    EXPECT_TRUE(probe.waitEvent("engine.exit", 10000, beforeRestart));
    EXPECT_TRUE(probe.waitEvent("ready", 30000, beforeRestart)) << shell.logText();
    EXPECT_NE(::kill(oldEngine, 0), 0);

    // The user closes the window: the UI is asked, and quits.
    XClient x(xvfb.display());
    const unsigned long window = x.waitForViewableWindow("MivoraStudio", 10000);
    ASSERT_NE(window, 0u);
    // A new size of the window reaches the UI.
    const size_t beforeResize = probe.seen().size();
    x.resize(window, 1100, 650);
    EXPECT_TRUE(probe.waitEvent("host.resize", 10000, beforeResize)) << shell.logText();

    const size_t before = probe.seen().size();
    x.sendClose(window);
    ASSERT_TRUE(probe.waitEvent("host.closeRequested", 10000, before)) << shell.logText();
    EXPECT_TRUE(x.exists(window)) << "the window stays until the UI answers";
    int engine = -1;
    {
        const std::string log = shell.logText();
        std::smatch m;
        std::string rest = log;
        while (std::regex_search(rest, m, std::regex("engine started \\(pid ([0-9]+)\\)"))) {
            engine = std::stoi(m[1]);  // the newest engine
            rest = m.suffix();
        }
    }
    ASSERT_GT(engine, 0);
    ASSERT_NE(engine, oldEngine);
    probe.post(Json::parse(R"({"op":"app.quit"})"));
    EXPECT_EQ(shell.waitExit(30000), 0) << shell.logText();
    EXPECT_NE(::kill(engine, 0), 0) << "the engine ended with the shell";
    EXPECT_NE(shell.logText().find("shell: engine ended with code 0"), std::string::npos) << shell.logText();
}

TEST_F(ShellE2E, ASecondStartRaisesTheFirstAndEndsWithoutAnEngine) {
    ShellProcess first;
    startShell(first, /*testRoot=*/false);
    XClient x(xvfb.display());
    const unsigned long window = x.waitForViewableWindow("MivoraStudio", 10000);
    ASSERT_NE(window, 0u);
    // Something of another program covers it.
    const unsigned long cover = x.makeWindow(0, 0, 400, 300);
    auto topOf = [&] {
        XClient::Geometry g;
        unsigned long top = 0;
        for (unsigned long w : x.children(x.root())) {
            if (x.geometry(w, &g) && g.viewable && (w == cover || w == window)) top = w;
        }
        return top;
    };
    ASSERT_EQ(topOf(), cover);

    ShellProcess second;
    ASSERT_TRUE(second.start(install.program(), install.env(xvfb.display(), false)));
    EXPECT_EQ(second.waitExit(10000), 0);
    EXPECT_EQ(second.logText().find("engine started"), std::string::npos) << second.logText();
    bool raised = false;
    for (int i = 0; i < 100 && !raised; ++i) {
        raised = topOf() == window;
        if (!raised) usleep(50000);
    }
    EXPECT_TRUE(raised) << "the running shell's window came to the front";
    first.signal(SIGTERM);  // before "init": the window goes at once
    EXPECT_EQ(first.waitExit(30000), 0) << first.logText();
}

TEST_F(ShellE2E, AStuckEngineIsKilledAfterTheShutdownLimit) {
    ShellProcess shell;
    startShell(shell, true, {"MIVORA_TEST_ENGINE_STOP_MS=500"});
    request(Json::parse(R"({"op":"init"})"), 20000);
    ASSERT_TRUE(probe.waitEvent("ready", 30000));
    const int engine = enginePid(shell.logText());
    ASSERT_GT(engine, 0);
    ASSERT_EQ(::kill(engine, SIGSTOP), 0);
    probe.post(Json::parse(R"({"op":"app.quit"})"));
    EXPECT_EQ(shell.waitExit(30000), 0);
    EXPECT_NE(shell.logText().find("shell: engine did not end within 500 ms, killed"), std::string::npos)
        << shell.logText();
    EXPECT_NE(::kill(engine, 0), 0);
}

// The chat relay through the real shell: its test settings reach it only
// in test mode, and its sockets are closed when the window goes.
TEST_F(ShellE2E, ChatRequestsReachTheRelayAndItsSocketsCloseAtShutDown) {
    TestCertificate cert;
    ASSERT_TRUE(cert.ok());
    ChatTestServer server(&cert);
    ASSERT_TRUE(server.ok());
    server.answer("/kick.com/api/v2/channels/studio", ChatTestServer::Answer{200, "{\"id\":1}", {}, 0});
    ShellProcess shell;
    startShell(shell, true,
               {"MIVORA_CHAT_TEST_PORT=" + std::to_string(server.port()), "MIVORA_TEST_CHAT_CA=" + cert.certFile()});
    request(Json::parse(R"({"op":"init"})"), 20000);

    Json got = request(Json::parse(R"({"op":"chat.get","url":"https://kick.com/api/v2/channels/studio"})"));
    EXPECT_EQ(got.get("status").asInt(0), 200);
    EXPECT_EQ(got.get("b64").asString(), base64Encode("{\"id\":1}"));
    EXPECT_EQ(request(Json::parse(R"({"op":"chat.get","url":"https://example.com/api/v2/channels/x"})"))
                  .get("error")
                  .asString(),
              "address");
    const size_t before = probe.seen().size();
    probe.post(Json::parse(R"({"op":"chat.open","id":1,"url":"wss://webcast.tiktok.com/ws"})"));
    auto isWs = [](const char* t) {
        return [t](const Json& m) { return m.get("ev").asString() == "chat.ws" && m.get("t").asString() == t; };
    };
    ASSERT_TRUE(probe.waitFor(isWs("open"), 10000, before)) << shell.logText();
    probe.post(Json::parse(R"({"op":"chat.send","id":1,"b64":"aGk="})"));
    auto echoed = probe.waitFor(isWs("data"), 10000, before);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(probe.seen()[*echoed].get("b64").asString(), "aGk=");

    probe.post(Json::parse(R"({"op":"app.quit"})"));
    EXPECT_EQ(shell.waitExit(30000), 0) << shell.logText();
    EXPECT_TRUE(server.waitForEnded("/webcast.tiktok.com/ws", 1, 5000));
}

TEST_F(ShellE2E, HotkeysPressedOnTheKeyboardReachThePage) {
    ShellProcess shell;
    startShell(shell);
    request(Json::parse(R"({"op":"init"})"), 20000);
    Json set = request(Json::parse(R"({"op":"hotkeys.set","list":[
        {"mod":2,"vk":65,"action":"scene.next"},{"mod":6,"vk":118,"action":"record.toggle"},
        {"mod":0,"vk":0,"action":"unset"},{"mod":0,"vk":7,"action":"no-key"}]})"));
    EXPECT_EQ(set.get("failed").dump(), R"(["unset","no-key"])");
    XClient x(xvfb.display());
    const size_t before = probe.seen().size();
    x.holdKey("Control_L", true);
    x.tapKey("a");
    x.holdKey("Control_L", false);
    auto first = probe.waitEvent("hotkey", 10000, before);
    ASSERT_TRUE(first) << shell.logText();
    EXPECT_EQ(first->get("action").asString(), "scene.next");
    // With CapsLock on, the same keys still count.
    x.tapKey("Caps_Lock");
    const size_t mid = probe.seen().size();
    x.holdKey("Control_L", true);
    x.holdKey("Shift_L", true);
    x.tapKey("F7");
    x.holdKey("Shift_L", false);
    x.holdKey("Control_L", false);
    x.tapKey("Caps_Lock");
    auto second = probe.waitEvent("hotkey", 10000, mid);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->get("action").asString(), "record.toggle");
    shell.signal(SIGKILL);
}

TEST_F(ShellE2E, AFramedPageCannotSpeakForTheUi) {
    ShellProcess shell;
    startShell(shell);
    request(Json::parse(R"({"op":"init"})"), 20000);
    // A frame in the page's own process (it inherits the app origin and the
    // shim) and a frame of another site try to save the settings.
    const std::string attempt =
        R"(window.chrome && window.chrome.webview && window.chrome.webview.postMessage({op:'save',file:'settings',data:'framed',rid:'framed'}))";
    probe.setPage("/foreign.html", "<script>" + attempt + "</script>");
    probe.eval("const a = document.createElement('iframe'); a.srcdoc = \"<script>" + attempt +
               "</script>\"; document.body.appendChild(a); const b = document.createElement('iframe'); b.src = '" +
               probe.base() + "/foreign.html'; document.body.appendChild(b); 'framed'");
    ASSERT_TRUE(probe.waitFor([](const Json& m) { return m.get("evalResult").asString() == "framed"; }, 10000));
    EXPECT_TRUE(shell.waitForLog("web message from a frame other than the UI page refused", 10000)) << shell.logText();
    // The main frame never leaves the UI: a navigation elsewhere is refused
    // without a close request, and the page keeps running.
    const size_t beforeNavigation = probe.seen().size();
    probe.eval("location.href = 'https://example.com/'; 'navigated'");
    ASSERT_TRUE(probe.waitFor([](const Json& m) { return m.get("evalResult").asString() == "navigated"; }, 10000));
    // The page itself still speaks, and nothing was saved for the frames.
    EXPECT_TRUE(request(Json::parse(R"({"op":"save","file":"scenes","data":1})")).get("ok").asBool(false));
    EXPECT_FALSE(probe.waitReply(Json("framed"), 500));
    EXPECT_FALSE(std::filesystem::exists(install.dataRoot() + "/data/settings.json"));
    EXPECT_FALSE(probe.waitEvent("host.closeRequested", 200, beforeNavigation));
    shell.signal(SIGKILL);
}

}  // namespace
