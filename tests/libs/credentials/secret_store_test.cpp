/*
 * Runs the secret store over both of its backends, then the code that turns stored stream keys
 * into push addresses. One shared routine puts the same reads, writes and removals to a private
 * file and to a keyring on its own session bus, each time through two stores that differ only in
 * their prefix. Tests that store anything work in a fresh temporary folder, and those that steer
 * the choice of backend change the environment for their own scope only. The destination tests
 * first write keys to a file store and then compare the resulting JSON, including the order of its
 * members.
 */
#include "libs/credentials/secret_store.h"
#include "libs/credentials/destinations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "libs/common/process.h"

namespace {

namespace fs = std::filesystem;

// Tests declare it first, so it is destroyed last, after the stores and daemons that use the
// folder. The template is a local array because mkdtemp writes the final name into it.
struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/mivora-cred-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string path;
};

// Sets an environment variable for one scope.
struct ScopedEnv {
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied at once, since the pointer from getenv may not stay valid after the setenv or
        // unsetenv below.
        if (const char* old = std::getenv(name)) old_ = old;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    // An empty optional means the variable was not set before, which is different from set to an
    // empty string, so it is unset again.
    ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }
    // Only the pointer is kept: the name must outlive this object, as a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

// Permission bits only, without the file type. The struct starts zeroed, so a path that cannot be
// read gives 0 and fails the comparisons.
unsigned fileMode(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// Reads and writes that every backend must get right.
void checkStoreBehaviour(SecretStore& store, SecretStore& otherPrefix) {
    // Both stores must start without these entries, and the removals at the end leave them that
    // way again.
    EXPECT_FALSE(store.read("stream-key").has_value());
    ASSERT_TRUE(store.write("stream-key", "live_abc123"));
    EXPECT_EQ(store.read("stream-key").value_or("?"), "live_abc123");
    ASSERT_TRUE(store.write("stream-key", "replaced"));
    EXPECT_EQ(store.read("stream-key").value_or("?"), "replaced");
    // Any bytes survive: UTF-8, quotes, an empty value.
    const std::string odd = "\xD9\x85\xD9\x81\xD8\xAA\xD8\xA7\xD8\xAD \"q\" \\ end";
    ASSERT_TRUE(store.write("device:acct", odd));
    EXPECT_EQ(store.read("device:acct").value_or("?"), odd);
    ASSERT_TRUE(store.write("empty", ""));
    // The "?" stands for a missing entry, so a stored empty value can be told from no value at
    // all.
    EXPECT_EQ(store.read("empty").value_or("?"), "");
    // The other prefix (a test data root) never sees these.
    EXPECT_FALSE(otherPrefix.read("stream-key").has_value());
    ASSERT_TRUE(otherPrefix.write("stream-key", "test-only"));
    EXPECT_EQ(store.read("stream-key").value_or("?"), "replaced");
    store.remove("stream-key");
    // Removing a name that has no entry must do no harm.
    store.remove("never-written");
    EXPECT_FALSE(store.read("stream-key").has_value());
    EXPECT_EQ(otherPrefix.read("stream-key").value_or("?"), "test-only");
    otherPrefix.remove("stream-key");
    store.remove("device:acct");
    store.remove("empty");
}

}  // namespace

TEST(SecretStoreTest, PrivateFileKeepsSecretsForTheUserAlone) {
    TempDir dir;
    // The folder "local" does not exist yet: the store has to create it, and its mode is checked
    // below.
    const std::string file = dir.path + "/local/credentials.json";
    auto store = SecretStore::openFile("MivoraStudio:", file);
    auto test = SecretStore::openFile("MivoraStudioTest:", file);
    checkStoreBehaviour(*store, *test);
    // The shared checks removed their entries, so this write puts one in the file before the modes
    // are read.
    ASSERT_TRUE(store->write("stream-key-kick", "k"));
    EXPECT_EQ(fileMode(file), 0600u);
    EXPECT_EQ(fileMode(dir.path + "/local"), 0700u);
    // A file widened by hand is written back private.
    chmod(file.c_str(), 0644);
    ASSERT_TRUE(store->write("stream-key-kick", "k2"));
    EXPECT_EQ(fileMode(file), 0600u);
    // A damaged file reads as empty and is replaced by the next write.
    std::ofstream(file, std::ios::trunc) << "{not json";
    EXPECT_FALSE(store->read("stream-key-kick").has_value());
    ASSERT_TRUE(store->write("stream-key-kick", "k3"));
    EXPECT_EQ(store->read("stream-key-kick").value_or("?"), "k3");
}

// Two stores on one file (as the shell and the engine keep theirs) change it
// at the same time: every change survives, none is written over from an
// older copy.
TEST(SecretStoreTest, StoresSharingAFileKeepEachOthersChanges) {
    TempDir dir;
    const std::string file = dir.path + "/local/credentials.json";
    auto shell = SecretStore::openFile("MivoraStudio:", file);
    auto engine = SecretStore::openFile("MivoraStudioTest:", file);
    constexpr int kEach = 60;
    auto writeAll = [](SecretStore& store, const char* prefix) {
        // The result is not checked here: a write that failed or was lost shows as a missing entry
        // once both threads have been joined. In the end 120 entries must be there, 60 under each
        // prefix.
        for (int i = 0; i < kEach; ++i) store.write(prefix + std::to_string(i), "v");
    };
    std::thread a([&] { writeAll(*shell, "a"); });
    std::thread b([&] { writeAll(*engine, "b"); });
    a.join();
    b.join();
    for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(shell->read("a" + std::to_string(i)).has_value()) << i;
        EXPECT_TRUE(engine->read("b" + std::to_string(i)).has_value()) << i;
    }
}

TEST(SecretStoreTest, WithoutASessionBusTheFileIsUsed) {
    TempDir dir;
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    // Unsetting the address is not enough: D-Bus clients may then look for a socket named "bus" in
    // the runtime folder, so that points to the empty temporary one.
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path.c_str());
    auto store = SecretStore::open("MivoraStudioTest:", dir.path + "/credentials.json");
    EXPECT_STREQ(store->backendName(), "file");
    ASSERT_TRUE(store->write("stream-key", "v"));
    EXPECT_TRUE(fs::exists(dir.path + "/credentials.json"));
}

// A private session bus with an unlocked keyring of its own, so the test
// never touches the user's.
class PrivateKeyring {
public:
    // Starts the bus, reads its address, starts the keyring on it and waits for the secrets
    // service. Each early return leaves ready_ false, so a test must check ready() before it uses
    // the address.
    explicit PrivateKeyring(const std::string& home) {
        fs::create_directories(home + "/run");
        chmod((home + "/run").c_str(), 0700);
        SpawnOptions busOptions;
        // The daemon prints its address to descriptor 1, which this pipe catches.
        busOptions.out = Stdio::Pipe;
        bus_ = ChildProcess::spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
                                   busOptions);
        if (!bus_) return;
        address_ = readLine(bus_->stdoutFd());
        if (address_.empty()) return;
        SpawnOptions keyringOptions;
        keyringOptions.in = Stdio::Pipe;
        // Home and data folders lie under the temporary folder, so the keyring's files land there;
        // the test later searches "data" for a secret in the clear.
        keyringOptions.env = {"DBUS_SESSION_BUS_ADDRESS=" + address_, "HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
                              "XDG_RUNTIME_DIR=" + home + "/run"};
        keyring_ = ChildProcess::spawn(
            {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, keyringOptions);
        if (!keyring_) return;
        // The daemon takes the unlock password from its standard input up to the end of input, so
        // the pipe must be closed after these 13 bytes.
        writeAll(keyring_->stdinFd(), "test-password", 13);
        keyring_->closeStdin();
        // Ready once the secrets service owns its name on the bus.
        for (int i = 0; i < 200 && !ready_; ++i) {
            RunResult r = runProcess({"dbus-send", "--bus=" + address_, "--print-reply",
                                      "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                                     5000, true);
            // A dbus-send that fails prints no such text and simply counts as not ready yet.
            ready_ = r.output.find("boolean true") != std::string::npos;
            // 200 rounds with 50 ms between them allow about 10 s, plus the time the dbus-send
            // runs take.
            if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }

private:
    // Reads byte by byte so that nothing after the newline is consumed. Each byte may take up to
    // 10 s; a time-out, an error or the end of input returns what has come so far, possibly
    // nothing.
    static std::string readLine(int fd) {
        std::string line;
        char c;
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 10000) > 0 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    // Declared before keyring_, so it is destroyed after it: the bus outlasts the daemon connected
    // to it.
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> keyring_;
    std::string address_;
    bool ready_ = false;
};

TEST(SecretStoreTest, SecretServiceOfAPrivateKeyringKeepsTheSecrets) {
    TempDir dir;
    PrivateKeyring keyring(dir.path);
    ASSERT_TRUE(keyring.ready()) << "no private keyring on bus " << keyring.address();
    // Must be set before the stores are opened, because the backend is chosen in open. Declared
    // after the keyring, it also restores the old address before the private bus goes away.
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str());
    const std::string fallback = dir.path + "/credentials.json";
    auto store = SecretStore::open("MivoraStudio:", fallback);
    ASSERT_STREQ(store->backendName(), "secret-service");
    auto test = SecretStore::open("MivoraStudioTest:", fallback);
    checkStoreBehaviour(*store, *test);
    EXPECT_FALSE(fs::exists(fallback)) << "a secret went to the file while a keyring answered";
    // Nothing of the secret is left in the clear in the keyring's folder.
    ASSERT_TRUE(store->write("stream-key", "needle-in-the-keyring"));
    // The iterator throws if the folder does not exist, so the search cannot pass just because the
    // keyring kept its files elsewhere.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path + "/data")) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(bytes.find("needle-in-the-keyring"), std::string::npos) << entry.path();
    }
    store->remove("stream-key");
}

TEST(DestinationTest, ServersAndPlatformsResolveToPushAddresses) {
    TempDir dir;
    auto store = SecretStore::openFile("MivoraStudioTest:", dir.path + "/c.json");
    // The platforms "custom" and "" use this plain entry; the others use "stream-key-" followed by
    // the platform name.
    ASSERT_TRUE(store->write("stream-key", "custom-key"));
    ASSERT_TRUE(store->write("stream-key-youtube", "yt-key"));
    ASSERT_TRUE(store->write("stream-key-kick", ""));
    // Servers under this domain get "/app" before the key when their address lacks it, and it is
    // not doubled when present: both fra rows end in "/app/custom-key".
    const DestinationRules rules{"ingest.example-live.net"};
    const struct {
        const char* server;
        const char* platform;
        const char* url;  // nullptr: resolves to null
    } cases[] = {
        {"rtmp://a.example/live", "youtube", "rtmp://a.example/live/yt-key"},
        {"rtmp://a.example/live", "", "rtmp://a.example/live/custom-key"},
        {"rtmps://a.example/live//", "custom", "rtmps://a.example/live/custom-key"},
        {"rtmp://a.example/live", "kick", nullptr},         // an empty key
        {"rtmp://a.example/live", "twitch", nullptr},       // no such credential
        {"srt://a.example:9000", "custom", nullptr},        // another scheme
        {"RTMP://a.example/live", "custom", nullptr},       // the scheme is case-sensitive
        {"rtmp://fra.ingest.example-live.net", "custom", "rtmp://fra.ingest.example-live.net/app/custom-key"},
        {"rtmp://fra.ingest.example-live.net/app/", "custom", "rtmp://fra.ingest.example-live.net/app/custom-key"},
    };
    for (const auto& c : cases) {
        Json destination = Json::object();
        destination.set("server", c.server);
        destination.set("platform", c.platform);
        const Json resolved = resolveDestination(destination, *store, rules);
        if (!c.url) {
            EXPECT_TRUE(resolved.isNull()) << c.server << " " << c.platform;
            continue;
        }
        EXPECT_EQ(resolved.get("url").asString(), c.url) << c.server << " " << c.platform;
        // These seven characters show that "url" is the first member of the object.
        EXPECT_EQ(resolved.dump().substr(0, 7), "{\"url\":");
    }
}

TEST(DestinationTest, StreamKeysThatWouldChangeThePushAddressAreRefused) {
    // An empty key passes this check, although resolving a destination with one gives null, as the
    // kick row above shows.
    for (const char* key : {"live_abc-123.XYZ~", "", "sk_us-east_AbCdEf0123"}) EXPECT_TRUE(isAcceptableStreamKey(key)) << key;
    for (const char* key : {"a/b", "key?x=1", "key#frag", "two words", "tab\tkey", "nl\nkey", "del\x7f", "cr\r"})
        EXPECT_FALSE(isAcceptableStreamKey(key)) << key;
    // The length is given because a plain C string would end at the zero byte and test only "nul".
    EXPECT_FALSE(isAcceptableStreamKey(std::string("nul\0key", 7)));
}

TEST(DestinationTest, IntegrationStreamListsExtrasOnlyWhenTheyResolve) {
    TempDir dir;
    auto store = SecretStore::openFile("MivoraStudioTest:", dir.path + "/c.json");
    // Only youtube has a key, so of the two extras below the kick one must be left out.
    ASSERT_TRUE(store->write("stream-key-youtube", "yt"));
    const DestinationRules rules;
    Json options = Json::parse(R"({"encoder":"x264","kbps":4500})");
    // Without extras there is a single address at the top level and no "urls" list.
    EXPECT_EQ(integrationStreamCommand("rtmp://push/app/abc", "abc", options, *store, rules).dump(),
              R"({"cmd":"stream.start","url":"rtmp://push/app/abc","secret":"abc","encoder":"x264","kbps":4500})");
    options = Json::parse(
        R"({"extra":[{"server":"rtmp://y/live","platform":"youtube"},{"server":"rtmp://k/live","platform":"kick"}]})");
    // With an extra that resolves, "urls" lists the main address first and then the extra, while
    // the top-level "url" and "secret" still repeat the main one. Options that were not given,
    // here the encoder and kbps, come out as null.
    EXPECT_EQ(integrationStreamCommand("rtmp://push/app/abc", "abc", options, *store, rules).dump(),
              R"({"cmd":"stream.start","urls":[{"url":"rtmp://push/app/abc","secret":"abc"},)"
              R"({"url":"rtmp://y/live/yt","secret":"yt"}],"url":"rtmp://push/app/abc","secret":"abc",)"
              R"("encoder":null,"kbps":null})");
}
