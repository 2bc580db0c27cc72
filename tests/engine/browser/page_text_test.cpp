/*
 * Checks the text helpers behind the browser source: how typed addresses, page hashes, profile
 * ids, hosts, load results and page messages are read. The tests call plain functions with fixed
 * inputs, so they start no browser and share no state, and their order doesn't matter. Most go
 * through a table or list of inputs and print the failing one, which matters because one loop
 * covers many rules. The inputs sit close to the limits of each rule, so a small change in the
 * parsing shows up here.
 */
#include "browser/page_text.h"

#include <gtest/gtest.h>

TEST(PageTextTest, AddressesBecomeWhatThePageNavigatesTo) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"example.com/a", "https://example.com/a"},
        {"/home/u/page.html", "file:///home/u/page.html"},
        {"about:blank", "about:blank"},
        {"http://x.test/", "http://x.test/"},
        {"", ""},
        {"about", "https://about"},
    };
    for (const auto& c : cases) EXPECT_EQ(pageUrl(c.in), c.out) << c.in;
}

TEST(PageTextTest, SampleNamesChangeOnlyTheHashWhenTheyAreLowerCaseLetters) {
    EXPECT_EQ(splitSampleUrl("http://a/#mivora-studio=air").base, "http://a/");
    EXPECT_EQ(splitSampleUrl("http://a/#mivora-studio=air").name, "air");
    EXPECT_EQ(splitSampleUrl("http://a/").name, "");
    EXPECT_TRUE(onlySampleNameChanged("http://a/#mivora-studio=air", "http://a/#mivora-studio=idle"));
    // Each of these breaks one condition: a capital, a digit, a hyphen, another page before the
    // hash, and no name at all.
    for (const char* full : {"http://a/#mivora-studio=Idle", "http://a/#mivora-studio=idle2",
                             "http://a/#mivora-studio=id-le", "http://b/#mivora-studio=idle", "http://a/"})
        EXPECT_FALSE(onlySampleNameChanged("http://a/#mivora-studio=air", full)) << full;
    // Going from no name to a name doesn't count either: both addresses must carry one.
    EXPECT_FALSE(onlySampleNameChanged("http://a/", "http://a/#mivora-studio=idle"));
}

TEST(PageTextTest, JsStringEscapesWhatCouldEndTheLiteralOrTheScript) {
    EXPECT_EQ(jsString("a\"b<c\nd\\e\x01"), "\"a\\\"b\\u003cc\\nd\\\\e\\u0001\"");
    // These three bytes are U+2028 in UTF-8, a line separator that older JavaScript doesn't accept
    // inside a string literal.
    EXPECT_EQ(jsString("\xE2\x80\xA8"), "\"\\u2028\"");
    EXPECT_EQ(jsString("نص"), "\"نص\"");
}

TEST(PageTextTest, OwnProfileFoldersAreSafeAndDistinct) {
    EXPECT_EQ(profileFolderName("shared"), "shared");
    EXPECT_EQ(profileFolderName("page-1_a"), "own-page-1_a");
    // Ids that could climb out of the profile directory or name no folder still get a usable name,
    // always behind the "own-" prefix.
    for (const char* id : {"..", "../../etc", "a/b", "/abs", "a\nb", ""}) {
        std::string name = profileFolderName(id);
        EXPECT_EQ(name.find('/'), std::string::npos) << id;
        EXPECT_NE(name, "..");
        EXPECT_EQ(name.find(".."), std::string::npos) << id;
        EXPECT_EQ(name.compare(0, 4, "own-"), 0) << id;
    }
    // Replacing bad characters with "_" alone would give both ids one folder, and so one shared
    // profile.
    EXPECT_NE(profileFolderName("a/b"), profileFolderName("a_b"));
    EXPECT_NE(profileFolderName("shared"), profileFolderName("own-shared"));
}

TEST(PageTextTest, LocalHostsAreJudgedByTheirAddresses) {
    // Covers loopback, the unspecified address, the private ranges, link-local and the 100.64
    // carrier range, with IPv6 both bare and in brackets.
    for (const char* local : {"localhost", "127.0.0.1", "0.0.0.0", "10.1.2.3", "192.168.1.1", "169.254.0.9",
                              "100.64.0.1", "::1", "[::1]", "172.16.0.1"})
        EXPECT_TRUE(isLocalHost(local)) << local;
    // A text test would have called these local (a dot-less name resolving
    // nowhere, a public address starting with "172.").
    for (const char* outside : {"172.217.0.1", "8.8.8.8", "no-such-host.invalid", ""})
        EXPECT_FALSE(isLocalHost(outside)) << outside;
}

TEST(PageTextTest, ExternalPagesAreHttpPagesOutsideTheStudiosOwn) {
    EXPECT_TRUE(isExternalPage("https://video.example/watch"));
    EXPECT_TRUE(isExternalPage("example.com/x"));
    // The "/live/" path makes a page the studio's own even on an unrelated host; local files and
    // blank pages aren't external either.
    for (const char* own : {"https://mivora.studio/a", "https://www.mivora.studio/", "https://x.test/live/abc",
                            "/home/u/a.html", "about:blank", ""})
        EXPECT_FALSE(isExternalPage(own)) << own;
    // The domain has to match from a dot or the start of the host, not merely as an ending.
    EXPECT_TRUE(isExternalPage("https://notmivora.studio/"));
}

TEST(PageTextTest, LoadOutcomesFollowErrorAndStatus) {
    const struct {
        const char* error;
        int status;
        LoadOutcome outcome;
    } cases[] = {
        {"", 200, LoadOutcome::Loaded},          {"", 0, LoadOutcome::Loaded},
        {"", 404, LoadOutcome::NotFound},        {"", 403, LoadOutcome::NotFound},
        {"", 429, LoadOutcome::NotAnswering},    {"", 408, LoadOutcome::NotAnswering},
        {"", 503, LoadOutcome::NotAnswering},    {"net::ERR_ABORTED", 0, LoadOutcome::Canceled},
        {"net::ERR_CONNECTION_REFUSED", 0, LoadOutcome::Unreachable},
        {"net::ERR_NAME_NOT_RESOLVED", 0, LoadOutcome::Unreachable},
        {"net::ERR_TIMED_OUT", 0, LoadOutcome::NotAnswering},
    };
    // Status 0 without an error counts as loaded. 408 and 429 are client errors by number but are
    // grouped with 503, as a later try may succeed.
    for (const auto& c : cases) EXPECT_EQ(loadOutcome(c.error, c.status), c.outcome) << c.error << " " << c.status;
    EXPECT_EQ(retryDelayMs(1), 2000);
    // The boundary: attempt 19 still waits 2 seconds, attempt 20 is the first to wait 5.
    EXPECT_EQ(retryDelayMs(19), 2000);
    EXPECT_EQ(retryDelayMs(20), 5000);
}

TEST(PageTextTest, PageMessagesAreReadWithinTheirBounds) {
    auto t = parseVideoTiming("mivora-video 16.6833 1234.500 1300.250");
    ASSERT_TRUE(t);
    EXPECT_DOUBLE_EQ(t->periodMs, 16.6833);
    EXPECT_DOUBLE_EQ(t->displayMs, 1234.5);
    // In turn: period too short, period too long, a field missing, a field too many, not a number,
    // no numbers, and a doubled space.
    for (const char* bad : {"mivora-video 5 1 2", "mivora-video 200 1 2", "mivora-video 16 1", "mivora-video 16 1 2 3",
                            "mivora-video nan 1 2", "mivora-video soon", "mivora-video 16  1 2"})
        EXPECT_FALSE(parseVideoTiming(bad)) << bad;
    auto end = parseVideoEnd("mivora-video end 300 2 1 10000 9980 1280 720");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->width, 1280);
    // Fields are read by position: "dropped" is the second number after "end", and width is the
    // sixth.
    EXPECT_EQ(end->dropped, 2);
    EXPECT_FALSE(parseVideoEnd("mivora-video end 300 2 1 10000 9980 1280"));

    // The clock offset: a jump is taken at once, a larger delay creeps in.
    EXPECT_DOUBLE_EQ(nextClockOffset(0, 5000), 5000);
    // The new sample is 3 ms higher, yet the offset rises by only 0.05 ms, so one late message
    // hardly moves the clock.
    EXPECT_DOUBLE_EQ(nextClockOffset(5000, 5003), 5000.05);
    EXPECT_DOUBLE_EQ(nextClockOffset(5000, 4990), 4990);

    std::string many = "mivora-media\n";
    for (int i = 0; i < 100; ++i) many += "https://cdn.example/v" + std::to_string(i) + ".mp4\n";
    auto isLocal = [](const std::string& h) { return h == "127.0.0.1" || h == "intranet"; };
    // 100 addresses go in and 40 come out: the list a page can send is capped.
    EXPECT_EQ(mediaAddresses(many, false, isLocal).size(), 40u);
    // Two entries go because their hosts are local and one because of its ftp scheme, leaving the
    // last.
    auto mixed = mediaAddresses("mivora-media\nhttp://127.0.0.1/a.mp4\nftp://x/a.mp4\nhttps://intranet/b.mp4\n"
                                "https://cdn.example/c.mp3",
                                false, isLocal);
    EXPECT_EQ(mixed, std::vector<std::string>{"https://cdn.example/c.mp3"});
    // With the flag set, the same local address is let through.
    EXPECT_EQ(mediaAddresses("mivora-media\nhttp://127.0.0.1/a.mp4", true, isLocal).size(), 1u);
    EXPECT_TRUE(mediaAddresses("mivora-medi\nhttps://cdn.example/c.mp3", false, isLocal).empty());
}

TEST(PageTextTest, PageOriginsAreSchemeHostAndNamedPort) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://Example.com/a/b?c#d", "https://example.com"},
        {"http://127.0.0.1:8080/page.html", "http://127.0.0.1:8080"},
        {"https://user:pw@host.test:444", "https://host.test:444"},
        {"https://host.test?q=a/b", "https://host.test"},
        {"http://[::1]:9/x", "http://[::1]:9"},
        {"file:///home/u/p.html", "file://"},
        {"about:blank", ""},
        {"", ""},
    };
    // The host is lower-cased, user and password are dropped, and a "?" ends the host even without
    // a slash before it. The brackets keep the colons of an IPv6 address apart from the one before
    // its port.
    for (const auto& c : cases) EXPECT_EQ(pageOrigin(c.in), c.out) << c.in;
}
