// The page media cache through the real engine and chromium-headless-shell:
// a page names a video, the cache downloads it from the test's server, and
// the page that then plays it is answered from disk with ranges, without a
// single request of that video reaching the server; also while the download
// is still running, and for videos of other origins loaded with CORS. What
// the media scanner reports of a page shows as the downloads that reach the
// server.
#include "support/engine_process.h"
#include "support/http_test_server.h"
#include "support/media_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

namespace {

Json pageScene(const std::string& url, const std::string& id = "v") {
    Json config = Json::object().set("url", url).set("width", 128).set("height", 96);
    Json rect = Json::object().set("x", 0).set("y", 0).set("w", 128).set("h", 96);
    Json source = Json::object().set("id", id).set("type", "browser").set("rect", std::move(rect)).set("config",
                                                                                                        std::move(config));
    return Json::object().set("cmd", "scene.set").set("sources", Json::array().push(std::move(source)));
}

// Waits for a "source.status" of `id` in `state` (each page here has an id
// of its own, so its first report is the one looked for).
bool awaitStatus(EngineProcess& engine, const std::string& id, const std::string& state, int ms = 20000) {
    for (int waited = 0; waited <= ms; waited += 50) {
        for (const Json& j : engine.history())
            if (j.get("ev").asString() == "source.status" && j.get("id").asString() == id &&
                j.get("state").asString() == state)
                return true;
        usleep(50 * 1000);
    }
    return false;
}

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

}  // namespace

TEST(PageMediaCacheE2E, NamedVideoIsDownloadedOnceThenPlayedFromDisk) {
    TempDir media;
    // Long enough (and large enough) that the player asks for it with ranges.
    ASSERT_TRUE(makeMedia({"-f", "lavfi", "-i", "testsrc=size=96x64:rate=30:duration=1.5", "-c:v", "libvpx", "-b:v",
                           "400k", "-an"},
                          media.file("v.webm")));
    std::string video;
    ASSERT_TRUE(readFileBytes(media.file("v.webm"), &video));
    HttpTestServer http;
    ASSERT_TRUE(http.ok());
    const std::string videoUrl = http.url("/v.webm");
    http.set("/v.webm", {.body = video, .contentType = "video/webm", .etag = "\"v1\""});
    // The first page only names the video in its text (the scanner reports
    // it); the second plays it.
    http.set("/names.html", {.body = "<html><body><p>next: " + videoUrl + "</p></body></html>", .contentType = "text/html"});
    http.set("/play.html", {.body = "<video src='" + videoUrl + "' autoplay muted playsinline></video>",
                            .contentType = "text/html"});

    TempDir data;
    EngineProcess engine;
    EngineProcess::Options o;
    o.env.push_back("MIVORA_STUDIO_DATA=" + data.path());
    ASSERT_TRUE(engine.startReady(o).isObject());
    ASSERT_TRUE(engine.request(pageScene(http.url("/names.html"))));
    ASSERT_TRUE(engine.waitForLog("media cache: an alert file is ready on this computer", 20000)) << engine.logText();
    const size_t downloads = http.requestsFor("/v.webm").size();
    EXPECT_EQ(downloads, 1u);
    // The cache folder holds the entry's description and its data file.
    const std::string folder = data.path() + "/local/BrowserSources/media";
    EXPECT_EQ(filesIn(folder).size(), 2u);

    ASSERT_TRUE(engine.request(pageScene(http.url("/play.html"))));
    EXPECT_TRUE(engine.waitForLog("browser[v]: video 96x64 played 1.", 20000)) << engine.logText();
    EXPECT_TRUE(engine.waitForLog("browser[v]: media file from this computer", 1000)) << engine.logText();
    EXPECT_EQ(engine.logText().find("browser[v]: media file from the internet"), std::string::npos) << engine.logText();
    EXPECT_EQ(http.requestsFor("/v.webm").size(), downloads);
}

TEST(PageMediaCacheE2E, WithTheCacheOffPagesFetchTheirMediaThemselves) {
    TempDir media;
    ASSERT_TRUE(makeMedia({"-f", "lavfi", "-i", "testsrc=size=96x64:rate=30:duration=1", "-c:v", "libvpx", "-an"},
                          media.file("v.webm")));
    std::string video;
    ASSERT_TRUE(readFileBytes(media.file("v.webm"), &video));
    HttpTestServer http;
    ASSERT_TRUE(http.ok());
    const std::string videoUrl = http.url("/v.webm");
    http.set("/v.webm", {.body = video, .contentType = "video/webm"});
    http.set("/play.html", {.body = "<video src='" + videoUrl + "' autoplay muted playsinline></video>",
                            .contentType = "text/html"});
    TempDir data;
    EngineProcess engine;
    EngineProcess::Options o;
    o.env.push_back("MIVORA_STUDIO_DATA=" + data.path());
    o.env.push_back("MIVORA_MEDIA_CACHE=0");
    ASSERT_TRUE(engine.startReady(o).isObject());
    ASSERT_TRUE(engine.request(pageScene(http.url("/play.html"))));
    EXPECT_TRUE(engine.waitForLog("browser[v]: video 96x64 played 1.", 20000)) << engine.logText();
    // No filter and no scanner: the page's own requests only, and no folder.
    EXPECT_GE(http.requestsFor("/v.webm").size(), 1u);
    EXPECT_EQ(engine.logText().find("browser[v]: media file"), std::string::npos) << engine.logText();
    EXPECT_TRUE(filesIn(data.path() + "/local/BrowserSources/media").empty());
}

TEST(PageMediaCacheE2E, RequestAheadOfTheDownloadWaitsAndIsAnsweredOnceTheBytesArrive) {
    TempDir media;
    ASSERT_TRUE(makeMedia({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30:duration=1.5", "-c:v", "libvpx", "-b:v",
                           "1M", "-an"},
                          media.file("v.webm")));
    std::string video;
    ASSERT_TRUE(readFileBytes(media.file("v.webm"), &video));
    ASSERT_GT(video.size(), 16384u);
    HttpTestServer http;
    ASSERT_TRUE(http.ok());
    const std::string videoUrl = http.url("/v.webm");
    // The download stalls after its first 8 KiB until the test lets it go on.
    http.set("/v.webm", {.body = video, .contentType = "video/webm", .etag = "\"v1\"", .holdAt = 8192});
    http.set("/names.html", {.body = "<html><body><p>next: " + videoUrl + "</p></body></html>", .contentType = "text/html"});
    http.set("/play.html", {.body = "<video src='" + videoUrl + "' autoplay muted playsinline></video>",
                            .contentType = "text/html"});
    TempDir data;
    EngineProcess engine;
    EngineProcess::Options o;
    o.env.push_back("MIVORA_STUDIO_DATA=" + data.path());
    ASSERT_TRUE(engine.startReady(o).isObject());
    ASSERT_TRUE(engine.request(pageScene(http.url("/names.html"))));
    ASSERT_TRUE(http.waitForRequests("/v.webm", 1, 20000)) << engine.logText();

    // The player's first range is ahead of the 8 KiB present: it waits
    // inside the engine instead of going to the server.
    ASSERT_TRUE(engine.request(pageScene(http.url("/play.html"))));
    ASSERT_TRUE(engine.waitForLog("browser[v]: media file waits for its download", 20000)) << engine.logText();
    http.releaseHold("/v.webm");
    EXPECT_TRUE(engine.waitForLog("browser[v]: media file from this computer", 20000)) << engine.logText();
    EXPECT_TRUE(engine.waitForLog("browser[v]: video 320x240 played 1.", 20000)) << engine.logText();
    EXPECT_EQ(engine.logText().find("browser[v]: media file from the internet"), std::string::npos) << engine.logText();
    EXPECT_EQ(http.requestsFor("/v.webm").size(), 1u);
}

TEST(PageMediaCacheE2E, RangesAreServedFromThePartOfTheDownloadAlreadyOnDisk) {
    TempDir media;
    // Noise at a high rate: about 1 MiB, so the download can stop well inside it.
    ASSERT_TRUE(makeMedia({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30:duration=2,noise=alls=60:allf=t", "-c:v",
                           "libvpx", "-b:v", "4M", "-deadline", "realtime", "-cpu-used", "16", "-an"},
                          media.file("v.webm")));
    std::string video;
    ASSERT_TRUE(readFileBytes(media.file("v.webm"), &video));
    constexpr int64_t kHeld = 600 * 1024;
    ASSERT_GT(static_cast<int64_t>(video.size()), kHeld + 256 * 1024);
    HttpTestServer http;
    ASSERT_TRUE(http.ok());
    const std::string videoUrl = http.url("/v.webm");
    http.set("/v.webm", {.body = video, .contentType = "video/webm", .etag = "\"v1\"", .holdAt = kHeld});
    http.set("/names.html", {.body = "<html><body><p>next: " + videoUrl + "</p></body></html>", .contentType = "text/html"});
    http.set("/play.html", {.body = "<video src='" + videoUrl + "' autoplay muted playsinline></video>",
                            .contentType = "text/html"});
    TempDir data;
    EngineProcess engine;
    EngineProcess::Options o;
    o.env.push_back("MIVORA_STUDIO_DATA=" + data.path());
    ASSERT_TRUE(engine.startReady(o).isObject());
    ASSERT_TRUE(engine.request(pageScene(http.url("/names.html"))));

    // The download is written in place: its data file shows how far it got.
    const std::string folder = data.path() + "/local/BrowserSources/media";
    auto heldBytesOnDisk = [&] {
        for (const auto& name : filesIn(folder)) {
            struct stat info{};
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bin") == 0 &&
                ::stat((folder + "/" + name).c_str(), &info) == 0 && info.st_size == kHeld)
                return true;
        }
        return false;
    };
    bool held = false;
    for (int waited = 0; waited < 20000 && !(held = heldBytesOnDisk()); waited += 20) usleep(20 * 1000);
    ASSERT_TRUE(held) << engine.logText();

    // The player's first range is answered from those bytes while the
    // download still waits for the rest.
    ASSERT_TRUE(engine.request(pageScene(http.url("/play.html"))));
    ASSERT_TRUE(engine.waitForLog("browser[v]: media file from this computer", 20000)) << engine.logText();
    EXPECT_EQ(engine.logText().find("browser[v]: media file waits for its download"), std::string::npos)
        << engine.logText();
    EXPECT_EQ(engine.logText().find("media cache: an alert file is ready"), std::string::npos) << engine.logText();
    http.releaseHold("/v.webm");
    EXPECT_TRUE(engine.waitForLog("browser[v]: video 320x240 played 2.", 20000)) << engine.logText();
    EXPECT_TRUE(engine.waitForLog("media cache: an alert file is ready on this computer", 1000)) << engine.logText();
    EXPECT_EQ(engine.logText().find("browser[v]: media file from the internet"), std::string::npos) << engine.logText();
    EXPECT_EQ(http.requestsFor("/v.webm").size(), 1u);
}

namespace {

// The media addresses the cache fetched from `http`, in the order they were
// asked for (the cache downloads one address at a time, in the order the
// page reported them). They all live under /t/, which nothing else asks for.
std::vector<std::string> cacheFetches(const HttpTestServer& http) {
    std::vector<std::string> targets;
    for (const auto& r : http.requests())
        if (r.target.compare(0, 3, "/t/") == 0) targets.push_back(r.target);
    return targets;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// What the media scanner reports of a page: addresses named in the text,
// attributes and scripts of the document and in the text answers the page
// fetches; and what it leaves out. Reported addresses show as downloads
// reaching the server; the last one the page names (a sound, reported
// alone and last) is a download that comes after every address reported
// before it, so once it arrives the absence of the others is final.
TEST(PageMediaCacheE2E, TheScannerReportsTheMediaAPageNamesAndLeavesOutTheRest) {
    HttpTestServer http;
    ASSERT_TRUE(http.ok());
    const std::string base = "127.0.0.1:" + std::to_string(http.port());
    const std::string full = "http://" + base;
    // The document's own text. Sounds are named first here, yet are
    // reported after the videos.
    const std::string page =
        "<html><body>"
        "<div data-src='" + full + "/t/attr.mp3'></div>"
        "<p>" + full + "/t/plain.mp4</p>"
        "<p>" + full + "/t/upper.WEBM and " + full + "/t/query.m4v?a=1&amp;b=2</p>"
        // Slashes as scripts escape them: \/, \u002f and \\\/.
        "<script type='application/json'>{\"v\":\"http:\\/\\/" + base + "\\/t\\/escaped.mov\"}</script>"
        "<script type='application/json'>\"http:\\u002F\\u002f" + base + "\\u002ft\\u002funicode.ogg\"</script>"
        "<script type='application/json'>\"http:\\\\\\/\\\\\\/" + base + "\\\\\\/t\\\\\\/slashes.mp4\"</script>"
        "<p>//" + base + "/t/relative.wav</p>"
        "<code>background:url(" + full + "/t/css.mp4)</code>"
        // Left out: other extensions, an extension not at the end of the
        // address, an address without "//".
        "<p>" + full + "/t/other.mkv " + full + "/t/image.mp4.jpg " + full + "/t/glued.mp4x t/bare.mp4</p>"
        "<script>addEventListener('load',async()=>{"
        "const get=(u,type)=>new Promise((ok)=>{const x=new XMLHttpRequest();x.open('GET',u);"
        "if(type)x.responseType=type;x.onloadend=ok;x.send();});"
        "for(const u of ['/x/page.txt','/x/data.json','/x/part.html','/x/style.css','/x/code.js','/x/edge.txt',"
        "'/x/huge.txt']){const r=await fetch(u);await r.text();}"
        "await get('/x/xhr.txt');await get('/x/xhr.json','json');await get('/x/xhr.bin','arraybuffer');"
        "await get('/x/last.txt');});</script>"
        "</body></html>";
    http.set("/scan.html", {.body = page, .contentType = "text/html"});
    auto text = [&](const std::string& path, const std::string& type, const std::string& body) {
        http.set(path, {.body = body, .contentType = type});
    };
    text("/x/page.txt", "text/plain; charset=utf-8", "see " + full + "/t/fetch-text.mp4 now");
    text("/x/data.json", "application/json", "{\"clip\":\"" + full + "/t/fetch-json.webm\"}");
    text("/x/part.html", "text/html", "<i>" + full + "/t/fetch-html.mov</i>");
    text("/x/style.css", "text/css", "a{background:url(" + full + "/t/fetch-css.mp4)}");
    text("/x/code.js", "application/javascript", "var a='" + full + "/t/fetch-js.mp4';");
    // The longest text scanned is 4,000,000 characters.
    const std::string edge = " " + full + "/t/edge.mp4 ";
    text("/x/edge.txt", "text/plain", edge + std::string(4000000 - edge.size(), 'a'));
    const std::string huge = " " + full + "/t/huge.mp4 ";
    text("/x/huge.txt", "text/plain", huge + std::string(4000001 - huge.size(), 'a'));
    text("/x/xhr.txt", "text/plain", "<" + full + "/t/xhr-text.mp4>");
    text("/x/xhr.json", "application/json", "{\"a\":\"" + full + "/t/xhr-json.mp4\"}");
    text("/x/xhr.bin", "application/octet-stream", "{\"a\":\"" + full + "/t/xhr-buffer.mp4\"}");
    text("/x/last.txt", "text/plain", "'" + full + "/t/last.mp3'");

    TempDir data;
    EngineProcess engine;
    EngineProcess::Options o;
    o.env.push_back("MIVORA_STUDIO_DATA=" + data.path());
    ASSERT_TRUE(engine.startReady(o).isObject());
    ASSERT_TRUE(engine.request(pageScene(http.url("/scan.html"))));
    ASSERT_TRUE(http.waitForRequests("/t/last.mp3", 1, 20000)) << engine.logText();

    const std::vector<std::string> fetched = cacheFetches(http);
    // The document's scan is the first report: its videos in the order the
    // page names them, then its sounds.
    const std::vector<std::string> fromDocument = {
        "/t/plain.mp4",   "/t/upper.WEBM",   "/t/query.m4v?a=1&b=2", "/t/escaped.mov",
        "/t/slashes.mp4", "/t/css.mp4",      "/t/attr.mp3",          "/t/unicode.ogg",
        "/t/relative.wav"};
    ASSERT_GE(fetched.size(), fromDocument.size());
    EXPECT_EQ(std::vector<std::string>(fetched.begin(), fetched.begin() + fromDocument.size()), fromDocument);
    const struct {
        const char* target;
        bool reported;
    } answers[] = {
        {"/t/fetch-text.mp4", true}, {"/t/fetch-json.webm", true}, {"/t/fetch-html.mov", true},
        {"/t/fetch-css.mp4", false}, {"/t/fetch-js.mp4", false},   {"/t/edge.mp4", true},
        {"/t/huge.mp4", false},      {"/t/xhr-text.mp4", true},    {"/t/xhr-json.mp4", true},
        {"/t/xhr-buffer.mp4", false}, {"/t/last.mp3", true},
    };
    for (const auto& a : answers) EXPECT_EQ(contains(fetched, a.target), a.reported) << a.target;
    for (const char* left : {"/t/other.mkv", "/t/image.mp4.jpg", "/t/image.mp4", "/t/glued.mp4x", "/t/glued.mp4",
                             "/t/bare.mp4"})
        EXPECT_FALSE(contains(fetched, left)) << left;
    // Each address once.
    EXPECT_EQ(std::set<std::string>(fetched.begin(), fetched.end()).size(), fetched.size());
    // The cache asked for each as a download of its own (not the page).
    for (const auto& r : http.requests()) {
        if (r.target.compare(0, 3, "/t/") == 0) {
            EXPECT_EQ(r.header("user-agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64)") << r.target;
        }
    }
}

// Pages that report nothing (the studio's live pages, pages from files) and
// the bound of 40 addresses a document may report.
TEST(PageMediaCacheE2E, LivePagesAndFilePagesReportNothingAndADocumentReportsAtMostForty) {
    HttpTestServer http;
    ASSERT_TRUE(http.ok());
    http.set("/live/promo.html", {.body = "<p>" + http.url("/t/live.mp4") + "</p>", .contentType = "text/html"});
    TempDir pages;
    ASSERT_TRUE(writeFileBytes(pages.file("file.html"), "<p>" + http.url("/t/file.mp4") + "</p>"));
    std::string named, more;
    for (int i = 0; i < 30; ++i) named += "<p>" + http.url("/t/m" + std::to_string(i) + ".mp4") + "</p>";
    for (int i = 30; i < 50; ++i) more += http.url("/t/m" + std::to_string(i) + ".mp4") + "\n";
    http.set("/many.html", {.body = "<html><body>" + named +
                                    "<script>addEventListener('load',()=>{const x=new XMLHttpRequest();"
                                    "x.open('GET','/x/more.txt');x.send();});</script></body></html>",
                            .contentType = "text/html"});
    http.set("/x/more.txt", {.body = more, .contentType = "text/plain"});
    http.set("/last.html", {.body = "<p>" + http.url("/t/last.mp3") + "</p>", .contentType = "text/html"});

    TempDir data;
    EngineProcess engine;
    EngineProcess::Options o;
    o.env.push_back("MIVORA_STUDIO_DATA=" + data.path());
    ASSERT_TRUE(engine.startReady(o).isObject());
    // A page's scan is reported before its load ends, so a report of these
    // two would be queued ahead of everything below.
    ASSERT_TRUE(engine.request(pageScene(http.url("/live/promo.html"), "live")));
    ASSERT_TRUE(awaitStatus(engine, "live", "ok")) << engine.logText();
    ASSERT_TRUE(engine.request(pageScene(pages.file("file.html"), "file")));
    ASSERT_TRUE(awaitStatus(engine, "file", "ok")) << engine.logText();
    ASSERT_TRUE(engine.request(pageScene(http.url("/many.html"), "many")));
    ASSERT_TRUE(http.waitForRequests("/t/m39.mp4", 1, 20000)) << engine.logText();
    // Addresses the document reported beyond 40 would have been queued
    // before the next page's.
    ASSERT_TRUE(engine.request(pageScene(http.url("/last.html"), "last")));
    ASSERT_TRUE(http.waitForRequests("/t/last.mp3", 1, 20000)) << engine.logText();

    const std::vector<std::string> fetched = cacheFetches(http);
    for (int i = 0; i < 50; ++i) {
        const std::string target = "/t/m" + std::to_string(i) + ".mp4";
        EXPECT_EQ(contains(fetched, target), i < 40) << target;
    }
    EXPECT_FALSE(contains(fetched, "/t/live.mp4"));
    EXPECT_FALSE(contains(fetched, "/t/file.mp4"));
    EXPECT_EQ(fetched.size(), 41u);
}

// Videos of another origin that the page loads with CORS: the cache fetches
// them with the page's origin; its answers carry the server's
// Access-Control-Allow-Origin (without which the browser would refuse
// them), and a request whose origin the stored value does not allow goes
// to the server, which may answer that origin itself.
TEST(PageMediaCacheE2E, CrossOriginVideosLoadedWithCorsFollowTheServersAllowedOrigin) {
    TempDir media;
    ASSERT_TRUE(makeMedia({"-f", "lavfi", "-i", "testsrc=size=96x64:rate=30:duration=1", "-c:v", "libvpx", "-an"},
                          media.file("v.webm")));
    std::string video;
    ASSERT_TRUE(readFileBytes(media.file("v.webm"), &video));
    HttpTestServer http;
    ASSERT_TRUE(http.ok());
    const std::string pageOrigin = "http://127.0.0.1:" + std::to_string(http.port());
    // The pages come from 127.0.0.1, the videos from localhost: another origin.
    auto videoUrl = [&](const std::string& path) { return "http://localhost:" + std::to_string(http.port()) + path; };
    http.set("/open.webm", {.body = video, .contentType = "video/webm", .etag = "\"o\"", .allowOrigin = "*"});
    http.set("/other.webm",
             {.body = video, .contentType = "video/webm", .etag = "\"t\"", .allowOrigin = "http://other.example"});
    http.set("/names.html", {.body = "<p>" + videoUrl("/open.webm") + " " + videoUrl("/other.webm") + "</p>",
                             .contentType = "text/html"});
    for (const char* name : {"open", "other"})
        http.set(std::string("/") + name + ".html",
                 {.body = "<video crossorigin='anonymous' src='" + videoUrl(std::string("/") + name + ".webm") +
                          "' autoplay muted playsinline></video>",
                  .contentType = "text/html"});
    TempDir data;
    EngineProcess engine;
    EngineProcess::Options o;
    o.env.push_back("MIVORA_STUDIO_DATA=" + data.path());
    ASSERT_TRUE(engine.startReady(o).isObject());
    ASSERT_TRUE(engine.request(pageScene(http.url("/names.html"))));
    for (const char* path : {"/open.webm", "/other.webm"}) {
        ASSERT_TRUE(http.waitForRequests(path, 1, 20000)) << path;
        EXPECT_EQ(http.requestsFor(path)[0].header("origin"), pageOrigin) << path;
    }
    // Both downloads complete.
    auto ready = [&] {
        const std::string log = engine.logText();
        int count = 0;
        for (size_t at = log.find("media cache: an alert file is ready"); at != std::string::npos;
             at = log.find("media cache: an alert file is ready", at + 1))
            ++count;
        return count;
    };
    for (int waited = 0; waited < 20000 && ready() < 2; waited += 20) usleep(20 * 1000);
    ASSERT_EQ(ready(), 2) << engine.logText();

    ASSERT_TRUE(engine.request(pageScene(http.url("/open.html"), "open")));
    EXPECT_TRUE(engine.waitForLog("browser[open]: video 96x64 played 1.", 20000)) << engine.logText();
    EXPECT_TRUE(engine.waitForLog("browser[open]: media file from this computer", 1000)) << engine.logText();
    EXPECT_EQ(http.requestsFor("/open.webm").size(), 1u);

    ASSERT_TRUE(engine.request(pageScene(http.url("/other.html"), "other")));
    ASSERT_TRUE(http.waitForRequests("/other.webm", 2, 20000)) << engine.logText();
    EXPECT_EQ(http.requestsFor("/other.webm")[1].header("origin"), pageOrigin);
    EXPECT_TRUE(engine.waitForLog("browser[other]: media file from the internet", 1000)) << engine.logText();
    EXPECT_EQ(engine.logText().find("browser[other]: media file from this computer"), std::string::npos)
        << engine.logText();
}
