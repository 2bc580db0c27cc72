// The pure parts of the TikTok client: the query and headers of a request,
// the judge of TikTok's answers, and the readers of answers and cookies.
#include "shell/tiktok_api.h"
#include "shell/tiktok_replies.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// The third member stays empty here, so these cases take the path where the transport reported no
// error. The unreachable case further down builds its TiktokResponse by hand because it needs that
// member filled.
TiktokResponse answer(int status, std::string body) { return TiktokResponse{status, std::move(body), {}}; }

}  // namespace

TEST(TiktokQueryTest, BaseQueryAndArabicSwitch) {
    // The sizes pin both constants without repeating them: a character added or lost by accident
    // fails here, and a deliberate change must update the number.
    EXPECT_EQ(std::string(kTiktokBaseQuery).size(), 332u);
    EXPECT_EQ(std::string(kTiktokUserAgent).size(), 111u);
    // With no extra parameters the base comes back unchanged, without a trailing "&".
    const std::string plain = tiktokQuery("");
    EXPECT_EQ(plain, kTiktokBaseQuery);
    // "device_id=0" is 11 characters long. The base must end with it because the tails checked
    // below expect the extra parameters straight after it.
    EXPECT_EQ(plain.substr(plain.size() - 11), "device_id=0");

    // The switch to Arabic is set off by webcast_language=ar inside the extra parameters; there is
    // no separate language argument.
    const std::string arabic = tiktokQuery("offset=0&count=50&webcast_language=ar");
    // Matching the neighbour before and the "&" after shows that app_language is replaced in its
    // place, not appended as a second value.
    EXPECT_NE(arabic.find("aid=1988&app_language=ar&"), std::string::npos);
    EXPECT_EQ(arabic.find("app_language=en"), std::string::npos);
    // browser_language ends in the same "_language=en", so a replacement that matched too broadly
    // would change it as well.
    EXPECT_NE(arabic.find("browser_language=en"), std::string::npos);
    const std::string arabicTail = "&device_id=0&offset=0&count=50&webcast_language=ar";
    EXPECT_EQ(arabic.substr(arabic.size() - arabicTail.size()), arabicTail);

    // Extra parameters that don't name Arabic leave app_language at en and are still joined with
    // one "&".
    const std::string english = tiktokQuery("live_studio=1");
    EXPECT_NE(english.find("app_language=en"), std::string::npos);
    const std::string englishTail = "&device_id=0&live_studio=1";
    EXPECT_EQ(english.substr(english.size() - englishTail.size()), englishTail);
}

TEST(TiktokQueryTest, HeadersByKindOfRequest) {
    TiktokEndpoints e;
    e.api = "http://127.0.0.1:9";
    // The whole vector is compared, so order counts and so does the absence of a header: an empty
    // cookie gives no Cookie line, and a request that isn't a post gives no Content-Type even with
    // json set. The x-ss-stub digest is expected for form posts and not for JSON ones.
    struct Case {
        bool post, json;
        std::string cookie, body;
        std::vector<std::string> expected;
    } cases[] = {
        {false, true, "", "", {"Referer: https://www.tiktok.com/", "Origin: https://www.tiktok.com"}},
        {false, false, "a=1; b=2", "", {"Referer: https://www.tiktok.com/", "Origin: https://www.tiktok.com",
                                         "Cookie: a=1; b=2"}},
        {true, true, "a=1", "{}", {"Referer: https://www.tiktok.com/", "Origin: https://www.tiktok.com",
                                    "Cookie: a=1", "Content-Type: application/json; charset=UTF-8"}},
        {true, false, "", "room_id=1", {"Referer: https://www.tiktok.com/", "Origin: https://www.tiktok.com",
                                         "Content-Type: application/x-www-form-urlencoded",
                                         "x-ss-stub: " + md5Hex("room_id=1")}},
        // An empty form still carries the digest of nothing.
        {true, false, "", "", {"Referer: https://www.tiktok.com/", "Origin: https://www.tiktok.com",
                                "Content-Type: application/x-www-form-urlencoded",
                                "x-ss-stub: d41d8cd98f00b204e9800998ecf8427e"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tiktokHeaders(e, c.post, c.json, c.cookie, c.body), c.expected) << c.post << c.json << c.body;
}

TEST(TiktokQueryTest, TestPortOnlyUnderATestDataRoot) {
    // A null in test means the flag is off; a null in data or port means the variable is unset.
    // The local address needs all three, and the port must be a whole number in range: 0, 70000
    // and "81x" each fall back to the public address.
    struct Case {
        const char* test;
        const char* data;
        const char* port;
        std::string expected;
    } cases[] = {
        {"1", "/tmp/x", "8123", "http://127.0.0.1:8123"},
        {nullptr, "/tmp/x", "8123", "https://webcast.tiktok.com"},
        {"1", nullptr, "8123", "https://webcast.tiktok.com"},
        {"1", "/tmp/x", nullptr, "https://webcast.tiktok.com"},
        {"1", "/tmp/x", "0", "https://webcast.tiktok.com"},
        {"1", "/tmp/x", "70000", "https://webcast.tiktok.com"},
        {"1", "/tmp/x", "81x", "https://webcast.tiktok.com"},
    };
    for (const Case& c : cases) {
        // A null removes the variable, otherwise the value set by the previous case would still be
        // there and the "missing" cases would test nothing.
        auto put = [](const char* name, const char* v) { v ? ::setenv(name, v, 1) : ::unsetenv(name); };
        put("MIVORA_STUDIO_DATA", c.data);
        put("MIVORA_TIKTOK_TEST_PORT", c.port);
        // The environment is read during this call, so both variables have to be in place before
        // it.
        const TiktokEndpoints e = tiktokEndpointsFromEnvironment(c.test != nullptr);
        EXPECT_EQ(e.api, c.expected) << (c.port ? c.port : "-");
        EXPECT_EQ(e.webcast, e.api);
        EXPECT_EQ(e.site, c.expected.rfind("http://", 0) == 0 ? c.expected : "https://www.tiktok.com");
        // The origin stays public even when requests go to the local port, which keeps the headers
        // the same in both modes.
        EXPECT_EQ(e.siteOrigin, "https://www.tiktok.com");
    }
    ::unsetenv("MIVORA_STUDIO_DATA");
    ::unsetenv("MIVORA_TIKTOK_TEST_PORT");
}

TEST(TiktokReplyTest, JudgesCodesAndTexts) {
    // The expected text for code 20800, which also sets needAuth. It says that the account has no
    // permission to stream from a computer.
    const std::string noLiveStudio =
        "هذا الحساب لا يملك صلاحية البث من الكمبيوتر (LIVE Studio). قدّم طلب الصلاحية من تطبيق TikTok ثم أعد "
        "المحاولة.";
    // A body that parses is judged by its status_code, so HTTP 500 with code 0 is accepted; the
    // HTTP status shows up when the body is no JSON. A missing, empty or non-numeric code becomes
    // -1, 4003.7 is cut to 4003, and 1e300 is held at the largest 64-bit value. For the text,
    // data.prompts wins over data.message, which wins over the root message; an object in one of
    // these places is passed over and a number is turned into text.
    struct Case {
        TiktokResponse response;
        bool accepted;
        std::string message;  // "" where it must stay as it was ("keep")
        bool relink, needAuth;
    } cases[] = {
        {answer(200, R"({"status_code":0})"), true, "keep", false, false},
        {answer(500, R"({"status_code":0,"data":{"a":1}})"), true, "keep", false, false},
        {answer(200, R"({"status_code":"0"})"), true, "keep", false, false},
        {answer(200, R"({"status_code":false})"), true, "keep", false, false},
        {answer(200, R"({})"), false, "رفض TikTok الطلب (رمز -1)", false, false},
        {answer(200, R"([1,2])"), false, "رفض TikTok الطلب (رمز -1)", false, false},
        {answer(200, R"({"status_code":""})"), false, "رفض TikTok الطلب (رمز -1)", false, false},
        {answer(200, R"({"status_code":4003.7})"), false, "رفض TikTok الطلب (رمز 4003)", false, false},
        {answer(200, R"({"status_code":"nan"})"), false, "رفض TikTok الطلب (رمز -1)", false, false},
        {answer(200, R"({"status_code":1e300})"), false, "رفض TikTok الطلب (رمز 9223372036854775807)", false, false},
        {answer(200, R"({"status_code":20003,"data":{"message":"x"}})"), false, "انتهت جلسة TikTok. أعد ربط الحساب.",
         true, false},
        {answer(200, R"({"status_code":20800})"), false, noLiveStudio, false, true},
        {answer(200, R"({"status_code":5,"data":{"message":"Signature VERIFICATION failed"}})"), false,
         "رفض TikTok الطلب دون توقيع (Signature VERIFICATION failed). هذا الحساب أو المنطقة يتطلب خادم توقيع، وهو "
         "خارج نطاق هذه النسخة.",
         false, false},
        {answer(200, R"({"status_code":5,"message":"integrity check"})"), false,
         "رفض TikTok الطلب دون توقيع (integrity check). هذا الحساب أو المنطقة يتطلب خادم توقيع، وهو خارج نطاق هذه "
         "النسخة.",
         false, false},
        {answer(200, R"({"status_code":5,"data":{"message":"room busy"},"message":"root"})"), false, "room busy", false,
         false},
        {answer(200, R"({"status_code":5,"data":{"message":"a","prompts":"b"}})"), false, "b", false, false},
        {answer(200, R"({"status_code":5,"data":{"prompts":42}})"), false, "42", false, false},
        {answer(200, R"({"status_code":5,"data":{"message":{}},"message":"root text"})"), false, "root text", false,
         false},
        {answer(200, "<html>"), false, "رد غير مفهوم من TikTok", false, false},
        {answer(502, "bad gateway"), false, "رفض TikTok الطلب (502)", false, false},
        {answer(0, ""), false, "رفض TikTok الطلب (0)", false, false},
        {TiktokResponse{0, {}, kTiktokUnreachable}, false, kTiktokUnreachable, false, false},
    };
    for (const Case& c : cases) {
        // All outputs start with values the call has to deal with: both flags are true, so a call
        // that forgets to clear them fails, and "keep" shows that an accepted reply leaves the
        // message alone.
        Json data = Json("before");
        std::string message = "keep";
        bool relink = true, needAuth = true;
        EXPECT_EQ(checkTiktokReply(c.response, data, message, relink, needAuth), c.accepted) << c.response.body;
        EXPECT_EQ(message, c.message) << c.response.body;
        EXPECT_EQ(relink, c.relink) << c.response.body;
        EXPECT_EQ(needAuth, c.needAuth) << c.response.body;
    }
}

TEST(TiktokReplyTest, DataIsCopiedWhateverTheCodeAndKeptWhenTheBodyIsNoJson) {
    // The same data goes through all three calls in order, so each check depends on what the call
    // before left behind.
    Json data = Json("before");
    std::string message;
    bool relink = false, needAuth = false;
    checkTiktokReply(answer(200, R"({"status_code":0})"), data, message, relink, needAuth);
    // A JSON reply without "data" overwrites the old value with null, so nothing from an earlier
    // reply lingers.
    EXPECT_TRUE(data.isNull());
    // Code 7 is a refusal, yet its data is still handed over.
    checkTiktokReply(answer(200, R"({"status_code":7,"data":{"x":1}})"), data, message, relink, needAuth);
    EXPECT_EQ(data.get("x").asInt(0), 1);
    checkTiktokReply(answer(200, "not json"), data, message, relink, needAuth);
    // The 1 comes from the previous reply: a body that does not parse leaves data untouched.
    EXPECT_EQ(data.get("x").asInt(0), 1);
}

TEST(TiktokTextTest, UrlEncodeMd5AndCookieValue) {
    // Encoding works on bytes, so "é", two bytes in UTF-8, becomes two escapes. The slash is
    // escaped too, which makes this fit for single values and not for whole paths.
    EXPECT_EQ(urlEncode("a b/é"), "a%20b%2F%C3%A9");
    EXPECT_EQ(urlEncode("AZaz09-._~"), "AZaz09-._~");
    // The explicit length keeps the zero byte in the string; built from the bare literal it would
    // end before that byte and be empty.
    EXPECT_EQ(urlEncode(std::string("\0+", 2)), "%00%2B");
    EXPECT_EQ(md5Hex("room_id=1&stream_id=2&status=2").size(), 32u);
    EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");

    // A name counts at the start of the header or after "; ", so sessionid is not found inside
    // sessionid_ss or xsessionid. The value ends at the next ";" even without a space, as
    // "b=2;c=3" shows, and its own spaces are kept. A missing cookie and an empty one both give
    // "".
    struct Case {
        std::string header, name, value;
    } cases[] = {
        {"sessionid_ss=first; sessionid=second", "sessionid", "second"},
        {"sessionid=start; other=1", "sessionid", "start"},
        {"a=1; b=2;c=3", "b", "2"},
        {"a=1; b=", "b", ""},
        {"a=1;b=2", "b", ""},  // not after "; "
        {"xsessionid=1", "sessionid", ""},
        {"", "sessionid", ""},
        {"a= spaced ; b=2", "a", " spaced "},
    };
    for (const Case& c : cases) EXPECT_EQ(cookieValue(c.header, c.name), c.value) << c.header;
}

TEST(TiktokRepliesTest, SessionUidFromMultiSids) {
    // The uid is the part of multi_sids before "=" or "%3D", and it counts if the part after
    // equals the sessionid cookie, wherever the two stand in the header. A uid of 0, one of 31
    // digits, another session's id, or a missing or empty sessionid gives ""; 30 digits still
    // pass.
    struct Case {
        std::string cookie, uid;
    } cases[] = {
        {"sessionid=abc123; multi_sids=7012345678901234567%3Dabc123", "7012345678901234567"},
        {"multi_sids=42%3Dzz; sessionid=zz", "42"},
        {"sessionid=zz; multi_sids=42=zz", "42"},
        {"sessionid=abc; multi_sids=0%3Dabc", ""},
        {"sessionid=abc; multi_sids=" + std::string(31, '1') + "%3Dabc", ""},
        {"sessionid=abc; multi_sids=" + std::string(30, '1') + "%3Dabc", std::string(30, '1')},
        {"sessionid=abc; multi_sids=99%3Dother", ""},
        {"multi_sids=99%3Dabc", ""},
        {"sessionid=abc; multi_sids=abc", ""},
        {"sessionid=; multi_sids=5%3D", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(sessionUidOf(c.cookie), c.uid) << c.cookie;
}

TEST(TiktokRepliesTest, CookieHeadersAndTheirReducedForm) {
    std::string sid;
    // A pair without a name is dropped, while one with an empty value stays as "name=". The
    // sessionid value is also handed out through sid.
    EXPECT_EQ(cookieHeaderOf({{"a", "1"}, {"", "skipped"}, {"sessionid", ""}, {"b", ""}}, sid), "a=1; sessionid=; b=");
    EXPECT_EQ(sid, "");
    EXPECT_EQ(cookieHeaderOf({{"sessionid", "x"}, {"sessionid", "y"}}, sid), "sessionid=x; sessionid=y");
    // With two sessionid cookies the header keeps both, but sid holds the last one.
    EXPECT_EQ(sid, "y");

    // The filler alone makes the header more than 2900 characters long. The short "other=o" is
    // dropped along with "big", so items are picked by name and not just by size, and the picked
    // ones keep their order.
    const std::string filler(2900, 'f');
    const std::string header = "big=" + filler + "; sessionid=s1; other=o; ttwid=t; tt-target-idc-sign=z";
    EXPECT_EQ(reducedSessionHeader(header), "sessionid=s1; ttwid=t; tt-target-idc-sign=z");
    // The limit holds the header short: items that would pass it are left out.
    EXPECT_EQ(reducedSessionHeader("sessionid=12345; ttwid=1", 20), "sessionid=12345");
    // An item without "=" is matched by its whole text and passed on as it is.
    EXPECT_EQ(reducedSessionHeader("sessionid", 2560), "sessionid");
}

TEST(TiktokRepliesTest, HashtagsOfEveryLevelParentsFirst) {
    // The entries mix the different keys for id, title and children. Id "0", an entry without a
    // title, and items that are no objects must all be left out.
    const Json data = Json::parse(R"({"categories":[
        {"id":1,"name":"Games","sub_hashtag_list":[{"id_str":"11","title":"Chess"},{"hashtag_id":"0","title":"zero"}]},
        {"game_tag_id":"2","game_name":"Sports","children":[{"id":"21","hashtag_name":"Football"}]},
        {"id":"3"},
        "text", 5],
      "list":[{"id_str":"11","title":"Chess"}]})");
    // The result has to be an array beforehand, since the call adds to it. The first Chess in the
    // expected text is the one under "list", read before "categories"; the second follows its
    // parent Games, so repeated entries are kept.
    Json out = Json::array();
    collectHashtags(data, out);
    EXPECT_EQ(out.dump(),
              R"([{"id":"11","title":"Chess"},{"id":"1","title":"Games"},{"id":"11","title":"Chess"},)"
              R"({"id":"2","title":"Sports"},{"id":"21","title":"Football"}])");
}

TEST(TiktokRepliesTest, PeopleRoomsAndPrivacy) {
    // The person is read from user_info when that is an object and otherwise from the entry
    // itself, which is how 103 is still found. An empty url_list gives an empty avatar.
    const Json data = Json::parse(R"({"friend_list":[
        {"user_info":{"id_str":"101","nickname":"N","display_id":"n1","avatar_thumb":{"url_list":["u1","u2"]}}},
        {"id_str":"102","nickname":"M","display_id":"m2"},
        {"id_str":"0"},
        {"user_info":"not an object","id_str":"103","avatar_thumb":{"url_list":[]}},
        7]})");
    size_t listed = 0;
    const Json users = readPeople(data, PeopleList::Friends, listed);
    // listed counts the raw entries, including the id "0" and the bare 7 that yield no person: 5
    // listed, 3 returned.
    EXPECT_EQ(listed, 5u);
    EXPECT_EQ(users.dump(),
              R"([{"id":"101","nickname":"N","username":"n1","avatar":"u1"},)"
              R"({"id":"102","nickname":"M","username":"m2","avatar":""},)"
              R"({"id":"103","nickname":"","username":"","avatar":""}])");
    // The same data read as a search result has no matching list, so the count must fall from 5
    // back to 0 instead of keeping the earlier value.
    EXPECT_EQ(readPeople(data, PeopleList::Search, listed).items().size(), 0u);
    EXPECT_EQ(listed, 0u);

    // The room id is looked for in living_room_attrs, then room_id_str, then id_str, and an object
    // in one of them is skipped, so {} falls through to "7". stream_id_str goes before stream_id,
    // and numbers become text.
    struct RoomCase {
        const char* data;
        std::string push, room, stream;
    } rooms[] = {
        {R"({"stream_url":{"rtmp_push_url":"rtmp://a/b/key"},"living_room_attrs":{"room_id_str":"9"},"room_id_str":"8",
            "stream_id_str":"5","stream_id":6})",
         "rtmp://a/b/key", "9", "5"},
        {R"({"stream_url":{"rtmp_push_url":"k"},"id_str":"7","stream_id":6})", "k", "7", "6"},
        {R"({"stream_url":{"rtmp_push_url":1},"room_id_str":{},"id_str":"7"})", "1", "7", ""},
        {R"([])", "", "", ""},
    };
    for (const RoomCase& c : rooms) {
        const CreatedRoom r = readCreatedRoom(Json::parse(c.data));
        EXPECT_EQ(r.pushUrl, c.push) << c.data;
        EXPECT_EQ(r.roomId, c.room) << c.data;
        EXPECT_EQ(r.streamId, c.stream) << c.data;
    }
    // The key is everything after the last slash, including the query, which must not be cut off;
    // without a slash the whole text is the key.
    EXPECT_EQ(streamKeyOf("rtmp://push.example/live/stream-1?x=y"), "stream-1?x=y");
    EXPECT_EQ(streamKeyOf("plainkey"), "plainkey");

    // State 1 means the audience matches, 0 that it does not, and -1 that the reply does not tell.
    // Friends match scope 1 and people scope 2, while superfans depend on live_sub_only alone. A
    // scope that is present but null counts as 0, unlike an absent one.
    struct PrivacyCase {
        const char* data;
        const char* audience;
        int state;
    } privacy[] = {
        {R"({"visible_scope_type":1})", "friends", 1},
        {R"({"visible_scope_type":"1"})", "friends", 1},
        {R"({"visible_scope_type":0})", "friends", 0},
        {R"({"visible_scope_type":2})", "people", 1},
        {R"({"visible_scope_type":1})", "people", 0},
        {R"({"visible_scope_type":null})", "friends", 0},
        {R"({"other":1})", "friends", -1},
        {R"("x")", "friends", -1},
        {R"({"visible_scope_type":1,"live_sub_only":0})", "superfans", 0},
        {R"({"live_sub_only":true})", "superfans", 1},
        {R"({"visible_scope_type":1})", "superfans", -1},
    };
    for (const PrivacyCase& c : privacy)
        EXPECT_EQ(privacyState(Json::parse(c.data), c.audience), c.state) << c.data << " " << c.audience;
}

TEST(TiktokRepliesTest, AccountInfoUserNames) {
    // A name of 64 characters passes and one of 65 gives "", as does a name with a space. The
    // number 12 is refused rather than turned into text, unlike the ids in the readers above.
    struct Case {
        std::string body, name;
    } cases[] = {
        {R"({"data":{"username":"the.user_1-x"}})", "the.user_1-x"},
        {R"({"data":{"username":"two words"}})", ""},
        {R"({"data":{"username":")" + std::string(65, 'a') + R"("}})", ""},
        {R"({"data":{"username":")" + std::string(64, 'a') + R"("}})", std::string(64, 'a')},
        {R"({"data":{"username":12}})", ""},
        {"garbage", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(accountInfoUsername(c.body), c.name) << c.body;
}
