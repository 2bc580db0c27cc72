// The page media cache through the real engine and chromium-headless-shell:
// a page names a video, the cache downloads it from the test's server, and
// the page that then plays it is answered from disk with ranges, without a
// single request of that video reaching the server.
#include "support/engine_process.h"
#include "support/http_test_server.h"
#include "support/media_fixtures.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <unistd.h>

namespace {

Json pageScene(const std::string& url) {
    Json config = Json::object().set("url", url).set("width", 128).set("height", 96);
    Json rect = Json::object().set("x", 0).set("y", 0).set("w", 128).set("h", 96);
    Json source = Json::object().set("id", "v").set("type", "browser").set("rect", std::move(rect)).set("config",
                                                                                                        std::move(config));
    return Json::object().set("cmd", "scene.set").set("sources", Json::array().push(std::move(source)));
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
