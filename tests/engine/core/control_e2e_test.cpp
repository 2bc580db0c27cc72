// The control channel and life cycle of the real engine, over its pipes.
#include "support/engine_process.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Keeps the order of the members, so comparing the result with a list finds a missing, an extra
// and a misplaced member alike.
std::vector<std::string> memberNames(const Json& j) {
    std::vector<std::string> names;
    for (const auto& m : j.members()) names.push_back(m.first);
    return names;
}

TEST(EngineControlE2E, ReadyHelloAndOrderlyExit) {
    EngineProcess engine;
    Json ready = engine.startReady();
    ASSERT_TRUE(ready.isObject());
    EXPECT_EQ(memberNames(ready), (std::vector<std::string>{"ev", "version", "gpu", "ffmpeg"}));
    // The version is written out here, so this line has to change together with the engine's
    // version.
    EXPECT_EQ(ready.get("version").asString(), "0.3.2");
    EXPECT_FALSE(ready.get("gpu").asString().empty());
    EXPECT_FALSE(ready.get("ffmpeg").asString().empty());

    // The id is echoed whatever its type; CR LF endings are accepted.
    const Json ids[] = {Json("a"), Json(7), Json::parse(R"({"k":[1]})"), Json(true)};
    // One command at a time, its reply awaited before the next is sent, so each reply belongs to
    // the id just sent. The ids are compared as JSON text, which keeps the string "a", a number
    // and an object apart.
    for (const Json& id : ids) {
        Json cmd = Json::object().set("cmd", "hello").set("id", id);
        engine.sendRaw(cmd.dump() + "\r\n");
        auto r = engine.waitForReply("hello", 5000);
        ASSERT_TRUE(r) << engine.logText();
        EXPECT_EQ(memberNames(*r), (std::vector<std::string>{"version", "gpu", "ev", "id", "cmd"}));
        EXPECT_EQ(r->get("id").dump(), id.dump());
        EXPECT_EQ(r->get("gpu").asString(), ready.get("gpu").asString());
    }
    // Without an id the reply still has the member, with null as its value; the two checks below
    // ask for both.
    engine.send(Json::parse(R"({"cmd":"hello"})"));
    auto noId = engine.waitForReply("hello", 5000);
    ASSERT_TRUE(noId);
    EXPECT_TRUE(noId->has("id"));
    EXPECT_TRUE(noId->get("id").isNull());

    // The end of its input is an orderly request to end: the engine must leave with code 0, as it
    // does after "quit".
    engine.closeInput();
    EXPECT_EQ(engine.waitExit(20000), 0);
    auto lines = engine.history();
    // "exit" is the last line of the engine itself; only the detached
    // encoder announcement may still follow it.
    size_t exitAt = lines.size();
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].get("ev").asString() == "exit") exitAt = i;
    ASSERT_LT(exitAt, lines.size());
    for (size_t i = exitAt + 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].get("ev").asString(), "encoders");
}

TEST(EngineControlE2E, IgnoredAndMalformedInputProducesNothing) {
    EngineProcess engine;
    ASSERT_TRUE(engine.startReady().isObject());
    // Unknown names, non-objects, missing "cmd", unbuilt subsystems: no
    // output. Bad JSON: only the log line. Empty lines: nothing at all.
    engine.sendRaw("{\"cmd\":\"no.such.command\",\"id\":1}\n");
    engine.sendRaw("[1,2,3]\n42\n\"hello\"\n{\"id\":3}\n");
    engine.sendRaw("\n\r\n\n");
    engine.sendRaw("bare words\n");
    engine.sendRaw("{\"cmd\":\"hello\",\"id\":9}\r\r\n");  // two CRs: one is white space
    // Two commands in one write, one command split over two writes.
    engine.sendRaw("{\"cmd\":\"hello\",\"id\":10}\n{\"cmd\":\"hello\",");
    engine.sendRaw("\"id\":11}\n");
    engine.sendRaw("{\"cmd\":\"quit\"}\n");
    EXPECT_EQ(engine.waitExit(20000), 0);

    std::vector<int> replyIds;
    for (const Json& line : engine.history()) {
        std::string ev = line.get("ev").asString();
        // Replies are gathered rather than judged here: one to the unknown command (id 1) or to
        // the object without "cmd" (id 3) would break the exact list 9, 10, 11 below.
        if (ev == "reply") replyIds.push_back(line.get("id").asInt(-1));
        else EXPECT_TRUE(ev == "ready" || ev == "exit" || ev == "encoders") << line.dump();
    }
    EXPECT_EQ(replyIds, (std::vector<int>{9, 10, 11}));
    std::string log = engine.logText();
    size_t first = log.find("bad command json");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("bad command json", first + 1), std::string::npos) << "only the bare words are bad JSON";
}

TEST(EngineControlE2E, OverlongLineAndDeepNestingDoNotHurtTheEngine) {
    EngineProcess engine;
    ASSERT_TRUE(engine.startReady().isObject());
    // 20 << 20 is 20,971,520 bytes in a single line. The line feed sent after it ends that line;
    // without it the next input would still belong to the overlong one.
    engine.sendRaw(std::string(20 << 20, 'x'));  // no line feed, 20 MiB
    engine.sendRaw("\n");
    // 200,000 open arrays, none closed: a parser that calls itself for each level without a bound
    // could run out of stack here. The "hello" after it shows that the reader is back at the start
    // of a line and still answers.
    engine.sendRaw(std::string(200000, '[') + "\n");
    auto r = engine.request(Json::object().set("cmd", "hello"));
    ASSERT_TRUE(r) << engine.logText();
    engine.closeInput();
    EXPECT_EQ(engine.waitExit(20000), 0);
    EXPECT_NE(engine.logText().find("longer than"), std::string::npos);
}

TEST(EngineControlE2E, NoUsableGpuGivesExactlyOneFatalLine) {
    TempDir dir;
    EngineProcess engine;
    EngineProcess::Options o;
    // The vendor file does not exist in the fresh directory, so EGL finds no driver to load, and
    // the empty DISPLAY leaves no X server to turn to.
    o.env = {"__EGL_VENDOR_LIBRARY_FILENAMES=" + dir.file("none.json"), "DISPLAY="};
    // start() and not startReady(), since "ready" must not come: the single line checked below is
    // all the engine may write before it ends with code 2.
    ASSERT_TRUE(engine.start(o));
    EXPECT_EQ(engine.waitExit(20000), 2);
    auto lines = engine.history();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].dump(),
              Json::object()
                  .set("ev", "fatal")
                  .set("message", "تعذر تشغيل Direct3D 11 على هذا الجهاز. حدّث تعريف كرت الشاشة.")
                  .dump());
}

TEST(EngineControlE2E, ToolModeWordsWithoutTheirArgumentsStartTheEngine) {
    for (auto args : {std::vector<std::string>{"--vst-scan"}, std::vector<std::string>{"--usbdrv", "install", "x"}}) {
        EngineProcess engine;
        EngineProcess::Options o;
        o.args = args;
        ASSERT_TRUE(engine.startReady(o).isObject()) << args[0];
        engine.closeInput();
        EXPECT_EQ(engine.waitExit(20000), 0);
    }
}

TEST(EngineControlE2E, EncodersAreAnnouncedOnceAndProbedOnRequest) {
    EngineProcess engine;
    ASSERT_TRUE(engine.startReady().isObject());
    auto announced = engine.waitForEvent("encoders", 90000);
    ASSERT_TRUE(announced) << engine.logText();
    const Json& list = announced->get("list");
    ASSERT_EQ(list.size(), 5u);
    const char* ids[] = {"h264_nvenc", "h264_qsv", "h264_amf", "h264_mf", "libx264"};
    for (size_t i = 0; i < 5; ++i) {
        const Json& e = list.items()[i];
        EXPECT_EQ(memberNames(e), (std::vector<std::string>{"id", "label", "available", "probeMs", "hardware"}));
        EXPECT_EQ(e.get("id").asString(), ids[i]);
        // Only the last entry, libx264, runs in software.
        EXPECT_EQ(e.get("hardware").asBool(false), i != 4);
    }
    // Only the software encoder has to be available on every machine that runs this test; whether
    // the four hardware ones are depends on the machine, so their value is not checked.
    EXPECT_TRUE(list.items()[4].get("available").asBool(false)) << engine.logText();

    auto probed = engine.request(Json::object().set("cmd", "encoders.probe"), 90000);
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->get("list").size(), 5u);
    engine.closeInput();
    EXPECT_EQ(engine.waitExit(20000), 0);
    // Counted after the exit, so a second announcement caused by the probe request would be seen:
    // that request is answered by its reply alone.
    int announcements = 0;
    for (const Json& line : engine.history()) announcements += line.get("ev").asString() == "encoders";
    EXPECT_EQ(announcements, 1);
}

}  // namespace

namespace {

// Reads /proc, where the directories with all-digit names are the processes. One that ends between
// the listing and the reading has no line to give and is skipped.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> kids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: comm may hold blanks, so read after ')'.
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        // Skips the bracket and the blank after it: for "12 (a b) S 7" the rest is "S 7", so the
        // state is S and the parent is 7. The last ')' is taken because the name may hold one too.
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state != 'Z') kids.push_back(std::stoi(name));
    }
    return kids;
}

// A zombie counts as dead: a killed child keeps its /proc entry until its new parent collects it,
// which may take longer than the test waits.
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && line[close + 2] != 'Z';
}

TEST(EngineControlE2E, ChildrenDieWithTheEngine) {
    // An "ffmpeg" that hangs: the encoder announcement starts it right after
    // "ready" and would wait 12 s for it.
    TempDir dir;
    {
        // The block closes the script before the engine starts it, as Linux refuses to execute a
        // file still open for writing. With exec the shell becomes the sleep, so the child seen
        // below is the sleeping process itself and not a shell waiting for it.
        std::ofstream fake(dir.file("ffmpeg"));
        fake << "#!/bin/sh\nexec sleep 60\n";
    }
    chmod(dir.file("ffmpeg").c_str(), 0755);
    EngineProcess engine;
    EngineProcess::Options o;
    // The directory of the fake comes first, so a search for "ffmpeg" finds it before an installed
    // one; the other two still supply `sleep`.
    o.env = {"PATH=" + dir.path() + ":/usr/bin:/bin"};
    ASSERT_TRUE(engine.startReady(o).isObject());
    std::vector<pid_t> kids;
    // The child starts some time after "ready", so this looks up to 200 times, 10 ms apart, about
    // two seconds in all.
    for (int i = 0; i < 200 && kids.empty(); ++i) {
        kids = childrenOf(engine.pid());
        if (kids.empty()) usleep(10 * 1000);
    }
    ASSERT_FALSE(kids.empty()) << "no encoder probe child seen";
    // SIGKILL cannot be caught, so no shut-down code of the engine runs and the children have to
    // end without its help.
    kill(engine.pid(), SIGKILL);
    engine.waitExit(10000);
    for (pid_t kid : kids) {
        bool gone = false;
        // About two seconds for each child, far less than the 60 s sleep, so a child that is gone
        // was ended and did not just finish.
        for (int i = 0; i < 200 && !gone; ++i) {
            gone = !alive(kid);
            if (!gone) usleep(10 * 1000);
        }
        EXPECT_TRUE(gone) << "child " << kid << " outlived the engine";
    }
}

}  // namespace
