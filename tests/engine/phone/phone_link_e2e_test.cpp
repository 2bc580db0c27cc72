// "phone.info" and "phone.rekey" through the real engine, with no keyring
// reachable, so the pass phrase lands in the test data root's private file.
#include "support/engine_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <fstream>
#include <sstream>

namespace {

// Reads the credential file directly, so the stored value is checked independently of what the
// engine replies. A missing test entry comes back as "", which then fails the caller's comparison
// with a key. The check on the other prefix runs at every call, so it covers both the first key
// and the renewed one.
std::string storedPhoneKey(const std::string& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const Json all = Json::parse(text.str());
    EXPECT_TRUE(all.get("MivoraStudio:phone-key").isNull()) << "the user's own credential was touched";
    return all.get("MivoraStudioTest:phone-key").asString("");
}

// The fatal assertions leave only this helper, and the calling test goes on after them.
void expectInfoShape(const Json& reply) {
    ASSERT_GE(reply.members().size(), 5u);
    // "ok", "key", "addresses" in this order, after what the reply adds.
    std::vector<std::string> names;
    for (const auto& m : reply.members()) names.push_back(m.first);
    // The position of "ok" is searched for, since members such as "cmd" may come before it.
    const auto ok = std::find(names.begin(), names.end(), "ok");
    ASSERT_NE(ok, names.end());
    // Makes sure two more names follow before they are read: with five names and "ok" at index 2,
    // 2 + 3 just reaches the end and passes.
    ASSERT_LE(ok + 3, names.end());
    EXPECT_EQ(*(ok + 1), "key");
    EXPECT_EQ(*(ok + 2), "addresses");
    ASSERT_TRUE(reply.get("addresses").isArray());
    for (const Json& e : reply.get("addresses").items()) {
        in_addr a{};
        const std::string ip = e.get("ip").asString("");
        EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
        EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
        EXPECT_NE(ip.rfind("169.254.", 0), 0u) << ip;
        EXPECT_TRUE(e.get("name").isString());
        EXPECT_TRUE(e.get("virtual").isBool());
    }
}

TEST(PhoneLinkE2E, InfoKeepsThePassphraseAndRekeyRenewsIt) {
    // Declared before both engines and so destroyed after them, which keeps the folder object
    // alive while either may still use it.
    TempDir root;
    EngineProcess engine;
    EngineProcess::Options o;
    // No session bus: the credential store is the file of the local folder.
    o.env = {"MIVORA_STUDIO_DATA=" + root.path(), "DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR=" + root.path()};
    ASSERT_FALSE(engine.startReady(o).isNull());
    const std::string file = root.path() + "/local/credentials.json";

    // Nothing is stored in the fresh folder yet, so this request has to make the key and save it.
    auto first = engine.request(Json::object().set("cmd", "phone.info"));
    ASSERT_TRUE(first.has_value()) << engine.logText();
    expectInfoShape(*first);
    EXPECT_EQ(first->get("cmd").asString(""), "phone.info");
    EXPECT_TRUE(first->get("ok").asBool(false));
    const std::string key = first->get("key").asString("");
    ASSERT_EQ(key.size(), 20u);
    EXPECT_EQ(storedPhoneKey(file), key);
    // The log is polled for a while because its line may arrive later than the reply.
    EXPECT_TRUE(engine.waitForLog("phone: new pairing passphrase stored in Credential Manager", 2000));
    EXPECT_EQ(engine.logText().find(key), std::string::npos) << "the pass phrase reached the log";

    auto second = engine.request(Json::object().set("cmd", "phone.info"));
    ASSERT_TRUE(second.has_value());
    // The same key again shows that asking for the information does not renew it.
    EXPECT_EQ(second->get("key").asString(""), key);

    auto rekey = engine.request(Json::object().set("cmd", "phone.rekey"));
    ASSERT_TRUE(rekey.has_value()) << engine.logText();
    expectInfoShape(*rekey);
    EXPECT_EQ(rekey->get("cmd").asString(""), "phone.rekey");
    EXPECT_TRUE(rekey->get("ok").asBool(false));
    const std::string renewed = rekey->get("key").asString("");
    EXPECT_EQ(renewed.size(), 20u);
    EXPECT_NE(renewed, key);
    // The renewed key must have replaced the old one on disk by the time the reply arrives, or a
    // restart would bring the old one back.
    EXPECT_EQ(storedPhoneKey(file), renewed);

    // A later engine reads the stored one back.
    engine.send(Json::object().set("cmd", "quit"));
    // The first engine must be gone before the next starts, so that the two never work on the same
    // folder at once.
    EXPECT_EQ(engine.waitExit(20000), 0);
    EngineProcess next;
    // The same options give the same data root, which is the only link between the two engines.
    ASSERT_FALSE(next.startReady(o).isNull());
    auto again = next.request(Json::object().set("cmd", "phone.info"));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->get("key").asString(""), renewed);
    // No creation message may appear, since this engine has to find the key and not make one.
    EXPECT_EQ(next.logText().find("new pairing passphrase"), std::string::npos);
    EXPECT_EQ(next.logText().find(renewed), std::string::npos);
}

}  // namespace
