// "browser" sources through the real engine with real chromium-headless-shell
// and pages served by the test: pictures with alpha in canvas snapshots,
// size, style text, the states and texts of failed loads and their retries,
// a crashed page and a killed browser coming back, page messages both ways
// and the browser commands.
#include "support/engine_process.h"
#include "support/http_server.h"
#include "support/media_fixtures.h"
#include "support/png_reader.h"
#include "support/pulse_server.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <functional>
#include <iterator>
#include <cstdlib>
#include <fstream>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {

Json rectOf(double x, double y, double w, double h) {
    return Json::object().set("x", x).set("y", y).set("w", w).set("h", h);
}

Json pageSource(const std::string& id, Json config, Json rect) {
    return Json::object().set("id", id).set("type", "browser").set("rect", std::move(rect)).set("config", std::move(config));
}

Json sceneOf(std::vector<Json> sources) {
    Json list = Json::array();
    for (Json& s : sources) list.push(std::move(s));
    return Json::object().set("cmd", "scene.set").set("sources", std::move(list));
}

// The engine with a data folder of its own (browser profiles live there).
struct PageEngine {
    TempDir data;
    EngineProcess engine;
    bool start() {
        EngineProcess::Options o;
        o.env.push_back("MIVORA_STUDIO_DATA=" + data.path());
        return engine.startReady(o).isObject();
    }
    // Waits for a "source.status" of `id` with the state and message start,
    // reported at history index `from` or later (reports of several pages
    // come in any order, so none is consumed).
    bool awaitStatus(const std::string& id, const std::string& state, const std::string& messageStart, int ms = 20000,
                     size_t from = 0) {
        for (int waited = 0; waited <= ms; waited += 50) {
            auto lines = engine.history();
            for (size_t i = from; i < lines.size(); ++i) {
                const Json& j = lines[i];
                if (j.get("ev").asString() == "source.status" && j.get("id").asString() == id &&
                    j.get("state").asString() == state &&
                    j.get("message").asString().compare(0, messageStart.size(), messageStart) == 0)
                    return true;
            }
            usleep(50 * 1000);
        }
        return false;
    }
    size_t mark() { return engine.history().size(); }
    // Takes canvas snapshots until `check` accepts one (pictures arrive a
    // few frames after the page loads).
    bool snapshotUntil(const std::function<bool(const PngImage&)>& check, PngImage* last, int ms = 10000) {
        for (int waited = 0; waited < ms; waited += 100) {
            const std::string path = data.file("snap.png");
            auto r = engine.request(Json::object().set("cmd", "snapshot").set("path", path));
            if (r && r->get("ok").asBool(false) && readPng(path, last) && check(*last)) return true;
            usleep(100 * 1000);
        }
        return false;
    }
};

bool near(const uint8_t* p, int r, int g, int b, int a, int tol = 3) {
    return std::abs(p[0] - r) <= tol && std::abs(p[1] - g) <= tol && std::abs(p[2] - b) <= tol && std::abs(p[3] - a) <= tol;
}

std::string pixelText(const PngImage& img, int x, int y) {
    const uint8_t* p = img.at(x, y);
    return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," + std::to_string(p[3]);
}

// A port nothing listens on.
int closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    close(fd);
    return port;
}

const char* const kTwoBoxes =
    "<html><head><style>html,body{margin:0;background:transparent}</style></head><body>"
    "<div style='position:absolute;left:0;top:0;width:50px;height:100px;background:rgba(255,0,0,0.5)'></div>"
    "<div id='g' style='position:absolute;left:100px;top:0;width:50px;height:100px;background:#00ff00'></div>"
    "</body></html>";

}  // namespace

TEST(BrowserSourceE2E, TransparentPageIsDrawnWithItsAlphaSizeAndStyle) {
    HttpServer http;
    http.answer("/boxes.html", {200, "text/html", kTwoBoxes});
    http.answer("/boxes2.html", {200, "text/html", kTwoBoxes});
    PageEngine e;
    ASSERT_TRUE(e.start());
    // The page at 200 x 100 CSS pixels drawn 1:1; a second copy with a style
    // text that paints its body blue, drawn at twice its size.
    Json plain = Json::object().set("url", http.url("/boxes.html")).set("width", 200).set("height", 100);
    // The same page at another address: two pages of one browser loading
    // the very same address at once can have one of them stall.
    Json styled = Json::object()
                      .set("url", http.url("/boxes2.html"))
                      .set("width", 200)
                      .set("height", 100)
                      .set("css", "body{background:#0000ff !important}");
    // White under the pages: what is transparent in a page shows it.
    Json white = Json::object()
                     .set("id", "bg")
                     .set("type", "color")
                     .set("rect", rectOf(0, 0, 1280, 720))
                     .set("config", Json::object().set("color", "#ffffff"));
    auto reply = e.engine.request(sceneOf({std::move(white), pageSource("p", plain, rectOf(0, 0, 200, 100)),
                                           pageSource("styled", styled, rectOf(0, 200, 400, 200))}));
    ASSERT_TRUE(reply && reply->get("ok").asBool(false));
    ASSERT_TRUE(e.awaitStatus("p", "ok", "")) << e.engine.logText();
    PngImage img;
    bool drawn = e.snapshotUntil(
        [](const PngImage& i) { return near(i.at(125, 50), 0, 255, 0, 255) && near(i.at(250, 300), 0, 255, 0, 255); },
        &img);
    ASSERT_TRUE(drawn) << pixelText(img, 125, 50) << " " << pixelText(img, 250, 300) << "\n" << e.engine.logText();
    // Half-transparent red blends with the white under it; the page's
    // transparent parts show the white; nothing is drawn past the page.
    EXPECT_TRUE(near(img.at(25, 50), 255, 128, 128, 255, 4)) << pixelText(img, 25, 50);
    EXPECT_TRUE(near(img.at(75, 50), 255, 255, 255, 255)) << pixelText(img, 75, 50);
    EXPECT_TRUE(near(img.at(175, 50), 255, 255, 255, 255)) << pixelText(img, 175, 50);
    // The styled copy at twice the size: blue under the translucent red, and
    // blue where the plain page is transparent.
    EXPECT_TRUE(near(img.at(50, 300), 128, 0, 128, 255, 4)) << pixelText(img, 50, 300);
    EXPECT_TRUE(near(img.at(150, 300), 0, 0, 255, 255)) << pixelText(img, 150, 300);
    EXPECT_TRUE(near(img.at(350, 300), 0, 0, 255, 255)) << pixelText(img, 350, 300);
}

TEST(BrowserSourceE2E, FailedLoadsSayWhyAndAreRetried) {
    HttpServer http;
    http.answer("/busy.html", {503, "text/html", "busy"});
    http.answer("/gone.html", {404, "text/html", "<h1>gone</h1>"});
    PageEngine e;
    ASSERT_TRUE(e.start());
    const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/";
    auto reply = e.engine.request(sceneOf({
        pageSource("refused", Json::object().set("url", refused), rectOf(0, 0, 10, 10)),
        pageSource("missing", Json::object().set("url", http.url("/gone.html")), rectOf(0, 0, 10, 10)),
        pageSource("noname", Json::object().set("url", "http://no-such-host.invalid/"), rectOf(0, 0, 10, 10)),
        pageSource("busy", Json::object().set("url", http.url("/busy.html")), rectOf(0, 0, 10, 10)),
        pageSource("empty", Json::object(), rectOf(0, 0, 10, 10)),
    }));
    ASSERT_TRUE(reply && reply->get("ok").asBool(false));
    const std::string unreachable =
        "تعذر الوصول إلى الصفحة. تأكد من الرابط والاتصال بالإنترنت، وسيُعاد تحميلها تلقائيًا.";
    EXPECT_TRUE(e.awaitStatus("refused", "error", unreachable)) << e.engine.logText();
    EXPECT_TRUE(e.awaitStatus("missing", "error", "الصفحة غير موجودة أو ممنوعة (404). تأكد من الرابط.", 5000));
    EXPECT_TRUE(e.awaitStatus("noname", "error", unreachable, 5000));
    EXPECT_TRUE(e.awaitStatus("busy", "error", "الموقع لا يرد الآن، وتُعاد المحاولة تلقائيًا.", 5000));
    EXPECT_TRUE(e.awaitStatus("empty", "waiting", "أدخل رابط الصفحة أو اختر ملفًا.", 5000));
    // A 503 is tried again after 2 s; a 404 never.
    for (int i = 0; i < 100 && http.hits("/busy.html") < 2; ++i) usleep(100 * 1000);
    EXPECT_GE(http.hits("/busy.html"), 2);
    EXPECT_EQ(http.hits("/gone.html"), 1);
    // The server answers again: the next try loads the page.
    http.answer("/busy.html", {200, "text/html", "<p>back</p>"});
    EXPECT_TRUE(e.awaitStatus("busy", "ok", "", 8000, e.mark()));
    EXPECT_TRUE(e.engine.waitForLog("browser[busy]: page loaded after", 2000)) << e.engine.logText();
}

namespace {

// Processes whose command line holds every one of the texts.
std::vector<pid_t> processesWith(const std::vector<std::string>& texts, const std::string& without = "") {
    std::vector<pid_t> out;
    DIR* proc = opendir("/proc");
    if (!proc) return out;
    while (dirent* d = readdir(proc)) {
        pid_t pid = static_cast<pid_t>(std::atoi(d->d_name));
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::string(d->d_name) + "/cmdline", std::ios::binary);
        std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bool all = !cmd.empty();
        for (const auto& t : texts) all = all && cmd.find(t) != std::string::npos;
        if (all && (without.empty() || cmd.find(without) == std::string::npos)) out.push_back(pid);
    }
    closedir(proc);
    return out;
}

pid_t parentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    int ppid = 0;
    char state;
    std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid);
    return ppid;
}

bool descends(pid_t pid, pid_t ancestor) {
    for (int i = 0; i < 16 && pid > 1; ++i) {
        pid = parentOf(pid);
        if (pid == ancestor) return true;
    }
    return false;
}

// Answers "mivora-studio" events by posting their detail back as a video
// end report, whose numbers the engine writes in its log; and reports each
// change of its sample name the same way.
const char* const kTalkingPage =
    "<html><body style='background:#00ff00'><script>"
    "addEventListener('mivora-studio',e=>{const d=e.detail;"
    "chrome.webview.postMessage('mivora-video end '+d.frames+' 0 0 1000 2000 '+d.w+' '+d.h);});"
    "addEventListener('hashchange',()=>{chrome.webview.postMessage('mivora-video end 1 0 0 1000 2000 '+"
    "(location.hash.endsWith('=idle')?111:222)+' 9');});"
    "</script></body></html>";

}  // namespace

TEST(BrowserSourceE2E, CrashedPageReloadsAndAKilledBrowserComesBack) {
    HttpServer http;
    http.answer("/p.html", {200, "text/html", "<body style='background:#00ff00'></body>"});
    PageEngine e;
    ASSERT_TRUE(e.start());
    Json config = Json::object().set("url", http.url("/p.html")).set("width", 64).set("height", 64).set("audio", "own");
    ASSERT_TRUE(e.engine.request(sceneOf({pageSource("own", config, rectOf(0, 0, 64, 64))})));
    ASSERT_TRUE(e.awaitStatus("own", "ok", "")) << e.engine.logText();
    const std::string folder = "--user-data-dir=" + e.data.path() + "/local/BrowserSources/own-own";
    // Slow answers from here on, so the page's "waiting" lasts past the
    // status poll (every 15 ticks).
    http.answer("/p.html", {200, "text/html", "<body style='background:#00ff00'></body>", 1500});

    auto browsers = processesWith({folder}, "--type=");
    ASSERT_EQ(browsers.size(), 1u);
    size_t beforeCrash = e.mark();
    int killed = 0;
    for (pid_t p : processesWith({"--type=renderer"}))
        if (descends(p, browsers[0])) killed += kill(p, SIGKILL) == 0;
    ASSERT_GT(killed, 0);
    EXPECT_TRUE(e.awaitStatus("own", "waiting", "توقفت الصفحة وتُعاد الآن.", 20000, beforeCrash)) << e.engine.logText();
    EXPECT_TRUE(e.awaitStatus("own", "ok", "", 20000, beforeCrash)) << e.engine.logText();
    EXPECT_TRUE(e.engine.waitForLog("browser[own]: page process failed", 2000));

    size_t beforeKill = e.mark();
    kill(browsers[0], SIGKILL);
    // The page is made again in a new browser and loads (the restart's
    // text gives way to the new navigation's "waiting" at once).
    EXPECT_TRUE(e.engine.waitForLog("browser: browser process of own exited", 5000)) << e.engine.logText();
    EXPECT_TRUE(e.awaitStatus("own", "waiting", "", 20000, beforeKill)) << e.engine.logText();
    EXPECT_TRUE(e.awaitStatus("own", "ok", "", 20000, beforeKill)) << e.engine.logText();
    PngImage img;
    EXPECT_TRUE(e.snapshotUntil([](const PngImage& i) { return near(i.at(32, 32), 0, 255, 0, 255); }, &img))
        << pixelText(img, 32, 32);
    auto again = processesWith({folder}, "--type=");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0], browsers[0]);
}

TEST(BrowserSourceE2E, PageMessagesEventsAndBrowserCommands) {
    HttpServer http;
    http.answer("/talk.html", {200, "text/html", kTalkingPage});
    PageEngine e;
    ASSERT_TRUE(e.start());
    const std::string sampled = http.url("/talk.html") + "#mivora-studio=air";
    Json config = Json::object().set("url", sampled).set("width", 64).set("height", 64).set("audio", "own");
    ASSERT_TRUE(e.engine.request(sceneOf({pageSource("talk", config, rectOf(0, 0, 64, 64))})));
    ASSERT_TRUE(e.awaitStatus("talk", "ok", "")) << e.engine.logText();

    // An event into the page comes back as a message the engine reads.
    e.engine.send(Json::object()
                      .set("cmd", "browser.event")
                      .set("id", "talk")
                      .set("detail", Json::object().set("frames", 42).set("w", 320).set("h", 240)));
    EXPECT_TRUE(e.engine.waitForLog("browser[talk]: video 320x240 played 2.0 s in 1.0 s, 42 frames", 10000))
        << e.engine.logText();
    // Events for pages that do not exist do nothing.
    e.engine.send(Json::object().set("cmd", "browser.event").set("id", "nobody").set("detail", 1));

    // Samples on: "air" becomes "idle" by the location hash, without a reload.
    e.engine.send(Json::object().set("cmd", "browser.samples").set("on", true));
    EXPECT_TRUE(e.engine.waitForLog("video 111x9 played", 10000)) << e.engine.logText();
    e.engine.send(Json::object().set("cmd", "browser.samples").set("on", false));
    EXPECT_TRUE(e.engine.waitForLog("video 222x9 played", 10000)) << e.engine.logText();
    EXPECT_EQ(http.hits("/talk.html"), 1);

    // "browser.reload" loads the page again.
    e.engine.send(Json::object().set("cmd", "browser.reload").set("id", "talk"));
    for (int i = 0; i < 100 && http.hits("/talk.html") < 2; ++i) usleep(100 * 1000);
    EXPECT_EQ(http.hits("/talk.html"), 2);

    // Out of the scene the page stays loaded while a keep list names it,
    // and closes (its own browser with it) once none does.
    ASSERT_TRUE(e.engine.request(sceneOf({})));
    const std::string folder = "--user-data-dir=" + e.data.path() + "/local/BrowserSources/own-talk";
    e.engine.send(Json::object().set("cmd", "browser.keep").set("ids", Json::array().push("talk")));
    usleep(300 * 1000);
    EXPECT_EQ(processesWith({folder}, "--type=").size(), 1u);
    e.engine.send(Json::object().set("cmd", "browser.keep").set("ids", Json::array()));
    EXPECT_TRUE(e.engine.waitForLog("browser: closed 1 page(s) no scene uses", 5000)) << e.engine.logText();
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = processesWith({folder}, "--type=").empty();
        if (!gone) usleep(100 * 1000);
    }
    EXPECT_TRUE(gone);
}

TEST(BrowserSourceE2E, PageToneIsHeardOnItsBrowserChannelAndMutedWhenHidden) {
    PulseServer pulse(PulseServer::Options{false, 440});
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    HttpServer http;
    http.answer("/tone.html", {200, "text/html",
                               "<script>const c=new AudioContext();const o=c.createOscillator();o.frequency.value=440;"
                               "o.connect(c.destination);o.start();c.resume();</script>"});
    PageEngine e;
    EngineProcess::Options o;
    o.env.push_back("MIVORA_STUDIO_DATA=" + e.data.path());
    o.env.push_back(pulse.env());
    ASSERT_TRUE(e.engine.startReady(o).isObject());
    e.engine.send(Json::parse(R"({"cmd":"audio.channels","channels":[{"id":"page","kind":"browser","exe":"tone"}]})"));
    Json config = Json::object().set("url", http.url("/tone.html")).set("width", 64).set("height", 64).set("audio", "own");
    auto scene = [&](bool visible) {
        Json s = pageSource("tone", config, rectOf(0, 0, 64, 64));
        s.set("visible", visible);
        return sceneOf({std::move(s)});
    };
    ASSERT_TRUE(e.engine.request(scene(true)));
    auto loud = [](const Json& j) {
        return j.get("ev").asString() == "levels" && j.get("ch").get("page").items().size() == 2 &&
               j.get("ch").get("page").items()[0].asNumber(0) > 0.05;
    };
    ASSERT_TRUE(e.engine.waitFor(loud, 20000)) << e.engine.logText();
    // Hidden: the page is muted within the next status poll.
    ASSERT_TRUE(e.engine.request(scene(false)));
    auto quiet = [](const Json& j) {
        return j.get("ev").asString() == "levels" && j.get("ch").get("page").items().size() == 2 &&
               j.get("ch").get("page").items()[0].asNumber(1) < 0.001;
    };
    ASSERT_TRUE(e.engine.waitFor(quiet, 10000)) << e.engine.logText();
    // Shown again: heard again.
    ASSERT_TRUE(e.engine.request(scene(true)));
    EXPECT_TRUE(e.engine.waitFor(loud, 10000)) << e.engine.logText();
}

TEST(BrowserSourceE2E, PlayingVideoReportsItsTimingAndItsEnd) {
    TempDir media;
    ASSERT_TRUE(makeMedia({"-f", "lavfi", "-i", "testsrc=size=96x64:rate=30:duration=1.5", "-c:v", "libvpx", "-b:v",
                           "200k", "-an"},
                          media.file("v.webm")));
    std::string video;
    ASSERT_TRUE(readFileBytes(media.file("v.webm"), &video));
    HttpServer http;
    http.answer("/v.webm", {200, "video/webm", video});
    http.answer("/video.html", {200, "text/html", "<video src='/v.webm' autoplay muted playsinline></video>"});
    PageEngine e;
    ASSERT_TRUE(e.start());
    Json config = Json::object().set("url", http.url("/video.html")).set("width", 128).set("height", 96);
    ASSERT_TRUE(e.engine.request(sceneOf({pageSource("v", config, rectOf(0, 0, 128, 96))})));
    // The end report: size, position and frames as the page counted them.
    EXPECT_TRUE(e.engine.waitForLog("browser[v]: video 96x64 played 1.", 20000)) << e.engine.logText();
    // The timing reports paced the capture; leaving the mode writes its
    // statistics with the video's frame interval.
    EXPECT_TRUE(e.engine.waitForLog("page video: 33.", 5000)) << e.engine.logText();
}
