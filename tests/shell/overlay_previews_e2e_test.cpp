// Overlay pages in frames of the UI, end to end: the real shell with
// MIVORA_OVERLAY_HOST naming a local server whose pages refuse to be framed
// (X-Frame-Options and CSP frame-ancestors). The test UI page frames them
// and reports what each frame said; a page that stays blocked never speaks.
#include "support/http_server.h"
#include "support/shell_process.h"
#include "support/ui_probe_server.h"
#include "support/xvfb_server.h"

#include "libs/common/json.h"

#include <csignal>
#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>

namespace {

constexpr int kStartMs = 60000;  // Chromium's first start on a loaded machine

// Posts to its parent what it is, its text and what the page script left.
const char* const kOverlayPage =
    "<!doctype html><meta charset=\"utf-8\"><p id=\"t\">\xd9\x86\xd8\xb5 \xd8\xa7\xd9\x84\xd8\xaa\xd8\xb1\xd8\xa7"
    "\xd9\x83\xd8\xa8</p><script>parent.postMessage({framed: location.host + location.pathname + location.search,"
    " text: document.getElementById('t').textContent, script: String(window.__pageScript)}, '*');</script>";

// In the UI page: frame(src) adds a frame, go(frame, src) navigates one; both
// end with what the frame posted, or "blocked" once it has loaded without
// a word (an error page).
const char* const kFrameHelpers = R"JS(
window.go = (f, src) => new Promise((resolve) => {
  let done = false;
  const finish = (v) => { if (!done) { done = true; window.removeEventListener('message', onMessage); resolve(v); } };
  const onMessage = (e) => { if (e.source === f.contentWindow) finish(e.data); };
  window.addEventListener('message', onMessage);
  f.onload = () => setTimeout(() => finish('blocked'), 1000);
  setTimeout(() => finish('timeout'), 15000);
  f.src = src;
});
window.frame = (src) => {
  const f = document.createElement('iframe');
  document.body.appendChild(f);
  window.frames_ = (window.frames_ || []).concat([f]);
  return window.go(f, src);
};
'helpers')JS";

// A gzip stream of one stored (uncompressed) deflate block: the page as a
// server sends it with "Content-Encoding: gzip" and its encoded length.
std::string gzipStored(const std::string& data) {
    uint32_t crc = 0xffffffffu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xffffffffu;
    auto le = [](uint32_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        return out;
    };
    const auto size = static_cast<uint32_t>(data.size());
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    out += '\x01';  // the last block, stored
    out += le(size, 2) + le(~size & 0xffffu, 2) + data + le(crc, 4) + le(size, 4);
    return out;
}

class OverlayPreviewsE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.ok());
        ASSERT_TRUE(probe.ok());
        ASSERT_TRUE(install.ok());
        HttpServer::Answer page;
        page.body = kOverlayPage;
        page.headers = {{"X-Frame-Options", "DENY"},
                        {"Content-Security-Policy", "script-src 'unsafe-inline'; frame-ancestors 'none'"}};
        for (HttpServer* server : {&overlay, &other})
            for (const char* path : {"/overlay?token=t1", "/news-ticker.html?token=t2", "/about?token=t1"})
                server->answer(path, page);
        // Sent encoded: the page still arrives whole after its body has gone
        // through the shell (read back decoded, fulfilled as it reads).
        page.body = gzipStored(kOverlayPage);
        page.headers.emplace_back("Content-Encoding", "gzip");
        overlay.answer("/news-ticker.html?token=gz", page);
        // The optional page script of the UI folder.
        std::ofstream(install.appDir() + "/ui/mivora-demo.js") << "window.__pageScript = 'demo';\n";
    }

    void startShell(ShellProcess& shell, const std::string& overlayHost) {
        auto env = install.env(xvfb.display());
        env.push_back("MIVORA_OVERLAY_HOST=" + overlayHost);
        ASSERT_TRUE(shell.start(install.program(), env));
        ASSERT_TRUE(probe.waitFor([](const Json& m) { return m.get("probe").asString() == "loaded"; }, kStartMs))
            << "the UI page did not load; shell log:\n" << shell.logText();
        ASSERT_EQ(evaluate(kFrameHelpers), "helpers");
    }

    // Runs a script in the UI page; its result as text ("" on time-out).
    std::string evaluate(const std::string& script) {
        const size_t from = probe.seen().size();
        probe.eval(script);
        auto index = probe.waitFor([](const Json& m) { return m.has("evalResult") || m.has("evalError"); }, 30000, from);
        if (!index) return "";
        const Json report = probe.seen()[*index];
        return report.has("evalResult") ? report.get("evalResult").asString() : "error: " + report.get("evalError").asString();
    }

    // What each frame said, as JSON text, in order.
    Json frameAll(const std::vector<std::string>& urls) {
        std::string list;
        for (const std::string& url : urls) list += (list.empty() ? "" : ", ") + std::string("frame('") + url + "')";
        bool ok = false;
        Json out = Json::parse(evaluate("Promise.all([" + list + "]).then((r) => JSON.stringify(r))"), &ok);
        EXPECT_TRUE(ok);
        return out;
    }

    static std::string host(const HttpServer& server) { return "127.0.0.1:" + std::to_string(server.port()); }

    XvfbServer xvfb;
    UiProbeServer probe;
    ShellInstall install{probe.base()};
    HttpServer overlay;  // the configured overlay host
    HttpServer other;    // the same pages on a host that is not configured
};

TEST_F(OverlayPreviewsE2E, PagesOfTheOverlayHostLoadInFramesAndOthersStayBlocked) {
    ShellProcess shell;
    startShell(shell, host(overlay));
    EXPECT_EQ(evaluate("String(window.__pageScript)"), "demo") << "the page script runs in the UI page too";

    const Json said = frameAll({overlay.url("/overlay?token=t1"), other.url("/overlay?token=t1"),
                                overlay.url("/about?token=t1"), overlay.url("/news-ticker.html?token=gz")});
    ASSERT_EQ(said.items().size(), 4u) << said.dump() << "\n" << shell.logText();
    // The overlay page came whole (its text intact), with the page script
    // injected into its frame, which runs in a process of its own.
    EXPECT_EQ(said.items()[0].get("framed").asString(), host(overlay) + "/overlay?token=t1") << said.dump();
    EXPECT_EQ(said.items()[0].get("text").asString(), "\xd9\x86\xd8\xb5 \xd8\xa7\xd9\x84\xd8\xaa\xd8\xb1\xd8\xa7\xd9\x83\xd8\xa8");
    EXPECT_EQ(said.items()[0].get("script").asString(), "demo");
    // Another host, and another page of the overlay host, keep their headers.
    EXPECT_EQ(said.items()[1].asString(), "blocked") << said.dump();
    EXPECT_EQ(said.items()[2].asString(), "blocked") << said.dump();
    EXPECT_GE(other.hits("/overlay?token=t1"), 1) << "the blocked page was asked for";
    EXPECT_GE(overlay.hits("/about?token=t1"), 1);
    EXPECT_EQ(said.items()[3].get("framed").asString(), host(overlay) + "/news-ticker.html?token=gz") << said.dump();
    EXPECT_EQ(said.items()[3].get("text").asString(), said.items()[0].get("text").asString());

    // The framed overlay, now in its own process, goes to the news ticker:
    // that navigation is paused in the frame's own session.
    const std::string next = evaluate("go(frames_[0], '" + overlay.url("/news-ticker.html?token=t2") +
                                      "').then((r) => JSON.stringify(r))");
    bool ok = false;
    const Json ticker = Json::parse(next, &ok);
    ASSERT_TRUE(ok) << next;
    EXPECT_EQ(ticker.get("framed").asString(), host(overlay) + "/news-ticker.html?token=t2") << next;
    EXPECT_EQ(ticker.get("script").asString(), "demo");
    shell.signal(SIGKILL);
}

TEST_F(OverlayPreviewsE2E, WithoutAValidHostNothingIsIntercepted) {
    ShellProcess shell;
    // A wildcard would strip framing protection from every site: refused.
    startShell(shell, "*");
    EXPECT_TRUE(shell.waitForLog("MIVORA_OVERLAY_HOST is not a plain host[:port]", 5000)) << shell.logText();
    const Json said = frameAll({overlay.url("/overlay?token=t1")});
    ASSERT_EQ(said.items().size(), 1u) << said.dump();
    EXPECT_EQ(said.items()[0].asString(), "blocked") << said.dump();
    shell.signal(SIGKILL);
}

}  // namespace
