// The shell's core without a browser: the dispatcher's answers, the engine
// envelope, the lines held before "init", hotkeys and the close handshake.
// The engine is a stand-in script that records what it is sent.
#include "shell/file_io.h"
#include "shell/hotkeys.h"
#include "shell/keyring_credentials.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
#include "shell/ui_host.h"
#include "support/engine_process.h"

#include "libs/common/json.h"
#include "libs/common/text.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Keeps what the shell posts, parsed, in the order it came, so a test can point at a message by
// its index. hide() and close() only set flags, which lets the close tests read the outcome after
// the window would be gone.
class FakeUi : public UiHost {
public:
    bool hasView() const override { return view; }
    void postMessage(const std::string& json) override { messages.push_back(Json::parse(json)); }
    // A fixed id that the tests look for again: in decimal it is 44040197, the "parent" added to
    // preview.attach, and it is also the owner handed to the pickers.
    unsigned long windowId() override { return 0x2a00005; }
    void raise() override {}
    void hide() override { hidden = true; }
    void openDevTools() override {}
    void close() override { closed = true; }

    bool view = true;
    bool hidden = false;
    bool closed = false;
    std::vector<Json> messages;
};

// Holds the registered keys by id. unregisterAll() empties the map, so after a hotkeys.set it
// shows that list alone if the shell clears the old keys first.
class FakeHotkeys : public HotkeyGrabber {
public:
    void unregisterAll() override { registered.clear(); }
    bool registerKey(int id, int mod, int vk) override {
        // Plays a key that is already taken elsewhere. The default of -1 matches no key code the
        // tests send, so nothing is refused until a test sets it.
        if (vk == refusedVk) return false;
        registered[id] = {mod, vk};
        return true;
    }
    int refusedVk = -1;
    std::map<int, std::pair<int, int>> registered;
};

// A store in memory that also logs the names it is asked for. The log lets a test prove that a
// name was not even looked up, which the answer alone could not show.
class FakeCredentials : public CredentialStore {
public:
    bool read(const std::string& name, std::string& out) override {
        // Logged before the lookup, so a name with no stored value is recorded too.
        reads.push_back(name);
        auto it = values.find(name);
        // On a miss "out" keeps what the caller had in it; only the return value tells the two
        // cases apart.
        if (it == values.end()) return false;
        out = it->second;
        return true;
    }
    bool write(const std::string& name, const std::string& value) override {
        values[name] = value;
        return true;
    }
    void remove(const std::string& name) override { values.erase(name); }
    std::map<std::string, std::string> values;
    std::vector<std::string> reads;
};

// Runs a real Shell on a loop that the test itself pumps, with fakes around it and a script as the
// engine. A test sends requests through fromUi(), reads answers from ui.messages or reply(), and
// calls engineLines() last, because that stops the engine.
class ShellCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        folders.appDir = dir.path();
        folders.dataDir = dir.file("data");
        folders.localDir = dir.file("local");
        folders.cacheDir = dir.file("local/cache");
        folders.logsDir = dir.file("local/logs");
        folders.videosDir = dir.file("videos");
        ASSERT_TRUE(createShellFolders(folders, nullptr));
        // Stands in for the engine: keeps every line it is sent.
        engineInput = dir.file("engine-input");
        // The script ends in "exec cat", so cat takes over the script's process and its input: it
        // copies what it is sent and ends when that input closes. The path stands in single
        // quotes, so it must not contain one itself.
        const std::string script = dir.file("fake-engine");
        // (its output stays open on fd 3 until it ends, as an engine's would)
        std::ofstream(script) << "#!/bin/sh\nexec 3>&1\nexec cat > '" << engineInput << "'\n";
        ::chmod(script.c_str(), 0755);
        services.credentials = &creds;
        // Comes after the folders are made and the default store is set, and before setServices():
        // a derived fixture can use the folder paths and replace a service, and the shell then
        // gets the final set.
        prepare();
        ShellSettings settings;
        settings.folders = folders;
        shell = std::make_unique<Shell>(loop, settings);
        shell->setServices(services);
        shell->setEngineProgram(script);
        shell->setUiHost(&ui);
        shell->setHotkeys(&hotkeys);
        // The callback only sets a flag, so the close tests can tell whether the shell has
        // finished closing or is still waiting for the UI.
        shell->setOnDestroyed([this] { destroyed = true; });
        // The engine runs from here on in the tests of this fixture, before "init" has come from
        // the UI.
        shell->startEngine();
    }
    // The shell must go here and not with the members: a derived fixture's members, such as its
    // dialogs or keyring, are destroyed before those of this class, and the shell would outlive
    // services it still points to.
    void TearDown() override { shell.reset(); }
    // A test's own services, before the shell is made.
    virtual void prepare() {}

    // Runs every task posted so far, and those they post in turn: the loop
    // runs a task's own posts in its next round, and a message may take a
    // few hops (engine end, shell, page).
    void settle() {
        for (int round = 0; round < 4; ++round) {
            // The marker is posted behind the tasks already waiting, so once it has run they have
            // run too. What they posted in turn is picked up by the next round, four rounds in
            // all.
            loop.post([this] { settled = true; });
            loop.runUntil([this] { return settled; }, 5s);
            // Reset for the next round, which would otherwise be over before its own marker had
            // run.
            settled = false;
        }
    }
    // Returns after the loop has been pumped, so an answer made on the loop can be read on the
    // next line. Answers from another thread, like a picker's, need loop.runUntil() instead.
    void fromUi(const Json& message) {
        shell->handleUiMessage(message);
        settle();
    }
    // The shell's answer to the request with this rid.
    Json reply(const Json& rid) {
        // The rids are compared as JSON text, so the number 1 and the string "1" are different
        // requests.
        for (const Json& m : ui.messages)
            if (m.get("ev").asString() == "host.reply" && m.get("rid").dump() == rid.dump()) return m;
        // A null Json means no answer so far; the tests tell the cases apart with isNull() and
        // isObject().
        return Json();
    }
    // Every line the engine was sent (the engine is stopped first).
    std::vector<Json> engineLines() {
        // Stopping first lets the script take in its whole input and end, so the file is complete
        // when read. The stop itself adds a last line, {"cmd":"quit"}, which the tests have to
        // count or allow for. Starting the script again would empty the file, as it opens it with
        // ">".
        shell->stopEngine(5000);
        std::vector<Json> out;
        std::ifstream in(engineInput);
        std::string line;
        while (std::getline(in, line)) out.push_back(Json::parse(line));
        return out;
    }

    // Declared first and so destroyed last: the folder is still there while the other members are
    // taken down.
    TempDir dir;
    ShellFolders folders;
    TaskLoop loop{"test-ui"};
    FakeUi ui;
    FakeHotkeys hotkeys;
    FakeCredentials creds;
    ShellServices services;
    // Held by pointer so that it can be made in SetUp(), after prepare(), and ended by a test or
    // by TearDown() at a chosen moment.
    std::unique_ptr<Shell> shell;
    std::string engineInput;
    bool settled = false;
    bool destroyed = false;
};

TEST_F(ShellCoreTest, EngineEnvelopeIsForwardedWithTheWindowAddedToPreviewAttach) {
    fromUi(Json::parse(R"({"to":"engine","cmd":"scene.set","id":7,"sources":[{"id":"a"}]})"));
    fromUi(Json::parse(R"({"to":"engine","cmd":"preview.attach","id":8,"x":1})"));
    auto lines = engineLines();
    ASSERT_EQ(lines.size(), 3u);  // and "quit" at the stop
    EXPECT_EQ(lines[0].dump(), R"({"to":"engine","cmd":"scene.set","id":7,"sources":[{"id":"a"}]})");
    // 44040197 is 0x2a00005, the id from FakeUi::windowId(). It is appended after the UI's own
    // keys, and the scene.set line above it goes through unchanged.
    EXPECT_EQ(lines[1].dump(), R"({"to":"engine","cmd":"preview.attach","id":8,"x":1,"parent":44040197})");
    EXPECT_EQ(lines[2].dump(), R"({"cmd":"quit"})");
    // The dispatcher itself answers none of them.
    EXPECT_TRUE(ui.messages.empty());
}

// Covers both halves of "init": the answer built from files, keys and folders, and then the
// delivery of the engine lines held until the page could hear them.
TEST_F(ShellCoreTest, InitAnswersWithFilesKeysAndPathsThenTheHeldLinesInOrder) {
    ASSERT_TRUE(writeFileAtomic(folders.dataDir + "/scenes.json", R"({"list":[1,2]})"));
    // Text that is not valid JSON: the answer must carry "settings" as null and still succeed, so
    // a damaged file does not block the start.
    ASSERT_TRUE(writeFileAtomic(folders.dataDir + "/settings.json", "{broken"));
    creds.values["stream-key-youtube"] = "yt";
    // Stored but empty, which counts as no key: both "hasStreamKey" and "custom" are expected to
    // be false, while youtube with "yt" is true.
    creds.values["stream-key"] = "";
    // The "version" in the answer to init is expected to be the one this line carries.
    shell->onEngineLine(R"({"ev":"ready","version":"0.3.2"})");
    shell->onEngineLine(R"({"ev":"levels","ch":{"a":1}})");
    shell->onEngineLine(R"({"ev":"stats","fps":30})");
    shell->onEngineLine(R"({"ev":"levels","ch":{"a":2}})");
    shell->onEngineLine(R"({"ev":"reply","id":1})");
    settle();
    EXPECT_TRUE(ui.messages.empty()) << "engine lines before init are held: " << (ui.messages.empty() ? "" : ui.messages[0].dump());

    fromUi(Json::parse(R"({"op":"init","rid":"r1"})"));
    // The answer plus four held lines: five were sent, but the second "levels" took the place of
    // the first.
    ASSERT_EQ(ui.messages.size(), 5u);
    const Json& r = ui.messages[0];
    EXPECT_EQ(r.dump(),
              Json::object()
                  .set("ok", true)
                  .set("version", "0.3.2")
                  .set("scenes", Json::parse(R"({"list":[1,2]})"))
                  .set("settings", Json())
                  .set("hasStreamKey", false)
                  .set("streamKeys", Json::parse(R"({"custom":false,"youtube":true,"kick":false})"))
                  .set("paths", Json::object()
                                    .set("data", folders.dataDir)
                                    .set("cache", folders.cacheDir)
                                    .set("logs", folders.logsDir)
                                    .set("videos", folders.videosDir))
                  .set("ev", "host.reply")
                  .set("rid", "r1")
                  .dump());
    // Only the newest "levels" is held; the rest in arrival order.
    EXPECT_EQ(ui.messages[1].get("ev").asString(), "ready");
    // "stats" comes before "levels" although a "levels" line arrived first: the newer one does not
    // inherit the place of the one it replaces.
    EXPECT_EQ(ui.messages[2].get("ev").asString(), "stats");
    EXPECT_EQ(ui.messages[3].dump(), R"({"ev":"levels","ch":{"a":2}})");
    EXPECT_EQ(ui.messages[4].get("ev").asString(), "reply");

    // After init lines flow at once; a second init finds nothing held.
    shell->onEngineLine(R"({"ev":"stats","fps":29})");
    // The stats line sent just before is not held any more, so it must reach the UI ahead of this
    // answer: index 5, then 6.
    fromUi(Json::parse(R"({"op":"init","rid":"r2"})"));
    ASSERT_EQ(ui.messages.size(), 7u);
    EXPECT_EQ(ui.messages[5].get("fps").asInt(0), 29);
    EXPECT_EQ(ui.messages[6].get("rid").asString(), "r2");
}

// Uses the holding queue by itself, with a limit of 1000 bytes. Lines of this kind do not replace
// each other, so only the limit can make the queue drop some.
TEST_F(ShellCoreTest, HeldLinesAreBoundedOldestFirst) {
    PendingEngineLines held(1000);
    // A line is 31 bytes with a one-digit id and 32 with two, 3190 bytes for all hundred. At most
    // 31 of the longer ones fit in 1000 bytes (31 x 32 = 992), so older lines have to go.
    for (int i = 0; i < 100; ++i) held.add(R"({"ev":"source.status","id":")" + std::to_string(i) + "\"}");
    auto lines = held.take();
    ASSERT_FALSE(lines.empty());
    size_t bytes = 0;
    for (auto& l : lines) bytes += l.size();
    EXPECT_LE(bytes, 1000u);
    EXPECT_NE(lines.back().find("\"99\""), std::string::npos) << "the newest lines stay";
    // The queue counts what it drops, so the loss can be told from a quiet engine.
    EXPECT_GT(held.dropped(), 0u);
}

// Sends the requests one by one and compares whole answers, so an extra or misplaced key fails as
// well. The cases share one shell and one store: what an earlier one writes is still there for the
// later ones and for the checks below the loop.
TEST_F(ShellCoreTest, RequestsAnswerAsTheDispatcherTableSays) {
    creds.values["stream-key"] = "SECRET";
    creds.values["device:acc"] = "tok";
    struct Case {
        const char* request;
        const char* answer;  // without "ev" and "rid"
    } cases[] = {
        {R"({"op":"save","file":"scenes","data":{"a":1}})", R"({"ok":true})"},
        {R"({"op":"save","file":"other","data":1})", R"({"ok":false})"},
        {R"({"op":"cred.get","name":"stream-key"})", R"({"ok":false,"value":""})"},
        {R"({"op":"cred.get","name":"device:acc"})", R"({"ok":true,"value":"tok"})"},
        {R"({"op":"cred.get","name":"device:none"})", R"({"ok":false,"value":""})"},
        {R"({"op":"cred.set","name":"tiktok-session","value":"x"})", R"({"ok":false})"},
        {R"({"op":"cred.set","name":"stream-key-kick","value":"k"})", R"({"ok":true})"},
        // A stream key becomes part of the push address: nothing that would change it.
        {R"({"op":"cred.set","name":"stream-key","value":"live/../x"})",
         R"({"ok":false,"error":"مفتاح البث غير صالح: لا يقبل المسافات ولا الرموز / ? #"})"},
        {R"({"op":"cred.set","name":"stream-key-youtube","value":"a b"})",
         R"({"ok":false,"error":"مفتاح البث غير صالح: لا يقبل المسافات ولا الرموز / ? #"})"},
        {R"({"op":"cred.set","name":"stream-key","value":"k?x=1"})",
         R"({"ok":false,"error":"مفتاح البث غير صالح: لا يقبل المسافات ولا الرموز / ? #"})"},
        {R"({"op":"cred.set","name":"device:tok","value":"Bearer a/b+c=="})", R"({"ok":true})"},
        {R"({"op":"cred.del","name":"tiktok-session"})", R"({"ok":true})"},
        {R"({"op":"stream.start","destinations":[{"server":"rtmp://a","platform":"youtube"}]})",
         R"({"ok":false,"error":"لا توجد وجهة بث جاهزة. فعّل منصة وأدخل مفتاحها."})"},
        {R"({"op":"stream.start","server":"srt://x"})", R"({"ok":false,"error":"عنوان الخادم يجب أن يبدأ بـ rtmp://"})"},
        {R"({"op":"dialog.file"})", R"({"ok":true,"path":""})"},
        {R"({"op":"open.url","url":"file:///etc/passwd"})", R"({"ok":true})"},
        {R"({"op":"open.path","path":"/nonexistent/x"})", R"({"ok":true})"},
        {R"({"op":"mkdir","path":"relative/dir"})", R"({"ok":false})"},
        {R"({"op":"cache.clear","account":"..//"})", R"({"ok":true})"},
        {R"({"op":"dock.style","id":"x"})", R"({"ok":false})"},
        {R"({"op":"tiktok.profile","username":"has-dash"})", R"({"ok":false})"},
        {R"({"op":"media.ensure","account":"a"})",
         R"({"ok":false,"error":"هذه الخدمة غير متاحة في هذه النسخة بعد."})"},
        {R"({"op":"chat.get"})", R"({"ok":false,"error":"هذه الخدمة غير متاحة في هذه النسخة بعد."})"},
    };
    int rid = 0;
    for (const Case& c : cases) {
        Json request = Json::parse(c.request);
        // A new rid for each case, from 1 up, so that reply() cannot return the answer to an
        // earlier request.
        request.set("rid", ++rid);
        fromUi(request);
        Json answer = reply(Json(rid));
        ASSERT_TRUE(answer.isObject()) << c.request;
        Json expected = Json::parse(c.answer);
        // Appended in this order because the text is compared: "ev" and "rid" come after the
        // answer's own keys.
        expected.set("ev", "host.reply").set("rid", rid);
        EXPECT_EQ(answer.dump(), expected.dump()) << c.request;
    }
    // The refused save to "other" must also leave no file behind; the answer alone would not show
    // that.
    EXPECT_EQ(readWholeFile(folders.dataDir + "/scenes.json"), R"({"a":1})");
    EXPECT_FALSE(std::filesystem::exists(folders.dataDir + "/other.json"));
    EXPECT_EQ(creds.values["stream-key-kick"], "k");
    EXPECT_EQ(creds.values["stream-key"], "SECRET") << "a refused key leaves the stored one";
    EXPECT_EQ(creds.values.count("stream-key-youtube"), 0u);
    // The name is both set and deleted by requests above. Neither may make the shell look the
    // stored value up.
    for (const std::string& name : creds.reads) EXPECT_NE(name, "tiktok-session");

    // Unknown ops and non-objects get no answer; a request without rid gets rid null.
    const size_t before = ui.messages.size();
    fromUi(Json::parse(R"({"op":"no.such"})"));
    fromUi(Json::parse(R"([1,2])"));
    // The count is compared because reply() could not find an answer that carries no rid.
    EXPECT_EQ(ui.messages.size(), before);
    fromUi(Json::parse(R"({"op":"save","file":"settings"})"));
    EXPECT_EQ(ui.messages.back().dump(), R"({"ok":true,"ev":"host.reply","rid":null})");
    // A save without "data" is accepted and writes JSON null, so the file still parses at the next
    // start.
    EXPECT_EQ(readWholeFile(folders.dataDir + "/settings.json"), "null");
}

// Services that record what the shell's request table hands them.
class RecordingIntegrations : public Integrations {
public:
    void init(const ChatHooks&, const HostHooks&) override {}
    // Success here becomes the {"ok":true} that the shell sends for tiktok.link and
    // tiktok.profile.
    bool openLogin(const std::string& username) override {
        logins.push_back(username);
        return true;
    }
    // Only notes the name and posts nothing, so an answer seen by the UI must have come from the
    // shell itself.
    void handle(const Json& request) override { handed.push_back(request.get("op").asString()); }
    void shutdown() override {}
    std::vector<std::string> logins;
    std::vector<std::string> handed;
};

// Like the integrations above it records and stays silent; a media request therefore shows up in
// "queued" and not among the UI's messages.
class RecordingMedia : public MediaAssets {
public:
    void enqueue(Json request) override { queued.push_back(request.get("op").asString()); }
    std::vector<std::string> queued;
};

// The services are members of the derived fixture and go before the base's members; the base's
// TearDown() has ended the shell by then.
class ShellModulesTest : public ShellCoreTest {
protected:
    void prepare() override {
        services.integrations = &integrations;
        services.media = &media;
    }
    RecordingIntegrations integrations;
    RecordingMedia media;
};

// Eleven names are sent: six go to a module, two are answered by the shell, and three ("tiktokx",
// "chat", "no.such") match no row and stay without an answer.
TEST_F(ShellModulesTest, PrefixRowsHandEveryNameUnderThemToTheirModuleAndExactRowsStayTheShells) {
    int rid = 0;
    for (const char* op : {"tiktok.status", "tiktok.nosuch", "chat.get", "chat.nosuch", "media.ensure", "media.nosuch",
                           "tiktok.link", "tiktok.profile", "tiktokx", "chat", "no.such"}) {
        // All requests carry the username "a.b", so the checks below can show which operation
        // passes it on and which ignores it.
        fromUi(Json::object().set("op", op).set("rid", ++rid).set("username", "a.b"));
    }
    EXPECT_EQ(integrations.handed,
              (std::vector<std::string>{"tiktok.status", "tiktok.nosuch", "chat.get", "chat.nosuch"}));
    // "media.nosuch" is handed over as well: the shell does not judge the names under a prefix.
    EXPECT_EQ(media.queued, (std::vector<std::string>{"media.ensure", "media.nosuch"}));
    // The account's windows: answered by the shell itself.
    EXPECT_EQ(integrations.logins, (std::vector<std::string>{"", "a.b"}));
    ASSERT_EQ(ui.messages.size(), 2u) << "only the shell's own rows answer here";
    EXPECT_EQ(reply(Json(7)).dump(), R"({"ok":true,"ev":"host.reply","rid":7})");
    EXPECT_EQ(reply(Json(8)).dump(), R"({"ok":true,"ev":"host.reply","rid":8})");
}

// The kind is read from the value of "ev", wherever it stands and however it is spaced. A reply
// whose id is "levels" and an "ev" of "levelsx" are no snapshots and must neither replace one nor
// be replaced.
TEST_F(ShellCoreTest, PeriodicSnapshotsAreToldByTheirEvNotByTheOrderOfTheirKeys) {
    shell->onEngineLine(R"({"ch":{"a":1},"ev":"levels"})");
    shell->onEngineLine(R"({"ev":"reply","id":"levels"})");
    shell->onEngineLine(R"({"fps":30, "ev" : "stats"})");
    shell->onEngineLine(R"({"ev":"levels","ch":{"a":2}})");
    shell->onEngineLine(R"({"ev":"stats","fps":29})");
    shell->onEngineLine(R"({"ev":"levelsx"})");
    fromUi(Json::parse(R"({"op":"init","rid":1})"));
    std::vector<std::string> delivered;
    // Starts at 1 because the first message is the answer to init. Of six lines four are left: the
    // first levels and the first stats were each replaced by a later one.
    for (size_t i = 1; i < ui.messages.size(); ++i) delivered.push_back(ui.messages[i].dump());
    // Each snapshot kind keeps its newest, at the place of its arrival.
    EXPECT_EQ(delivered, (std::vector<std::string>{R"({"ev":"reply","id":"levels"})", R"({"ev":"levels","ch":{"a":2}})",
                                                   R"({"ev":"stats","fps":29})", R"({"ev":"levelsx"})"}));
}

// Follows the server and the stored key into the address the engine gets. The engine is sent the
// key apart as "secret" too, and options the request leaves out go as null.
TEST_F(ShellCoreTest, StreamStartSendsTheEngineTheResolvedAddresses) {
    creds.values["stream-key"] = "KEY";
    creds.values["stream-key-youtube"] = "YT";
    // The three slashes at the end are cut before the key is joined with one: .../app/// and KEY
    // give .../app/KEY.
    fromUi(Json::parse(R"({"op":"stream.start","rid":1,"server":"rtmp://live.local/app///","kbps":3000})"));
    // Of the three destinations the rtsp one is skipped for its scheme. The last has an empty
    // platform and takes the key stored as "stream-key", as "custom" does.
    fromUi(Json::parse(R"({"op":"stream.start","rid":2,"encoder":"libx264","destinations":[
        {"server":"rtmp://a.local/x/","platform":"youtube"},{"server":"rtsp://no","platform":"custom"},
        {"server":"rtmps://b.local","platform":""}]})"));
    fromUi(Json::parse(R"({"op":"stream.start","rid":3,"destinations":[{"server":"rtmp://c.local","platform":"custom"}]})"));
    EXPECT_TRUE(reply(Json(1)).get("ok").asBool(false));
    EXPECT_TRUE(reply(Json(2)).get("ok").asBool(false));
    auto lines = engineLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].dump(),
              R"({"cmd":"stream.start","url":"rtmp://live.local/app/KEY","secret":"KEY","encoder":null,"kbps":3000})");
    // The first usable destination is repeated as the top-level "url" and "secret", next to the
    // full list in "urls".
    EXPECT_EQ(lines[1].dump(),
              R"({"cmd":"stream.start","urls":[{"url":"rtmp://a.local/x/YT","secret":"YT"},)"
              R"({"url":"rtmps://b.local/KEY","secret":"KEY"}],"url":"rtmp://a.local/x/YT","secret":"YT",)"
              R"("encoder":"libx264","kbps":null})");
    // One usable destination still goes as "urls".
    EXPECT_EQ(lines[2].get("urls").items().size(), 1u);
}

TEST_F(ShellCoreTest, DestinationsTakeTheAppRuleAndIntegrationStreamsTheirExtras) {
    creds.values["stream-key"] = "KEY";
    creds.values["stream-key-kick"] = "KK";
    shell->setDestinationRules(DestinationRules{"ingest.example-live.net"});
    // The "/app" rule belongs to the destinations, not to the single-server form.
    fromUi(Json::parse(R"({"op":"stream.start","rid":1,"server":"rtmp://fra.ingest.example-live.net/"})"));
    // The first server gets "/app" put in before its key; the second already ends in it and must
    // not get it twice.
    fromUi(Json::parse(R"({"op":"stream.start","rid":2,"destinations":[
        {"server":"rtmps://fra.ingest.example-live.net/","platform":"kick"},
        {"server":"rtmp://fra.ingest.example-live.net/app","platform":"custom"}]})"));
    // An integration stream from another thread, as the TikTok module calls it.
    std::thread([this] {
        // The main address is used as given and leads the list; the extras follow it and are
        // resolved like a UI destination, with their key taken from the store.
        shell->startIntegrationStream("rtmp://push.example/live/tt", "tt",
                                      Json::parse(R"({"kbps":2500,"extra":[{"server":"rtmp://y.example","platform":"youtube"},
                                                     {"server":"rtmps://fra.ingest.example-live.net","platform":"kick"}]})"));
        // Without extras the command has the single "url" form, with no "urls" list.
        shell->startIntegrationStream("rtmp://push.example/live/t2", "t2", Json::object());
        shell->stopIntegrationStream();
    }).join();
    // Read after the thread is joined, so the calls have been made. The lines must arrive in the
    // order of the calls.
    auto lines = engineLines();
    ASSERT_GE(lines.size(), 5u);
    // The host falls under the rule, yet no "/app" appears, because this request named a single
    // server.
    EXPECT_EQ(lines[0].get("url").asString(), "rtmp://fra.ingest.example-live.net/KEY");
    EXPECT_EQ(lines[1].get("urls").dump(),
              R"([{"url":"rtmps://fra.ingest.example-live.net/app/KK","secret":"KK"},)"
              R"({"url":"rtmp://fra.ingest.example-live.net/app/KEY","secret":"KEY"}])");
    // The youtube extra has no key: skipped; the kick one takes "/app".
    EXPECT_EQ(lines[2].dump(),
              R"({"cmd":"stream.start","urls":[{"url":"rtmp://push.example/live/tt","secret":"tt"},)"
              R"({"url":"rtmps://fra.ingest.example-live.net/app/KK","secret":"KK"}],)"
              R"("url":"rtmp://push.example/live/tt","secret":"tt","encoder":null,"kbps":2500})");
    EXPECT_EQ(lines[3].dump(),
              R"({"cmd":"stream.start","url":"rtmp://push.example/live/t2","secret":"t2","encoder":null,"kbps":null})");
    EXPECT_EQ(lines[4].dump(), R"({"cmd":"stream.stop"})");
}

// The store the shell runs with when no keyring answers.
class ShellKeyringTest : public ShellCoreTest {
protected:
    // Replaces the store in memory that SetUp() has just set. It runs after the folders are made,
    // as the file is to lie in localDir.
    void prepare() override {
        file = folders.localDir + "/credentials.json";
        keyring = std::make_unique<KeyringCredentials>(SecretStore::openFile("MivoraStudioTest:", file));
        services.credentials = keyring.get();
    }
    std::string file;
    std::unique_ptr<KeyringCredentials> keyring;
};

// Follows a key from cred.set to the file, to init, to cred.get and to the engine. The UI may
// learn that the key exists, but the value goes to the engine only.
TEST_F(ShellKeyringTest, KeysSetByTheUiAreKeptUnderTheTestPrefixAndUsedButNeverShown) {    fromUi(Json::parse(R"({"op":"cred.set","rid":1,"name":"stream-key","value":"live_SECRET_1"})"));
    fromUi(Json::parse(R"({"op":"cred.set","rid":2,"name":"device:acct","value":"tok"})"));
    fromUi(Json::parse(R"({"op":"init","rid":3})"));
    fromUi(Json::parse(R"({"op":"cred.get","rid":4,"name":"stream-key"})"));
    fromUi(Json::parse(R"({"op":"stream.start","rid":5,"server":"rtmp://ingest.local/live/"})"));
    fromUi(Json::parse(R"({"op":"cred.del","rid":6,"name":"device:acct"})"));
    EXPECT_TRUE(reply(Json(1)).get("ok").asBool(false));
    EXPECT_TRUE(reply(Json(3)).get("hasStreamKey").asBool(false));
    EXPECT_EQ(reply(Json(3)).get("streamKeys").dump(), R"({"custom":true,"youtube":false,"kick":false})");
    // The key is stored, as the next check shows, and still cred.get gives an empty value for it.
    EXPECT_EQ(reply(Json(4)).get("value").asString(), "");
    // The store adds the prefix itself: it is asked for the plain name, while the file holds the
    // prefixed one.
    EXPECT_EQ(keyring->store().read("stream-key").value_or(""), "live_SECRET_1");
    EXPECT_FALSE(keyring->store().read("device:acct")) << "deleted";
    // The file holds the prefixed names and is the user's alone.
    EXPECT_NE(readWholeFile(file).find("MivoraStudioTest:stream-key"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask leaves out the file type bits, so only the permissions are compared: read and write
    // for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Looks through the messages of the whole test and not just the answer to cred.get, since init
    // or an error could carry the key as well.
    for (const Json& m : ui.messages) EXPECT_EQ(m.dump().find("live_SECRET_1"), std::string::npos) << m.dump();
    auto lines = engineLines();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0].get("url").asString(), "rtmp://ingest.local/live/live_SECRET_1");
}

// A picker that waits until the test lets it answer (or the shell closes it).
class GatedDialogs : public FileDialogs {
public:
    std::string pickFolder(unsigned long owner) override { return wait("folder", owner); }
    std::string pickImage(unsigned long owner) override { return wait("image", owner); }
    std::string pickFile(const std::string& kind, unsigned long owner) override { return wait("file:" + kind, owner); }
    // The flag stays set, so a picker that asks after this returns at once instead of waiting for
    // a wake-up that has already passed.
    void cancelAll() override {
        std::lock_guard<std::mutex> lock(mutex);
        cancelled = true;
        cv.notify_all();
    }
    // Blocks the thread that calls it until release() or cancelAll(). The request is noted before
    // the wait, which is how a test can see that a picker is open.
    std::string wait(const std::string& what, unsigned long owner) {
        std::unique_lock<std::mutex> lock(mutex);
        asked.push_back(what);
        owners.push_back(owner);
        // The condition is checked before sleeping and again after each wake-up, so a release that
        // came first is not missed and a stray wake-up does not count as an answer.
        cv.wait(lock, [&] { return open || cancelled; });
        ++answered;
        // Cancelling wins over release: a picker that the shell closes gives an empty path even if
        // it was also let go.
        if (cancelled) return "";
        // The folder picker answers as if the user had closed it. The others give a path with
        // bytes outside ASCII, to show that it passes through unchanged.
        return what == "folder" ? "" : "/home/u/\xd9\x85\xd9\x84\xd9\x81.mp4";
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
    // Counts the pickers that have asked so far. The number does not go down when one is answered.
    size_t waiting() {
        std::lock_guard<std::mutex> lock(mutex);
        return asked.size();
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    bool cancelled = false;
    // Raised just before a picker returns, cancelled or not, so it shows that the waiting call has
    // really come back.
    int answered = 0;
    std::vector<std::string> asked;
    std::vector<unsigned long> owners;
};

class ShellPickerTest : public ShellCoreTest {
protected:
    void prepare() override { services.dialogs = &dialogs; }
    GatedDialogs dialogs;
};

// Opens three pickers at once and shows that the loop keeps delivering messages meanwhile. If a
// picker ran on the loop, the first request would block it and the test would hang here.
TEST_F(ShellPickerTest, AnOpenPickerLeavesTheLoopRunningAndAnswersWhenClosed) {    fromUi(Json::parse(R"({"op":"dialog.file","rid":1})"));
    fromUi(Json::parse(R"({"op":"dialog.file","rid":2,"kind":"video"})"));
    fromUi(Json::parse(R"({"op":"dialog.folder","rid":3})"));
    // While the pickers wait, the UI still hears the shell.
    shell->postToUi(Json::object().set("ev", "probe"));
    settle();
    ASSERT_FALSE(ui.messages.empty());
    EXPECT_EQ(ui.messages.back().get("ev").asString(), "probe");
    // No answer may be sent while the picker is still open.
    EXPECT_TRUE(reply(Json(1)).isNull());
    dialogs.release();
    // The answers start on the pickers' own threads at a time the test cannot know, so a fixed
    // number of settle() rounds would not do.
    ASSERT_TRUE(loop.runUntil([&] { return reply(Json(1)).isObject() && reply(Json(2)).isObject() &&
                                           reply(Json(3)).isObject(); }, 5s));
    EXPECT_TRUE(reply(Json(1)).get("ok").asBool(false));
    EXPECT_EQ(reply(Json(1)).get("path").asString(), "/home/u/\xd9\x85\xd9\x84\xd9\x81.mp4") << "UTF-8 as it came";
    EXPECT_EQ(reply(Json(3)).get("path").asString(), "");
    // Sorted because the three threads reach the picker in no fixed order. A request without
    // "kind" is asked for as "any".
    std::sort(dialogs.asked.begin(), dialogs.asked.end());
    EXPECT_EQ(dialogs.asked, (std::vector<std::string>{"file:any", "file:video", "folder"}));
    // Modal over the main window.
    EXPECT_EQ(dialogs.owners, (std::vector<unsigned long>(3, 0x2a00005)));
}

TEST_F(ShellPickerTest, APickerStillOpenWhenTheShellGoesIsClosedAndItsThreadJoined) {
    fromUi(Json::parse(R"({"op":"dialog.image","rid":1})"));
    // Waits up to about five seconds (500 x 10 ms) for the picker to open. Ending the shell
    // earlier would not test an open picker.
    for (int i = 0; i < 500 && dialogs.waiting() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(dialogs.waiting(), 1u);
    // Returns only once the picker's thread has ended: it would otherwise
    // answer through a shell that is gone.
    shell.reset();
    std::lock_guard<std::mutex> lock(dialogs.mutex);
    EXPECT_TRUE(dialogs.cancelled);
    // One answer means that the blocked call had returned by the time reset() came back.
    EXPECT_EQ(dialogs.answered, 1);
}

// The id of a key is its place in the list counted from 1, and a refused entry still uses up its
// number: the first and fourth are registered as 1 and 4. A press is turned back into an action
// through the same id.
TEST_F(ShellCoreTest, HotkeysAreRegisteredByIdAndPressesReachTheUi) {
    // 0x42 is 66, the key of the entry "taken" below.
    hotkeys.refusedVk = 0x42;
    fromUi(Json::parse(R"({"op":"hotkeys.set","rid":1,"list":[
        {"mod":2,"vk":65,"action":"scene.next"},{"mod":0,"vk":0,"action":"none"},
        {"mod":4,"vk":66,"action":"taken"},{"mod":3,"vk":112.9,"action":"record"}]})"));
    EXPECT_EQ(reply(Json(1)).dump(), R"({"ok":true,"failed":["none","taken"],"ev":"host.reply","rid":1})");
    // The fake would have accepted key code 0, so two entries instead of three show that "none"
    // was turned down before it reached the grabber.
    ASSERT_EQ(hotkeys.registered.size(), 2u);
    EXPECT_EQ(hotkeys.registered[1], std::make_pair(2, 65));
    // A key code with a fraction is cut and not rounded: 112.9 becomes 112.
    EXPECT_EQ(hotkeys.registered[4], std::make_pair(3, 112));
    ui.messages.clear();
    // 0, -1 and 5 lie outside the list of four and must post nothing. 4 and 1 arrive in the order
    // they were pressed.
    for (int id : {0, -1, 5, 4, 1}) shell->onHotkey(id);
    settle();
    ASSERT_EQ(ui.messages.size(), 2u);
    EXPECT_EQ(ui.messages[0].dump(), R"({"ev":"hotkey","action":"record"})");
    EXPECT_EQ(ui.messages[1].dump(), R"({"ev":"hotkey","action":"scene.next"})");
    // An empty list unregisters everything.
    fromUi(Json::parse(R"({"op":"hotkeys.set","rid":2,"list":[]})"));
    EXPECT_TRUE(hotkeys.registered.empty());
    EXPECT_EQ(reply(Json(2)).get("failed").dump(), "[]");
}

// Before init there is no page that could answer a close request, so the shell does not wait for
// one. The checks follow without settle(): all of it must be done when requestClose() returns.
TEST_F(ShellCoreTest, CloseBeforeInitGoesAtOnce) {
    shell->requestClose();
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(ui.hidden);
    EXPECT_TRUE(ui.closed);
    EXPECT_FALSE(shell->engine().running());
}

// After init the UI decides: closing only asks it, and the shell ends when app.quit comes.
TEST_F(ShellCoreTest, CloseAfterInitAsksTheUiUntilItQuits) {
    fromUi(Json::parse(R"({"op":"init","rid":1})"));
    shell->onResized();
    shell->requestClose();
    // A second request is passed on as well and does not force the close, so two questions are
    // expected below.
    shell->requestClose();
    settle();
    EXPECT_FALSE(destroyed);
    int asked = 0;
    for (const Json& m : ui.messages) asked += m.get("ev").asString() == "host.closeRequested";
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(ui.messages[1].dump(), R"({"ev":"host.resize"})");
    fromUi(Json::parse(R"({"op":"app.quit","rid":2})"));
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(reply(Json(2)).isObject()) << "app.quit is not answered";
    auto lines = engineLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().dump(), R"({"cmd":"quit"})");
}

// The failure is held like an engine line while the UI is not ready, and delivered after the
// answer to init.
TEST_F(ShellCoreTest, AnEngineThatCannotStartIsReportedToTheUiAfterInit) {
    shell->setEngineProgram(dir.file("no-such-engine"));  // the running one ends ("engine.exit")
    settle();
    ui.messages.clear();
    shell->startEngine();
    settle();
    EXPECT_TRUE(ui.messages.empty());
    fromUi(Json::parse(R"({"op":"init","rid":1})"));
    ASSERT_EQ(ui.messages.size(), 2u);
    EXPECT_EQ(ui.messages[1].dump(), R"({"ev":"fatal","message":"تعذر تشغيل محرك Mivora Studio (mivora-engine)."})");
    // After init a failed restart reaches the UI at once.
    fromUi(Json::parse(R"({"op":"engine.restart","rid":2})"));
    bool fatal = false;
    // Leaves out by its address the message that came after init; it would otherwise pass for the
    // one the restart must post.
    for (const Json& m : ui.messages) fatal |= m.get("ev").asString() == "fatal" && &m != &ui.messages[1];
    EXPECT_TRUE(fatal);
    // The request is answered with ok even though the start failed: the failure is told by the
    // "fatal" event alone.
    EXPECT_TRUE(reply(Json(2)).get("ok").asBool(false));
}

// A resize is dropped before init, not held: it is no engine line, and the test of closing after
// init shows it posted at once.
TEST_F(ShellCoreTest, ResizeBeforeInitPostsNothing) {
    shell->onResized();
    settle();
    EXPECT_TRUE(ui.messages.empty());
}

TEST(ShellRules, OpenUrlComparesTheParsedHost) {
    struct {
        const char* url;
        bool open;
    } cases[] = {
        {"https://example.com/x", true},
        {"http://127.0.0.1:8080/a", true},
        {"http://localhost/", true},
        {"http://LOCALHOST:99", true},
        {"http://localhost.example.net/", false},
        {"http://127.0.0.1.example.net/", false},
        {"http://localhost@evil.example/", false},
        {"http://example.com/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https://", false},
        {"HTTPS://example.com", false},
        {"https://a.example/\nx", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isOpenableUrl(c.url), c.open) << c.url;
}

TEST(ShellRules, NamesAndFolderFilters) {
    // Characters that are not allowed are dropped, not replaced: the space, slash, dot and colon
    // vanish and the rest closes up.
    EXPECT_EQ(safeFolderName("a b/c.d:e-f_g"), "abcde-f_g");
    EXPECT_EQ(safeFolderName(std::string(100, 'x')).size(), 80u);
    // Letters outside ASCII are dropped too, so a name can come out empty; a caller that builds a
    // path from it must allow for that.
    EXPECT_EQ(safeFolderName("حساب"), "");
    EXPECT_TRUE(isProfileName("a.b_c9"));
    EXPECT_FALSE(isProfileName("a-b"));
    EXPECT_TRUE(isStreamKeyName("stream-key-youtube"));
    EXPECT_FALSE(isStreamKeyName("stream-key-other"));
}

TEST(ShellFolders, TestRootInstanceNameAndLogs) {
    // FNV-1a over UTF-16LE: "a" is the bytes 61 00.
    uint64_t h = 14695981039346656037ull;
    // The test works the hash out by hand: first the XOR with the byte, then the multiplication.
    // Swapping the two gives another value.
    for (unsigned b : {0x61u, 0x00u}) {
        h ^= b;
        h *= 1099511628211ull;
    }
    EXPECT_EQ(fnv1a64Utf16("a"), h);
    ShellFolders f;
    // Without a test root the name is the plain one; with a root its hash is appended, so runs on
    // different roots do not meet.
    EXPECT_EQ(singleInstanceName(f), "MivoraStudioSingleInstance");
    f.testRoot = "/tmp/root";
    EXPECT_EQ(singleInstanceName(f), "MivoraStudioSingleInstance-" + std::to_string(fnv1a64Utf16("/tmp/root")));

    TempDir dir;
    // Twelve logs, 00 to 11. The two oldest must go and 02 must stay, which leaves ten; the two
    // digits keep the order of the names equal to that of the times.
    for (int i = 0; i < 12; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "engine-20260101-0000%02d.log", i);
        std::ofstream(dir.file(name)) << "x";
    }
    std::ofstream(dir.file("notes.txt")) << "mine";
    // Begins and ends like an engine log but has no time stamp, so it must be left alone.
    std::ofstream(dir.file("engine-old.log")) << "mine";
    pruneEngineLogs(dir.path());
    EXPECT_FALSE(std::filesystem::exists(dir.file("engine-20260101-000000.log")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("engine-20260101-000001.log")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("engine-20260101-000002.log")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("notes.txt"))) << "only engine logs are pruned";
    EXPECT_TRUE(std::filesystem::exists(dir.file("engine-old.log")));
    // Only the length is compared, so the check does not depend on how the time 0 is written out.
    EXPECT_EQ(engineLogName(0).size(), std::string("engine-19700101-000000.log").size());
}

TEST(ShellFiles, WriteFileAtomicReplacesWholeAndLeavesNoTemporary) {
    TempDir dir;
    const std::string path = dir.file("settings.json");
    ASSERT_TRUE(writeFileAtomic(path, "first"));
    // The second write goes over an existing file, and its text is longer, so a leftover or a cut
    // would show in the comparison.
    ASSERT_TRUE(writeFileAtomic(path, "second, longer"));
    EXPECT_EQ(readWholeFile(path), "second, longer");
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    // A missing folder makes the write fail; it is not created. Reading such a file gives an empty
    // text, the same as for an empty file.
    EXPECT_FALSE(writeFileAtomic(dir.file("missing/x.json"), "x"));
    EXPECT_EQ(readWholeFile(dir.file("missing/x.json")), "");
}

}  // namespace

namespace {

// The lock belongs to a name within a folder, and the holder can be asked to raise its window. All
// the starts here happen in one process, so a second acquire must be refused even there.
TEST(ShellSingleInstance, OneHolderPerNameAndASecondStartAsksItToRaise) {
    TempDir dir;
    std::unique_ptr<SingleInstance> first, second, other;
    ASSERT_EQ(SingleInstance::acquire(dir.path(), "MivoraStudioSingleInstance", first), SingleInstance::Result::Acquired);
    EXPECT_EQ(SingleInstance::acquire(dir.path(), "MivoraStudioSingleInstance", second),
              SingleInstance::Result::Running);
    // The out pointer stays empty when the name is taken, so there is nothing to release by
    // mistake.
    EXPECT_FALSE(second);
    // Another data root is another name: both run.
    EXPECT_EQ(SingleInstance::acquire(dir.path(), "MivoraStudioSingleInstance-42", other),
              SingleInstance::Result::Acquired);
    EXPECT_FALSE(first->takeRaiseRequests());
    EXPECT_TRUE(SingleInstance::askToRaise(dir.path(), "MivoraStudioSingleInstance"));
    EXPECT_TRUE(first->takeRaiseRequests());
    // Taking the requests also clears them: one ask raises the window once.
    EXPECT_FALSE(first->takeRaiseRequests());
    // Destroying the holder gives the name up. After that nobody is left to ask, and the next
    // start can acquire it.
    first.reset();
    EXPECT_FALSE(SingleInstance::askToRaise(dir.path(), "MivoraStudioSingleInstance"));
    EXPECT_EQ(SingleInstance::acquire(dir.path(), "MivoraStudioSingleInstance", second),
              SingleInstance::Result::Acquired);
    // A folder that cannot be used is Failed and not Running, so the caller does not take it for
    // another instance.
    EXPECT_EQ(SingleInstance::acquire(dir.file("missing"), "x", first), SingleInstance::Result::Failed);
}

}  // namespace
