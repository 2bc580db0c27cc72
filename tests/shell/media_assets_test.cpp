/*
 * Runs the media worker on real encoded files and checks its replies, its cache and what it asks
 * of a local HTTP server. The sources are made once for the suite and only read afterwards, while
 * each test of the fixture gets its own cache, UI folder, secret store and worker. A test sends
 * JSON text through `request`, then compares the reply with the files on disk and the requests the
 * server saw. The last test needs no worker and calls the path, revision, filter and download
 * rules directly. Encoding needs an ffmpeg with libx264 and libvpx-vp9.
 */
#include "shell/media_assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <utime.h>

#include "libs/common/process.h"
#include "libs/credentials/secret_store.h"
#include "support/http_test_server.h"
#include "support/media_probe.h"

namespace {

namespace fs = std::filesystem;

// Binary, so the bytes can be compared with a downloaded file. A file that cannot be opened reads
// as an empty string, so a missing file shows up as a failed comparison.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Real ffmpeg makes the sources; the worker runs the real ffprobe and ffmpeg.
class MediaAssetsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps test processes running at the same time out of each other's
        // sources.
        root_ = new std::string(fs::temp_directory_path() / ("mivora-assets-src-" + std::to_string(getpid())));
        fs::create_directories(*root_);
        // One second of H.264 with a tone, and a VP9 WebM whose alpha is half.
        ASSERT_EQ(runProcess({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=320x240:r=25:d=1", "-f",
                              "lavfi", "-i", "sine=f=440:d=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                              "-shortest", *root_ + "/clip.mp4"},
                             60000, true).exitCode,
                  0);
        // There is no audio input here, which is why the reply for this file has an empty `audio`.
        ASSERT_EQ(runProcess({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                              "color=c=red@0.5:s=64x48:r=10:d=1,format=yuva420p", "-c:v", "libvpx-vp9", "-pix_fmt",
                              "yuva420p", *root_ + "/alpha.webm"},
                             60000, true).exitCode,
                  0);
    }
    static void TearDownTestSuite() {
        fs::remove_all(*root_);
        delete root_;
    }

    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/mivora-assets-XXXXXX";
        dir_ = mkdtemp(tmpl);
        config_.cacheDir = dir_ + "/cache";
        config_.uiDir = dir_ + "/ui";
        config_.appHost = "app.mivora.test";
        config_.cacheHost = "cache.mivora.test";
        config_.testMode = true;
        fs::create_directories(config_.uiDir + "/samples");
        fs::copy_file(*root_ + "/clip.mp4", config_.uiDir + "/samples/clip.mp4");
        // This path is one level above the UI folder, exactly where the refused request for
        // "../secrets.json" points.
        secrets_ = SecretStore::openFile("MivoraStudioTest:", dir_ + "/secrets.json");
        worker_ = std::make_unique<MediaAssetWorker>(config_, *secrets_, nullptr);
    }
    void TearDown() override {
        // The worker ends first, while the secret store it was given and the folder it works in
        // still exist.
        worker_.reset();
        fs::remove_all(dir_);
    }

    // The reply is the return value, so a test can look at the cache as soon as this returns.
    Json request(const std::string& text) { return worker_->handle(Json::parse(text)); }

    static std::string* root_;
    std::string dir_;
    MediaAssetConfig config_;
    std::unique_ptr<SecretStore> secrets_;
    std::unique_ptr<MediaAssetWorker> worker_;
};
std::string* MediaAssetsTest::root_ = nullptr;

TEST_F(MediaAssetsTest, PickedFileIsPreparedOnceWithItsSoundAndAnsweredFromTheRecordAfter) {
    const std::string req = R"({"op":"media.file","path":")" + *root_ + R"(/clip.mp4","maxW":200,"maxH":200,"fps":15})";
    const Json first = request(req);
    ASSERT_TRUE(first.get("ok").asBool(false)) << first.dump();
    // The request names no asset, so the worker supplies the id itself.
    EXPECT_EQ(first.get("assetId").str().size(), 16u);
    // The default passed to `asBool` is the opposite of the expected value, here and in the
    // similar checks, so a missing field fails instead of passing unnoticed.
    EXPECT_FALSE(first.get("alpha").asBool(true));
    EXPECT_FALSE(first.get("cached").asBool(true));
    EXPECT_EQ(first.get("preview").str(), "");
    EXPECT_NEAR(first.get("durationMs").asNumber(0), 1000, 100);
    // Fitted inside 200x200 with the aspect kept and even sides: 200x150.
    const ProbedMedia video = probeMedia(first.get("video").str());
    ASSERT_TRUE(video.ok) << video.error;
    ASSERT_NE(video.first("video"), nullptr);
    EXPECT_EQ(video.first("video")->codec, "h264");
    // The 320x240 source is scaled by 200/320 = 0.625, which turns 240 into 150. Both sides are
    // already even, so no rounding follows.
    EXPECT_EQ(video.first("video")->width, 200);
    EXPECT_EQ(video.first("video")->height, 150);
    EXPECT_EQ(video.first("video")->frameRate, "15/1");
    // Picture and sound end up in separate files, so the MP4 must have no audio stream.
    EXPECT_EQ(video.first("audio"), nullptr);
    const ProbedMedia sound = probeMedia(first.get("audio").str());
    ASSERT_TRUE(sound.ok);
    // The tone went in as mono AAC. Two channels of 16-bit PCM show that it was converted and not
    // just copied out.
    EXPECT_EQ(sound.first("audio")->codec, "pcm_s16le");
    EXPECT_EQ(sound.first("audio")->sampleRate, 48000);
    EXPECT_EQ(sound.first("audio")->channels, 2);

    // The member order the UI reads.
    std::vector<std::string> keys;
    for (const auto& m : first.members()) keys.push_back(m.first);
    // The whole list is compared, so a field that is added, dropped or moved fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "assetId", "rev", "video", "audio", "alpha", "durationMs",
                                              "downloadMs", "prepMs", "preview", "cached"}));

    // Again: from the record, nothing transcoded (the MP4 is not rewritten).
    const auto written = fs::last_write_time(first.get("video").str());
    const Json again = request(req);
    EXPECT_TRUE(again.get("cached").asBool(false));
    EXPECT_EQ(again.get("video").str(), first.get("video").str());
    // An equal path alone would not prove reuse, since a new run could write to the same name. The
    // unchanged write time does.
    EXPECT_EQ(fs::last_write_time(first.get("video").str()), written);

    // Other sizes make another entry; so does a changed file.
    const Json other = request(R"({"op":"media.file","path":")" + *root_ + R"(/clip.mp4","maxW":100})");
    EXPECT_NE(other.get("video").str(), first.get("video").str());
    // The name carries the limits in force: the width of 100 is raised to 160, while the height
    // and rate left out become 720 and 30. The 1 before them is the revision used when none is
    // given.
    EXPECT_NE(other.get("video").str().find("-1-160x720@30.mp4"), std::string::npos) << other.get("video").str();
}

TEST_F(MediaAssetsTest, Vp9WithAlphaIsStackedColourAboveAlpha) {
    const Json reply = request(R"({"op":"media.file","path":")" + *root_ + R"(/alpha.webm"})");
    ASSERT_TRUE(reply.get("ok").asBool(false)) << reply.dump();
    EXPECT_TRUE(reply.get("alpha").asBool(false));
    EXPECT_EQ(reply.get("audio").str(), "");
    // 64x48 picture over its 64x48 alpha.
    RunResult gray = runProcess({"ffmpeg", "-v", "error", "-i", reply.get("video").str(), "-frames:v", "1", "-f",
                                 "rawvideo", "-pix_fmt", "gray", "-"},
                                30000, true);
    ASSERT_EQ(gray.exitCode, 0);
    // One grey byte per pixel, so 64 * 96 = 6144 bytes confirm that the height doubled from 48.
    ASSERT_EQ(gray.output.size(), 64u * 96u);
    // Rows are 64 bytes wide. Without the cast a plain char may be signed, and 128 would read as
    // -128.
    const auto at = [&](int x, int y) { return static_cast<uint8_t>(gray.output[y * 64 + x]); };
    // Row 24 is the middle of the colour half, and row 72 = 48 + 24 the middle of the alpha half.
    // Sampling far from the seam and allowing 12 either way leaves room for lossy coding.
    EXPECT_NEAR(at(32, 24), 81, 12);   // red's luma
    EXPECT_NEAR(at(32, 72), 128, 12);  // alpha 0.5 as grey
}

// The cases stop at different stages: an unreadable path, a malformed account name, an account
// with no stored token, a path outside the UI folder and a sample that is not there. The unlinked
// account gets its own text and not a connection error, so the token is looked up before the
// server matters.
TEST_F(MediaAssetsTest, RequestsThatCannotBePreparedAnswerTheirTexts) {
    const struct {
        std::string request;
        std::string error;
    } cases[] = {
        {R"({"op":"media.file","path":"/no/such/file.mp4"})", "الملف غير موجود أو لا يمكن قراءته"},
        {R"({"op":"media.file","path":"relative.mp4"})", "الملف غير موجود أو لا يمكن قراءته"},
        {R"({"op":"media.ensure","account":"\u0645\u064a","assetId":"a1"})", "طلب غير صالح"},
        {R"({"op":"media.ensure","account":"acct","assetId":"a1","apiBase":"http://127.0.0.1:9"})",
         "الحساب غير مرتبط على هذا الجهاز"},
        // The UI folder is the only place media.local reads from.
        {R"({"op":"media.local","file":"../secrets.json"})", "طلب غير صالح"},
        {R"({"op":"media.local","file":"/etc/passwd"})", "طلب غير صالح"},
        {R"({"op":"media.local","file":"samples/missing.mp4"})", "ملف الأليرت لا يحتوي فيديو قابلًا للتشغيل"},
    };
    for (const auto& c : cases) {
        const Json reply = request(c.request);
        EXPECT_FALSE(reply.get("ok").asBool(true)) << c.request;
        EXPECT_EQ(reply.get("error").str(), c.error) << c.request;
        // Just `ok` and `error`: a refusal carries no paths or other fields the UI could take for
        // a result.
        EXPECT_EQ(reply.size(), 2u) << reply.dump();
    }
}

TEST_F(MediaAssetsTest, SampleOfTheUiFolderHasItsPreviewAddress) {
    const Json reply = request(R"({"op":"media.local","name":"welcome","file":"samples/clip.mp4","rev":2.7})");
    ASSERT_TRUE(reply.get("ok").asBool(false)) << reply.dump();
    // 2.7 is cut to 2, not rounded to 3, and the same whole number names the prepared file below.
    EXPECT_EQ(reply.get("rev").asNumber(0), 2);
    // The sample already lies in the UI folder, so its preview is that file on the app host. The
    // prepared copy goes to the cache under "_local".
    EXPECT_EQ(reply.get("preview").str(), "https://app.mivora.test/samples/clip.mp4");
    EXPECT_EQ(reply.get("video").str(), config_.cacheDir + "/_local/prep/welcome-2.mp4");
}

TEST_F(MediaAssetsTest, AccountAssetIsDownloadedWithTheDeviceTokenOnce) {
    HttpTestServer server;
    ASSERT_TRUE(server.ok());
    HttpTestServer::Resource clip;
    clip.body = readFile(*root_ + "/clip.mp4");
    server.set("/asset-media/a1/clip.mp4", clip);
    // The token is stored under "device:" plus the account name, and must be there before the
    // request is made.
    ASSERT_TRUE(secrets_->write("device:acct", "token-123"));
    const std::string req = R"({"op":"media.ensure","account":"acct","assetId":"a1","ext":"mp4","rev":3,)"
                            R"("media":"/asset-media/a1/clip.mp4","apiBase":"http://127.0.0.1:)" +
                            std::to_string(server.port()) + R"("})";
    const Json first = request(req);
    ASSERT_TRUE(first.get("ok").asBool(false)) << first.dump();
    // The address mirrors the cache layout: the path after the cache host is the path of the
    // source below `cacheDir`, checked next.
    EXPECT_EQ(first.get("preview").str(), "https://cache.mivora.test/acct/src/a1-3.mp4");
    EXPECT_EQ(readFile(config_.cacheDir + "/acct/src/a1-3.mp4"), clip.body);
    ASSERT_EQ(server.requestsFor("/asset-media/a1/clip.mp4").size(), 1u);
    EXPECT_EQ(server.requestsFor("/asset-media/a1/clip.mp4")[0].header("authorization"), "Bearer token-123");
    EXPECT_TRUE(request(req).get("cached").asBool(false));
    // Counts requests for any path, so the second answer cannot have reached the server by another
    // route.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(MediaAssetsTest, RefusedDownloadsLeaveNoPartialSource) {
    HttpTestServer server;
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(secrets_->write("device:acct", "t"));
    const struct {
        int status;
        std::string error;
    } cases[] = {
        {401, "انتهى ربط الجهاز. اربط حساب ميفورا من جديد."},
        {403, "انتهت صلاحية حساب ميفورا."},
        {404, "الأليرت لم يعد متاحًا في حسابك."},
        {500, "رفض الخادم التحميل (500)"},
        {302, "رفض الخادم التحميل (302)"},  // the token is never carried to another address
    };
    // Each status gets its own asset id, such as a401, so no case can be answered from what an
    // earlier one left.
    for (const auto& c : cases) {
        HttpTestServer::Resource r;
        r.status = c.status;
        // The redirect is set up through `redirectTo` with the status left at zero. The expected
        // text shows that the worker sees it as a 302.
        if (c.status == 302) {
            r.status = 0;
            r.redirectTo = server.url("/elsewhere");
        }
        server.set("/api/studio/media/a" + std::to_string(c.status), r);
        // A "media" path that is not plain falls back to the asset's own path.
        const Json reply = request(R"({"op":"media.ensure","account":"acct","ext":"mp4","assetId":"a)" +
                                   std::to_string(c.status) + R"(","media":"/asset-media/../x","apiBase":")" +
                                   server.url("") + R"("})");
        EXPECT_EQ(reply.get("error").str(), c.error) << c.status;
        // Both names are checked: the partial file must be cleaned up, and it must not have been
        // moved to the final name. The 1 stands for the missing `rev`.
        EXPECT_FALSE(fs::exists(config_.cacheDir + "/acct/src/a" + std::to_string(c.status) + "-1.mp4.part"));
        EXPECT_FALSE(fs::exists(config_.cacheDir + "/acct/src/a" + std::to_string(c.status) + "-1.mp4"));
    }
    EXPECT_TRUE(server.requestsFor("/elsewhere").empty());
    // A body cut short is no source either.
    HttpTestServer::Resource cut;
    cut.body = std::string(100000, 'x');
    // The server stops after 5000 of the 100000 bytes. A success status with a short body has to
    // count as a failed connection, or a truncated file would be cached as the source.
    cut.cutAfter = 5000;
    server.set("/api/studio/media/cut", cut);
    const Json reply = request(R"({"op":"media.ensure","account":"acct","assetId":"cut","apiBase":")" +
                               server.url("") + R"("})");
    EXPECT_EQ(reply.get("error").str(), "تعذر الاتصال بخادم ميفورا");
    EXPECT_FALSE(fs::exists(config_.cacheDir + "/acct/src/cut-1.webm"));
}

TEST(MediaAssetRulesTest, ServicePathsRevisionsAndTokenTransport) {
    using media_assets::servicePath;
    EXPECT_EQ(servicePath("/asset-media/x/y.webm", "a"), "/asset-media/x/y.webm");
    // One case each for a space, a parent step, a foreign prefix, a quote, too great a length (13
    // + 600 = 613 characters) and angle brackets. All are replaced by the path built from the
    // asset id, not repaired.
    for (const std::string& bad : std::vector<std::string>{"/asset-media/a b", "/asset-media/../etc", "/other/x", "/asset-media/\"q",
                                  "/asset-media/" + std::string(600, 'x'), "/asset-media/<x>"}) {
        EXPECT_EQ(servicePath(bad, "a1"), "/api/studio/media/a1") << bad;
    }
    // The fraction survives here, so cutting it to a whole number is a later step. A bool counts
    // as a number, numeric text is read, and null falls back to 1.
    EXPECT_EQ(media_assets::readRevision(Json::parse("2.7")), 2.7);
    EXPECT_EQ(media_assets::readRevision(Json::parse("true")), 1);
    EXPECT_EQ(media_assets::readRevision(Json::parse("\"5\"")), 5);
    EXPECT_EQ(media_assets::readRevision(Json()), 1);
    // `min` with the input size keeps small pictures from being enlarged, and the second scale
    // makes both sides even, as 4:2:0 H.264 needs. A 321x241 input passes the first scale
    // unchanged and leaves the second as 320x240.
    EXPECT_EQ(media_assets::videoFilter(30, 1280, 720),
              "fps=30,scale=w='min(1280,iw)':h='min(720,ih)':force_original_aspect_ratio=decrease,"
              "scale=trunc(iw/2)*2:trunc(ih/2)*2");
    // Outside test mode the token goes over https only.
    MediaAssetConfig config;
    std::string error;
    EXPECT_FALSE(downloadAsset("http://127.0.0.1:9/x", "t", "/tmp/never", config, error));
    // This is the text for a bad link, not the one for a failed connection, so the address is
    // turned down by rule and not because nothing answered.
    EXPECT_EQ(error, "رابط الخادم غير صالح");
    config.testMode = true;
    // Test mode does not open http in general: a host that is not local is still refused.
    EXPECT_FALSE(downloadAsset("http://example.com/x", "t", "/tmp/never", config, error));
    EXPECT_EQ(error, "رابط الخادم غير صالح");
    EXPECT_FALSE(downloadAsset("ftp://127.0.0.1/x", "t", "/tmp/never", config, error));
}

}  // namespace
