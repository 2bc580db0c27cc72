// The account link through a real Chromium (the headless shell, as the
// engine's pages use it): the login window opens as a page of its own, a
// fake login page on 127.0.0.1 sets its cookies with a script, and the
// module takes the session once a "sessionid" cookie exists, stores it
// through the credential hook and closes the window.
#include "libs/common/process.h"
#include "libs/net/devtools_client.h"
#include "libs/common/task_loop.h"
#include "shell/tiktok.h"
#include "shell/tiktok_chromium.h"
#include "support/http_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <unistd.h>

namespace {

std::string headlessShell() {
    return std::filesystem::exists("/usr/lib/chromium/chromium-headless-shell") ? "/usr/lib/chromium/chromium-headless-shell"
                                                                                 : "chromium-headless-shell";
}

TEST(TiktokLinkE2E, LoginPageCookiesBecomeTheStoredSession) {
    HttpServer site;
    // The first load has no session yet; the "QR login" completes a moment later.
    site.answer("/login/qrcode?redirect_url=https%3A%2F%2Fwww.tiktok.com%2Flive",
                {200, "text/html; charset=utf-8",
                 "<html><body>login<script>document.cookie='ttwid=tw1; path=/';"
                 "setTimeout(() => { document.cookie = 'sessionid=page-session; path=/'; }, 700);</script>"
                 "</body></html>"});

    const std::string profile = ::testing::TempDir() + "tiktok-link-" + std::to_string(::getpid());
    std::filesystem::create_directories(profile);
    std::vector<std::string> argv{headlessShell(), "--user-data-dir=" + profile, "--no-first-run",
                                  "--no-default-browser-check"};
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    SpawnOptions spawn;
    spawn.err = Stdio::Null;
    std::string why;
    auto browser = DevToolsClient::launch(argv, spawn, DevToolsClient::Options{}, &why);
    ASSERT_TRUE(browser) << why;

    TaskLoop loop{"test-ui"};
    ChromiumTiktokWindows windows(loop, [&] { return browser.get(); });
    TiktokEndpoints endpoints;
    endpoints.site = site.url("");
    if (!endpoints.site.empty() && endpoints.site.back() == '/') endpoints.site.pop_back();
    TiktokModule module(endpoints, &windows);

    std::mutex mutex;
    std::vector<Json> posted;
    std::map<std::string, std::string> stored;
    HostHooks hooks;
    hooks.post = [&](Json v) {
        std::lock_guard lock(mutex);
        posted.push_back(std::move(v));
    };
    hooks.credWrite = [&](const std::string& name, const std::string& value) {
        std::lock_guard lock(mutex);
        stored[name] = value;
        return true;
    };
    module.init(hooks);

    ASSERT_TRUE(module.openLogin(""));
    const bool linked = loop.runUntil(
        [&] {
            std::lock_guard lock(mutex);
            return !posted.empty();
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(linked);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(posted[0].dump(), R"({"ev":"tiktok.linked","linked":true})");
        const std::string cookie = stored["tiktok-session"];
        EXPECT_NE(cookie.find("sessionid=page-session"), std::string::npos) << cookie;
        EXPECT_NE(cookie.find("ttwid=tw1"), std::string::npos) << cookie;
        EXPECT_EQ(module.cookie(), cookie);
    }
    // The login window closes itself once the session is taken.
    auto loginPageOpen = [&] {
        DevToolsReply targets = browser->call("Target.getTargets");
        for (const Json& t : targets.result.get("targetInfos").items())
            if (t.get("url").asString().find("/login/qrcode") != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(loop.runUntil([&] { return !loginPageOpen(); }, std::chrono::seconds(5)));
    browser->close();
    std::filesystem::remove_all(profile);
}

}  // namespace
