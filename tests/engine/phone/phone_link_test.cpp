// The phone camera's pass phrase: its symbols, and when a stored one is kept
// or replaced, on the private-file credential store in a temporary folder.
#include "phone/phone_link.h"

#include "libs/common/json.h"
#include "libs/credentials/secret_store.h"
#include "support/engine_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// Sets an environment variable (nullptr: removes it) for one scope.
struct ScopedEnv {
    // The old value is copied into a string because the pointer from getenv may stop being valid
    // once the variable is changed.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    // An empty optional means the variable was unset, so it is removed again, while an old value
    // of "" is put back as "". Several of these in one scope unwind in reverse order.
    ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }
    // Only the pointer is kept, so the name must outlive this object; the string literals used
    // here do.
    const char* name_;
    std::optional<std::string> old_;
};

Json readJsonFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
}

// Checks length and symbols. The list of forbidden lookalikes is written out here, so it would
// still catch one that was added to the alphabet constant. Lowercase is limited to 'a', the
// alphabet's last symbol.
void expectWellFormed(const std::string& passphrase) {
    ASSERT_EQ(passphrase.size(), kPassphraseLength) << passphrase;
    for (char c : passphrase) {
        EXPECT_NE(std::string_view(kPassphraseAlphabet).find(c), std::string_view::npos) << passphrase;
        EXPECT_EQ(std::string_view("ILO01").find(c), std::string_view::npos) << passphrase;
        if (c >= 'a' && c <= 'z') {
            EXPECT_EQ(c, 'a') << passphrase;
        }
    }
}

PhoneLink::StoreOpener fileStore(const std::string& file) {
    // The path is captured by value, so the opener can be called after the argument is gone, and
    // each call opens the file anew.
    return [file] { return SecretStore::openFile("MivoraStudioTest:", file); };
}

// Goes round PhoneLink with a store of its own, so it shows what is in the file and not what a
// link may remember. No value means no entry, which differs from an empty one.
std::optional<std::string> storedKey(const std::string& file) {
    return SecretStore::openFile("MivoraStudioTest:", file)->read("phone-key");
}

TEST(PhonePassphrase, AlphabetIsThirtyTwoUnambiguousSymbolsInOrder) {
    const std::string_view alphabet = kPassphraseAlphabet;
    EXPECT_EQ(alphabet, "ABCDEFGHJKMNPQRSTUVWXYZ23456789a");
    // A set drops duplicates, so a size of 32 proves the symbols distinct: 23 capitals, 8 digits
    // and 'a'.
    EXPECT_EQ(std::set<char>(alphabet.begin(), alphabet.end()).size(), 32u);
}

TEST(PhonePassphrase, EachByteGivesTheSymbolOfItsLowFiveBits) {
    struct Case {
        uint8_t byte;
        // The symbol's index is the byte modulo 32. 0xE9 is 233, which leaves 9 and gives 'K'; 32
        // wraps round to 'A'. As 256 is a multiple of 32, each symbol belongs to exactly eight
        // byte values and none is favoured.
        char symbol;
    } cases[] = {{0, 'A'}, {8, 'J'}, {22, 'Z'}, {23, '2'}, {30, '9'}, {31, 'a'}, {32, 'A'}, {0xE9, 'K'}, {255, 'a'}};
    for (const Case& c : cases) {
        uint8_t bytes[kPassphraseLength] = {};
        // Only position 7 is set and the rest stay zero, so the symbol must appear there while
        // position 0 remains 'A'.
        bytes[7] = c.byte;
        const std::string p = passphraseFromBytes(bytes);
        EXPECT_EQ(p[7], c.symbol) << int(c.byte);
        EXPECT_EQ(p[0], 'A');
    }
    uint8_t ordered[kPassphraseLength];
    for (size_t i = 0; i < kPassphraseLength; ++i) ordered[i] = static_cast<uint8_t>(i);
    // Bytes 0 to 19 give the first twenty symbols in order, which shows that byte i decides symbol
    // i.
    EXPECT_EQ(passphraseFromBytes(ordered), "ABCDEFGHJKMNPQRSTUVW");
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end.
    for (int byte = 0; byte < 256; ++byte) {
        uint8_t all[kPassphraseLength];
        std::fill(std::begin(all), std::end(all), static_cast<uint8_t>(byte));
        expectWellFormed(passphraseFromBytes(all));
    }
}

TEST(PhonePassphrase, StoredValueIsKeptFromTenBytesAndReplacedBelow) {
    // Length alone decides whether a stored value is kept: nine bytes are replaced and ten are
    // kept, even with symbols outside the alphabet. A renewal replaces the value whatever its
    // length.
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        bool renew;
        bool kept;
    } cases[] = {
        {"nothing stored", std::nullopt, false, false},
        {"empty", std::string(), false, false},
        {"nine bytes", std::string("ABCDEFGHJ"), false, false},
        // Whatever its symbols: the store's value is the user's pass phrase.
        {"ten bytes, any symbols", std::string("0l1I-x y.z"), false, true},
        {"longer than made", std::string(40, 'Q'), false, true},
        {"valid, renewed", std::string("ABCDEFGHJKMNPQRSTUVW"), true, false},
        {"nine bytes, renewed", std::string("ABCDEFGHJ"), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string file = dir.file("credentials.json");
        // With no value the file is not even created, whereas an empty string is written as an
        // entry, so both starting states are covered.
        if (c.stored) {
            ASSERT_TRUE(SecretStore::openFile("MivoraStudioTest:", file)->write("phone-key", *c.stored));
        }
        PhoneLink link(fileStore(file));
        const std::string got = link.phonePassphrase(c.renew);
        if (c.kept) {
            EXPECT_EQ(got, *c.stored);
        } else {
            expectWellFormed(got);
            if (c.stored) {
                EXPECT_NE(got, *c.stored);
            }
        }
        // The returned value must equal the stored one in every case, kept or newly made.
        EXPECT_EQ(storedKey(file), got);
        // What was stored is what the next reader gets, in this engine and
        // in the next one.
        EXPECT_EQ(link.phonePassphrase(false), got);
        EXPECT_EQ(PhoneLink(fileStore(file)).phonePassphrase(false), got);
    }
}

TEST(PhonePassphrase, RenewalAlwaysMakesANewOne) {
    TempDir dir;
    PhoneLink link(fileStore(dir.file("credentials.json")));
    std::set<std::string> seen{link.phonePassphrase(false)};
    for (int i = 0; i < 5; ++i) {
        const std::string renewed = link.phonePassphrase(true);
        expectWellFormed(renewed);
        // The insertion reports false for a value already seen, so each renewal is compared with
        // all earlier ones and not just the last. A chance repeat is one in 2 to the power 100 per
        // pair.
        EXPECT_TRUE(seen.insert(renewed).second) << renewed;
        EXPECT_EQ(link.phonePassphrase(false), renewed);
    }
}

TEST(PhonePassphrase, NoRandomBytesOrNoStoreGivesEmptyAndWritesNothing) {
    TempDir dir;
    const std::string file = dir.file("credentials.json");
    // Nine bytes are too short to keep, so even a plain read needs random bytes, and the failing
    // source below is reached by both calls.
    ASSERT_TRUE(SecretStore::openFile("MivoraStudioTest:", file)->write("phone-key", "ABCDEFGHJ"));
    PhoneLink noRandom(fileStore(file), [](uint8_t*, size_t) { return false; });
    EXPECT_EQ(noRandom.phonePassphrase(false), "");
    EXPECT_EQ(noRandom.phonePassphrase(true), "");
    // The old entry survives both failures, so nothing is erased before a replacement exists.
    EXPECT_EQ(storedKey(file), "ABCDEFGHJ");
    const Json info = noRandom.phoneInfo();
    EXPECT_FALSE(info.get("ok").asBool(true));
    // The fallback "x" differs from the expected "", so a missing member fails here instead of
    // passing as empty. The true fallback for "ok" works the same way.
    EXPECT_EQ(info.get("key").asString("x"), "");
    EXPECT_TRUE(info.get("addresses").isArray());

    // The file's folder cannot be made (a regular file stands in its way).
    std::ofstream(dir.file("blocker")) << "x";
    // A key that cannot be saved is not handed out, as the next reader would get a different one.
    PhoneLink unwritable(fileStore(dir.file("blocker/credentials.json")));
    EXPECT_EQ(unwritable.phonePassphrase(false), "");
    EXPECT_FALSE(unwritable.phoneInfo().get("ok").asBool(true));

    PhoneLink noStore([] { return std::unique_ptr<SecretStore>(); });
    EXPECT_EQ(noStore.phonePassphrase(false), "");
}

TEST(PhonePassphrase, ConcurrentFirstReadersAllGetTheOneStoredValue) {
    TempDir dir;
    const std::string file = dir.file("credentials.json");
    // All threads share this one link, so the test covers calls within one engine, not between
    // processes.
    PhoneLink link(fileStore(file));
    std::vector<std::string> got(8);
    std::vector<std::thread> threads;
    // Each thread writes its own element of a vector already at full size, so the results need no
    // lock. The index is captured by value because the loop goes on changing it.
    for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = link.phonePassphrase(false); });
    for (auto& t : threads) t.join();
    for (const std::string& p : got) EXPECT_EQ(p, got[0]);
    // If two threads had each made a key, one of them would hold a value that is no longer in the
    // file.
    EXPECT_EQ(storedKey(file), got[0]);
}

// The engine's own store: the shell's file in the local data folder (no
// keyring reachable here), under the test prefix whenever
// MIVORA_STUDIO_DATA exists, even empty.
TEST(PhonePassphrase, EngineStoreUsesTheTestPrefixUnderATestDataRoot) {
    TempDir dir;
    const std::string root = dir.path() + "/root";
    const std::string xdgData = dir.path() + "/xdg";
    ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv data("XDG_DATA_HOME", xdgData.c_str());
    // Unset and empty lead to the same file but different prefixes, while a real path moves the
    // file under that root.
    struct Case {
        const char* value;
        std::string file;
        const char* target;
        const char* other;
    } cases[] = {
        {nullptr, xdgData + "/MivoraStudio/credentials.json", "MivoraStudio:phone-key", "MivoraStudioTest:phone-key"},
        {"", xdgData + "/MivoraStudio/credentials.json", "MivoraStudioTest:phone-key", "MivoraStudio:phone-key"},
        {root.c_str(), root + "/local/credentials.json", "MivoraStudioTest:phone-key", "MivoraStudio:phone-key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? std::string("MIVORA_STUDIO_DATA=") + c.value : "unset");
        // The first two cases write the same file, so an entry left from one would spoil the
        // single-member check of the next.
        std::filesystem::remove_all(xdgData);
        std::filesystem::remove_all(root);
        // Set before the link is built and used, so the store is opened under this case's value,
        // and restored at the end of each round.
        ScopedEnv studio("MIVORA_STUDIO_DATA", c.value);
        PhoneLink link(openPhoneKeyStore);
        const std::string key = link.phonePassphrase(false);
        expectWellFormed(key);
        const Json all = readJsonFile(c.file);
        EXPECT_EQ(all.get(c.target).asString(""), key);
        EXPECT_TRUE(all.get(c.other).isNull());
        EXPECT_EQ(all.members().size(), 1u);
    }
}

}  // namespace
