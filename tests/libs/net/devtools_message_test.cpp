/*
 * Covers the two steps from received bytes to a message, and the text of a request going the other
 * way. The framer gathers bytes across appends, cuts them at NUL and drops what exceeds its limit;
 * the parser then turns one text into a reply or an event, or refuses it with a reason. Requests
 * are checked by parsing them back, so member order and the style of escapes do not matter.
 */
#include "libs/net/devtools_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Takes messages until next() reports that no complete one is left. An unfinished tail stays in
// the framer for later appends.
std::vector<std::string> drain(DevToolsFramer& framer) {
    std::vector<std::string> out;
    std::string m;
    while (framer.next(m)) out.push_back(m);
    return out;
}

}  // namespace

TEST(DevToolsFramerTest, CutsMessagesAtNulWhateverTheChunking) {
    // The two NULs in a row enclose an empty message, which is handed out and not skipped. The
    // last piece has no NUL, and its 6 bytes are the ones still buffered at the end.
    const std::string stream = std::string("{\"a\":1}") + '\0' + "{}" + '\0' + '\0' + "{\"b\":\"x\"}" + '\0' + "{\"tail";
    const std::vector<std::string> expected{"{\"a\":1}", "{}", "", "{\"b\":\"x\"}"};
    // A chunk of 1 splits the stream at every possible place, and the last size delivers it in one
    // append.
    for (size_t chunk : {size_t(1), size_t(2), size_t(3), size_t(7), stream.size()}) {
        DevToolsFramer framer;
        std::vector<std::string> got;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            framer.append(stream.data() + at, std::min(chunk, stream.size() - at));
            for (auto& m : drain(framer)) got.push_back(m);
        }
        EXPECT_EQ(got, expected) << "chunk " << chunk;
        EXPECT_EQ(framer.buffered(), 6u) << "the unfinished tail stays";
    }
}

TEST(DevToolsFramerTest, DropsAnOversizedMessageWholeAndKeepsTheNext) {
    // With a limit of 8, the 10 digits are dropped and "ok" passes.
    DevToolsFramer framer(8);
    // Oversized, seen complete at once.
    std::string a = std::string("0123456789") + '\0' + "ok" + '\0';
    framer.append(a.data(), a.size());
    EXPECT_EQ(drain(framer), std::vector<std::string>{"ok"});
    EXPECT_EQ(framer.dropped(), 1u);
    // Oversized, growing across appends without a NUL: the buffer stays bounded.
    for (int i = 0; i < 100; ++i) {
        framer.append("xxxxx", 5);
        EXPECT_TRUE(drain(framer).empty());
        // The loop brings 500 bytes in all. A framer that kept them would hold 20 after the fourth
        // append and fail here.
        EXPECT_LE(framer.buffered(), 16u);
    }
    // The "yy" still belongs to the oversized message, so it must vanish with it and not appear as
    // a message of its own. The whole run counts as one drop, which takes the total from 1 to 2.
    std::string end = std::string("yy") + '\0' + "fine" + '\0';
    framer.append(end.data(), end.size());
    EXPECT_EQ(drain(framer), std::vector<std::string>{"fine"});
    EXPECT_EQ(framer.dropped(), 2u);
}

TEST(DevToolsMessageTest, ReadsRepliesErrorsAndEvents) {
    auto reply = parseDevToolsMessage(R"({"id":7,"result":{"v":1},"sessionId":"S"})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, DevToolsMessage::Kind::Reply);
    EXPECT_EQ(reply->id, 7);
    EXPECT_FALSE(reply->isError);
    EXPECT_EQ(reply->body["v"].asInt(0), 1);
    EXPECT_EQ(reply->sessionId, "S");

    auto error = parseDevToolsMessage(R"({"id":8,"error":{"code":-32601,"message":"'X.y' wasn't found"}})");
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isError);
    EXPECT_EQ(error->errorCode, -32601);
    EXPECT_EQ(error->errorMessage, "'X.y' wasn't found");

    auto event = parseDevToolsMessage(R"({"method":"Page.loadEventFired","params":{"timestamp":1.5}})");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, DevToolsMessage::Kind::Event);
    EXPECT_EQ(event->method, "Page.loadEventFired");
    EXPECT_DOUBLE_EQ(event->body["timestamp"].asNumber(0), 1.5);

    // Missing params or a missing result become an empty object, so a caller can look up members
    // without testing for them first.
    auto bare = parseDevToolsMessage(R"({"method":"Inspector.detached"})");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->body.isObject());
    auto noResult = parseDevToolsMessage(R"({"id":3})");
    ASSERT_TRUE(noResult);
    EXPECT_TRUE(noResult->body.isObject());
}

TEST(DevToolsMessageTest, RefusesWhatIsNoProtocolMessage) {
    // An id has to be a positive whole number in integer range, which rules out 0, -4, 1.5, 1e300
    // and the string "1". The remaining cases have a member of the wrong type, an empty method, or
    // neither id nor method.
    for (const char* bad : {"", "not json", "[]", "{}", R"({"id":0})", R"({"id":-4})", R"({"id":1.5})",
                            R"({"id":"1"})", R"({"id":1e300})", R"({"id":1,"result":[]})", R"({"id":1,"error":"x"})",
                            R"({"method":5})", R"({"method":""})", R"({"method":"A.b","params":[1]})",
                            R"({"method":"A.b","sessionId":3})"}) {
        // Fresh for each case, so a reason left by the one before cannot satisfy the check.
        std::string reason;
        EXPECT_FALSE(parseDevToolsMessage(bad, &reason)) << bad;
        EXPECT_FALSE(reason.empty()) << bad;
    }
}

TEST(DevToolsMessageTest, RequestTextCarriesSessionAndEscapes) {
    Json params = Json::object();
    params.set("expression", "\"quoted\"\n");
    Json parsed = Json::parse(devToolsRequestText(12, "Runtime.evaluate", params, "AB\"C"));
    EXPECT_EQ(parsed["id"].asInt(0), 12);
    EXPECT_EQ(parsed["method"].asString(), "Runtime.evaluate");
    EXPECT_EQ(parsed["sessionId"].asString(), "AB\"C");
    EXPECT_EQ(parsed["params"]["expression"].asString(), "\"quoted\"\n");
    // An empty session leaves the key out altogether, and a default Json as params is sent as an
    // empty object.
    Json browserLevel = Json::parse(devToolsRequestText(1, "Browser.getVersion", Json(), ""));
    EXPECT_FALSE(browserLevel.has("sessionId"));
    EXPECT_TRUE(browserLevel["params"].isObject());
}
