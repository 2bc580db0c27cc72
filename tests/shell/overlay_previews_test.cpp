// The overlay pages' interception: which documents are paused, how their
// headers are rewritten, and which Fetch call answers each paused response.
#include "shell/overlay_previews.h"
#include "support/engine_process.h"

#include "libs/common/base64.h"

#include <fstream>
#include <gtest/gtest.h>

namespace {

// The second field is `allowHttp`: with false, only https addresses count as overlay pages.
const OverlayConfig kConfig{"overlay.example.com", false};

// Builds the parameters of a paused-request event. A null status or header list leaves the field
// out altogether, which is how the tests below make a response without one.
Json paused(const std::string& url, const Json& status, const Json& headers) {
    Json p = Json::object();
    p.set("requestId", "interception-job-7.0");
    p.set("request", Json::object().set("url", url).set("method", "GET"));
    p.set("resourceType", "Document");
    if (!status.isNull()) p.set("responseStatusCode", status);
    if (!headers.isNull()) p.set("responseHeaders", headers);
    return p;
}

// An array of name and value objects, the form the Fetch domain uses. It keeps the order, so the
// tests can compare whole lists as text.
Json headerList(std::initializer_list<std::pair<const char*, const char*>> list) {
    Json out = Json::array();
    for (const auto& [name, value] : list) out.push(Json::object().set("name", name).set("value", value));
    return out;
}

TEST(OverlayPreviews, PatternsNameOnlyTheOverlayHostsPages) {
    // In a Fetch pattern a bare question mark matches any single character, so the one before
    // `token` has to be escaped. The backslash appears doubled because this is JSON text.
    EXPECT_EQ(overlayFetchPatterns(kConfig).dump(),
              R"([{"urlPattern":"https://overlay.example.com/overlay\\?token=*","resourceType":"Document","requestStage":"Response"},)"
              R"({"urlPattern":"https://overlay.example.com/news-ticker.html\\?token=*","resourceType":"Document","requestStage":"Response"}])");
    // Two pages times two schemes: with `allowHttp` set, each page gets an http pattern beside its
    // https one.
    EXPECT_EQ(overlayFetchPatterns(OverlayConfig{"127.0.0.1:8123", true}).items().size(), 4u);
    // An empty host gives no patterns, so nothing is paused when the setting is absent.
    EXPECT_TRUE(overlayFetchPatterns(OverlayConfig{}).items().empty());

    // The host is compared without regard to case but as a whole, port included, so a longer name,
    // a user part or another port does not match. `token` must be the first parameter, and an
    // overlay address inside another page's query does not count.
    const struct {
        const char* url;
        bool overlay;
    } cases[] = {
        {"https://overlay.example.com/overlay?token=abc", true},
        {"https://OVERLAY.example.com/news-ticker.html?token=abc&x=1", true},
        {"https://overlay.example.com/overlay?x=1&token=abc", false},
        {"https://overlay.example.com/overlays?token=abc", false},
        {"https://evil.example/overlay?token=abc", false},
        {"https://evil.example/a?u=https://overlay.example.com/overlay?token=1", false},
        {"https://overlay.example.com.evil.example/overlay?token=abc", false},
        {"https://user@overlay.example.com/overlay?token=abc", false},
        {"https://overlay.example.com:444/overlay?token=abc", false},
        {"http://overlay.example.com/overlay?token=abc", false},  // https only
        {"https://overlay.example.com", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isOverlayPageUrl(c.url, kConfig), c.overlay) << c.url;
    EXPECT_TRUE(isOverlayPageUrl("http://127.0.0.1:8123/overlay?token=t", OverlayConfig{"127.0.0.1:8123", true}));
}

TEST(OverlayPreviews, TheHostSettingTakesOnlyAPlainHostAndPort) {
    const struct {
        const char* value;
        const char* host;  // nullptr: refused
        bool allowHttp;
    } cases[] = {
        {"overlay.example.com", "overlay.example.com", false},
        {"Overlay.Example.COM:8443", "overlay.example.com:8443", false},
        {"127.0.0.1:08123", "127.0.0.1:8123", true},
        {"localhost:9000", "localhost:9000", true},
        {"[0:0::1]:81", "[::1]:81", true},
        {"10.0.0.5", "10.0.0.5", false},
        {"", nullptr, false},
        {"*", nullptr, false},
        {"*.example.com", nullptr, false},
        {"overlay.example.com/overlay", nullptr, false},
        {"https://overlay.example.com", nullptr, false},
        {"user@overlay.example.com", nullptr, false},
        {"overlay.example.com:", nullptr, false},
        {"overlay.example.com:0", nullptr, false},
        {"overlay.example.com:65536", nullptr, false},
        {"overlay.example.com:80:81", nullptr, false},
        {"overlay..example.com", nullptr, false},
        {"-overlay.example.com", nullptr, false},
        {"overlay.example.com.", nullptr, false},
        {"over lay.example.com", nullptr, false},
        {"over?lay.example.com", nullptr, false},
        {"[::1", nullptr, false},
        {"[]:80", nullptr, false},
        {"[::1]x", nullptr, false},
        {"[::1]:", nullptr, false},
        {"[not-an-address]", nullptr, false},
    };
    for (const auto& c : cases) {
        auto config = overlayConfigFromSetting(c.value);
        if (!c.host) {
            EXPECT_FALSE(config) << c.value;
            // A refused value has no configuration to look into, so the checks below must be
            // skipped.
            continue;
        }
        ASSERT_TRUE(config) << c.value;
        EXPECT_EQ(config->host, c.host) << c.value;
        EXPECT_EQ(config->allowHttp, c.allowHttp) << c.value;
    }
    // The label has 64 letters, one more than DNS allows.
    EXPECT_FALSE(overlayConfigFromSetting(std::string(64, 'a') + ".example.com")) << "a label over 63 letters";
}

TEST(OverlayPreviews, FrameBlockingHeadersGoTheRestStays) {
    // Directives that stay keep their own spacing. In the third case the text splits at the
    // semicolons into five pieces; the blank one and the `frame-ancestors` one go, and the other
    // three are joined again as they were.
    const struct {
        const char* in;
        const char* out;
    } csp[] = {
        {"default-src 'self'; frame-ancestors 'none'", "default-src 'self'"},
        {"frame-ancestors https://a.example", ""},
        {" default-src * ;img-src data: ; ;frame-ancestors 'self'; script-src 'none' ",
         " default-src * ;img-src data: ; script-src 'none' "},
        {"Frame-Ancestors 'none';default-src 'self'", "default-src 'self'"},
        {"", ""},
    };
    for (const auto& c : csp) EXPECT_EQ(stripFrameAncestors(c.in), c.out) << c.in;

    // Length, encoding and transfer headers describe the body as it was sent. The page is answered
    // with the decoded body, so keeping them would make the browser misread it. Names match in any
    // letter case.
    const Json rewritten = rewriteOverlayHeaders(headerList({{"X-Frame-Options", "DENY"},
                                                             {"Content-Type", "text/html"},
                                                             {"content-encoding", "gzip"},
                                                             {"Content-Length", "512"},
                                                             {"Transfer-Encoding", "chunked"},
                                                             {"Content-Security-Policy", "frame-ancestors 'none'"},
                                                             {"Set-Cookie", "a=b"}}));
    // A policy that held nothing but `frame-ancestors` stays as a header with an empty value, and
    // the remaining headers keep their order.
    EXPECT_EQ(rewritten.dump(), headerList({{"Content-Type", "text/html"},
                                            {"Content-Security-Policy", ""},
                                            {"Set-Cookie", "a=b"}})
                                    .dump());
}

// A paused response waits until it is answered, so each event with a request id must lead to a
// call. A page to be rewritten takes two: its body is read first, then `onOverlayBody` picks the
// final call.
TEST(OverlayPreviews, EachPausedResponseIsContinuedOrFulfilledOnce) {
    const std::string page = "https://overlay.example.com/overlay?token=t0k";
    const Json headers = headerList({{"X-Frame-Options", "SAMEORIGIN"}, {"Content-Type", "text/html"}});
    // Continued unchanged: redirects, errors, no status, no headers, other pages.
    const Json continued[] = {
        paused(page, Json(302), headers),
        paused(page, Json(304), headers),
        paused(page, Json(404), headers),
        paused(page, Json("199.9"), headers),
        paused(page, Json(true), headers),  // a bool counts as 1
        paused(page, Json(), headers),
        paused(page, Json(Json::object()), headers),
        paused(page, Json(200), Json::array()),
        paused(page, Json(200), Json()),
        paused("https://elsewhere.example/overlay?token=t0k", Json(200), headers),
    };
    for (const Json& p : continued) {
        auto step = onOverlayPaused(p, kConfig);
        ASSERT_TRUE(step) << p.dump();
        EXPECT_EQ(step->call.method, "Fetch.continueResponse") << p.dump();
        // With the request id alone, the browser goes on with the response exactly as it came.
        EXPECT_EQ(step->call.params.dump(), R"({"requestId":"interception-job-7.0"})");
    }
    // Without an id there is nothing a call could refer to, so no step is returned.
    EXPECT_FALSE(onOverlayPaused(Json::parse(R"({"request":{"url":"x"}})"), kConfig)) << "no request id";

    // Success means 200 up to but not including 300, so 299.7 still counts. Numeric text is read
    // as a number, as with "199.9" above, which falls just short.
    for (const Json& status : {Json(200), Json(299.7), Json("204")}) {
        auto step = onOverlayPaused(paused(page, status, headers), kConfig);
        ASSERT_TRUE(step);
        EXPECT_EQ(step->call.method, "Fetch.getResponseBody");
        EXPECT_EQ(step->call.params.dump(), R"({"requestId":"interception-job-7.0"})");
        // The rewritten headers are prepared already at this step and kept in `fulfil`, because
        // the reply to the body request brings only the body.
        EXPECT_EQ(step->fulfil.get("responseHeaders").dump(), headerList({{"Content-Type", "text/html"}}).dump());
        EXPECT_GE(step->fulfil.get("responseCode").asInt(0), 200);
    }

    auto step = onOverlayPaused(paused(page, Json(200), headers), kConfig);
    // Refers into `step`, which must therefore outlive every use of `fulfil` below.
    const Json& fulfil = step->fulfil;
    EXPECT_EQ(fulfil.dump(),
              R"({"requestId":"interception-job-7.0","responseCode":200,"responseHeaders":[{"name":"Content-Type","value":"text/html"}]})");
    // A text body is encoded; a base64 one passes; a failed or bodiless read continues.
    FetchCall text = onOverlayBody(fulfil, true, Json::parse(R"({"body":"<p>\u0645</p>","base64Encoded":false})"));
    EXPECT_EQ(text.method, "Fetch.fulfillRequest");
    // Fetch.fulfillRequest takes its body as base64. The JSON escape has become two UTF-8 bytes by
    // then, and those bytes are what gets encoded.
    EXPECT_EQ(text.params.get("body").asString(), base64Encode("<p>\xd9\x85</p>"));
    EXPECT_EQ(text.params.get("responseCode").asInt(0), 200);
    FetchCall raw = onOverlayBody(fulfil, true, Json::parse(R"({"body":"AAEC","base64Encoded":true})"));
    // Already base64, so it passes as it is; encoding it again would give the page the base64 text
    // in place of its content.
    EXPECT_EQ(raw.params.get("body").asString(), "AAEC");
    // A failed call counts as failed even when it carries a body, and a body that is missing or
    // not text is never sent as an empty page.
    for (const auto& [ok, result] : {std::pair{false, Json::parse(R"({"body":"x"})")},
                                     std::pair{true, Json::object()}, std::pair{true, Json::parse(R"({"body":5})")}}) {
        FetchCall c = onOverlayBody(fulfil, ok, result);
        EXPECT_EQ(c.method, "Fetch.continueResponse");
        // Only the id is taken over from `fulfil`; the rewritten headers are dropped, so the
        // original response goes through whole.
        EXPECT_EQ(c.params.dump(), R"({"requestId":"interception-job-7.0"})");
    }
}

TEST(OverlayPreviews, PageScriptIsReadOnlyWhenPresentAndNotEmpty) {
    TempDir dir;
    EXPECT_FALSE(readPageScript(dir.path()));
    std::ofstream(dir.file("mivora-demo.js")) << "";
    // An empty file counts the same as a missing one, so no script without content is handed on.
    EXPECT_FALSE(readPageScript(dir.path()));
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next line reads it.
    std::ofstream(dir.file("mivora-demo.js")) << "window.demo = '\xd9\x85';";
    // `value_or` turns a missing script into a failed comparison instead of an access to an empty
    // optional.
    EXPECT_EQ(readPageScript(dir.path()).value_or(""), "window.demo = '\xd9\x85';");
}

}  // namespace
