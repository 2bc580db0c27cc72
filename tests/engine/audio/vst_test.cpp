// The VST 3 host's pieces on their own: the plug-in thread and its fault
// guard, class id text, state text, parameter queues, the idle saving rule,
// the scan's folder walk and output reading, and the filter in process with
// the test plug-ins.
#include "audio/audio_filter.h"
#include "audio/vst.h"
#include "audio/vst_guard.h"
#include "audio/vst_host.h"
#include "audio/vst_instance.h"
#include "audio/vst_thread.h"
#include "support/engine_process.h"
#include "test_plugin_ids.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

// These tests go from the bottom up: faults turned into codes, then the thread whose tasks survive
// them, then the text, parameter, saving and scan rules, and last the filter with real test
// plug-ins. Deliberate faults are stores through address 16, kept in a volatile. Work on the
// plug-in thread reports back through atomics or the filter's stats, which eventually() polls
// until a deadline. Tests that make a thread of their own call quitAndJoin() while the variables
// captured by its tasks still exist.
volatile uintptr_t gBadAddress = 16;  // opaque to the compiler
volatile int* badAddress() { return reinterpret_cast<volatile int*>(gBadAddress); }

// Calls f every 5 ms until it holds. The call after the deadline catches a condition that came
// true during the last sleep, and means f runs at least once even with a time-out of 0. f runs an
// unknown number of times, so it should only look at state.
template <typename F>
bool eventually(F&& f, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f();
}

}  // namespace

TEST(VstGuard, FaultsAndExceptionsBecomeCodes) {
    struct Case {
        const char* name;
        void (*body)();
        uint32_t code;
    };
    // The bodies capture nothing, so they convert to the plain function pointer in Case. The two
    // raise() rows deliver the signal itself, without a real division or mapping fault behind it.
    const Case cases[] = {
        {"returns", [] {}, 0},
        {"stores to an unmapped address", [] { *badAddress() = 1; }, kFaultAccess},
        {"throws", [] { throw std::runtime_error("x"); }, kFaultException},
        {"division fault", [] { raise(SIGFPE); }, kFaultDivide},
        {"bus error", [] { raise(SIGBUS); }, kFaultBus},
        {"illegal instruction", [] { __builtin_trap(); }, kFaultIllegal},
    };
    // Twice: a fault leaves the guard ready for the next one.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(guarded(c.body), c.code);
        }
    }
    // Nested: the inner fault ends the inner call only.
    int after = 0;
    uint32_t inner = 1;
    // The outer call returns 0 because the inner guard has already used up the fault. Setting
    // "after" proves that control came back to the statement behind the inner call.
    EXPECT_EQ(guarded([&] {
                  inner = guarded([] { *badAddress() = 1; });
                  after = 1;
              }),
              0u);
    EXPECT_EQ(inner, kFaultAccess);
    EXPECT_EQ(after, 1);
}

TEST(VstThreadTest, TasksRunInOrderAndSurviveFaults) {
    VstThread t;
    // Needs no lock: only the tasks touch it until "done" is set, and that atomic store follows
    // the last push_back.
    std::vector<int> order;
    std::atomic<int> done{0};
    ASSERT_TRUE(t.post([&] { order.push_back(1); }));
    t.post([&] { *badAddress() = 1; });  // logged, the loop goes on
    t.post([&] { throw std::runtime_error("x"); });
    // Reaching this task shows that neither the fault nor the exception before it ended the loop.
    t.post([&] {
        order.push_back(2);
        done = 1;
    });
    ASSERT_TRUE(eventually([&] { return done.load() == 1; }, 5000));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    // A call whose task faults never gets a result: its time-out passes.
    int out = 7;
    EXPECT_FALSE(t.call<int>([]() -> int { *badAddress() = 1; return 1; }, out, 200));
    EXPECT_EQ(out, 7);
    // An exception reaches the caller.
    EXPECT_THROW(t.call<int>([]() -> int { throw std::runtime_error("x"); }, out, 2000), std::runtime_error);
    // A call from the plug-in thread runs inline, even inside a task.
    bool inner = false;
    ASSERT_TRUE(t.call<bool>(
        [&] {
            int v = 0;
            // This task occupies the thread, so a queued inner call could not be served, least of
            // all with a time-out of 0. Getting true and 5 is possible only if it ran inline.
            return t.onThread() && t.call<int>([] { return 5; }, v, 0) && v == 5;
        },
        inner, 2000));
    EXPECT_TRUE(inner);
    t.quitAndJoin(2000);
}

TEST(VstThreadTest, ACallThatTimesOutLetsItsTaskFinishLater) {
    VstThread t;
    std::atomic<bool> release{false}, finished{false};
    int out = 0;
    // The task spins until "release" is set, which happens only after this call has returned, so
    // the 100 ms must run out.
    EXPECT_FALSE(t.call<int>(
        [&] {
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            finished = true;
            return 1;
        },
        out, 100));
    EXPECT_EQ(out, 0);
    // Only now can the task end. Seeing "finished" afterwards proves that the time-out gave up the
    // waiting, not the task. Both flags are captured by reference and must outlive it.
    release = true;
    EXPECT_TRUE(eventually([&] { return finished.load(); }, 5000));
    // The thread still serves calls.
    EXPECT_TRUE(t.call<int>([] { return 3; }, out, 2000));
    EXPECT_EQ(out, 3);
    t.quitAndJoin(2000);
}

TEST(VstThreadTest, IdleTicksAndRunLoopHandlersRunOnTheThread) {
    VstThread t;
    std::atomic<int> ticks{0}, timer{0}, readable{0};
    t.setIdle([&] {
        ++ticks;
        // Faults in the second tick; the wait below asks for at least four, so ticks must go on
        // after it.
        if (ticks == 2) *badAddress() = 1;  // ignored: the next tick comes all the same
    });
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int owner = 0;
    t.post([&] {
        // The address of "owner" serves as the key under which the descriptor and the timer are
        // removed later. Both are added from a task, so on the plug-in thread itself.
        t.addFd(&owner, fds[0], [&](int fd) {
            char c;
            // The byte has to be read here: a pipe stays readable until it is emptied.
            if (read(fd, &c, 1) == 1) ++readable;
        });
        t.addTimer(&owner, 10, [&] { ++timer; });
    });
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_TRUE(eventually([&] { return ticks.load() >= 4 && timer.load() >= 3 && readable.load() == 1; }, 5000));
    int dummy = 0;
    // A call, not a post: the handlers must be gone before the timer count is taken on the next
    // line.
    t.call<int>([&] { t.removeFds(&owner); t.removeTimers(&owner); return 0; }, dummy, 2000);
    const int timerNow = timer.load();
    // Six periods of the 10 ms timer, enough for one that was left running to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(timer.load(), timerNow);
    t.quitAndJoin(2000);
    // Closed only after the join, when the thread can no longer be waiting on them.
    close(fds[0]);
    close(fds[1]);
}

TEST(VstThreadTest, QuitLeavesAHungThreadBehindInBoundedTime) {
    auto* t = new VstThread();  // left behind with its thread, as at exit
    std::atomic<bool> hung{false};
    t->post([&] {
        hung = true;
        // pause() returns after a handled signal, so the loop is what keeps the thread stuck.
        for (;;) pause();
    });
    ASSERT_TRUE(eventually([&] { return hung.load(); }, 2000));
    const auto start = std::chrono::steady_clock::now();
    t->quitAndJoin(200);
    // The limit given was 200 ms; the wide margin allows for a slow machine while still telling it
    // from an endless join.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // After the end, posts stay queued and calls time out.
    int out = 0;
    EXPECT_FALSE(t->call<int>([] { return 1; }, out, 50));
}

TEST(VstHostText, ClassIdText) {
    Steinberg::TUID id;
    // 17 is 0x11, so the bytes are 00, 11, 22 up to FF and the text shows where each one lands:
    // the first four, 00 11 22 33, come out as 33221100.
    for (int i = 0; i < 16; ++i) id[i] = char(i * 17);
    // COM order: the first three groups byte-reversed.
    EXPECT_EQ(vsthost::cidText(id), "33221100554477668899AABBCCDDEEFF");
    struct Case {
        const char* text;
        bool ok;
    };
    // Exactly 32 hex digits of either case are accepted. Two rows are one digit short or long;
    // those with a dash, brace or space have 32 characters, so a length check alone would let them
    // through.
    const Case cases[] = {
        {"33221100554477668899AABBCCDDEEFF", true},
        {"33221100554477668899aabbccddeeff", true},
        {"33221100554477668899AABBCCDDEEF", false},
        {"33221100554477668899AABBCCDDEEFF0", false},
        {"3322110055447766889-AABBCCDDEEFF", false},
        {"{3221100554477668899AABBCCDDEEFF", false},
        {"33221100 554477668899AABBCCDDEEF", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Steinberg::TUID back{};
        EXPECT_EQ(vsthost::parseCid(c.text, back), c.ok);
        if (c.ok) {
            // Parsing must undo the byte reversal of cidText(), so text and id convert both ways
            // without loss.
            EXPECT_EQ(std::memcmp(back, id, 16), 0);
        }
    }
}

TEST(VstHostText, StateBase64) {
    EXPECT_EQ(toBase64("abc", 3), "YWJj");
    EXPECT_EQ(toBase64("ab", 2), "YWI=");
    EXPECT_EQ(toBase64("", 0), "");
    struct Case {
        const char* text;
        const char* bytes;
    };
    // Decoding is lenient: line breaks, spaces and other foreign characters are skipped, and
    // padding may be missing or excessive. "YWI" carries 18 bits and gives two whole bytes; "Y"
    // carries 6, too few for one.
    const Case cases[] = {
        {"YWJj", "abc"}, {"YWJj\n", "abc"}, {"YW Jj", "abc"}, {"YWI=", "ab"},
        {"YWI", "ab"},   {"Y", ""},         {"=\x01*", ""},   {"YW\r\nJj==", "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<uint8_t> got = fromBase64(c.text);
        EXPECT_EQ(std::string(got.begin(), got.end()), c.bytes);
    }
}

TEST(VstHostParams, ChangesAndTransfers) {
    vsthost::ParamChanges changes;
    changes.resize(2);
    vsthost::ParamTransfer transfer;
    transfer.resize(3);
    EXPECT_TRUE(transfer.add(1, 0.25));
    EXPECT_TRUE(transfer.add(2, 0.5));
    EXPECT_TRUE(transfer.add(1, 0.75));
    // Parameter 1 took two of the three places: a transfer holds single changes, and they are
    // merged per parameter only by moveTo().
    EXPECT_FALSE(transfer.add(3, 1.0));  // full: the newest is dropped
    transfer.moveTo(changes);
    // One queue per parameter; a later change at the same offset replaces
    // the earlier one.
    ASSERT_EQ(changes.getParameterCount(), 2);
    Steinberg::int32 offset;
    Steinberg::Vst::ParamValue v;
    auto* q1 = changes.getParameterData(0);
    EXPECT_EQ(q1->getParameterId(), 1u);
    ASSERT_EQ(q1->getPointCount(), 1);
    q1->getPoint(0, offset, v);
    EXPECT_DOUBLE_EQ(v, 0.75);
    EXPECT_EQ(changes.getParameterData(1)->getParameterId(), 2u);
    // A third parameter does not fit the two slots.
    Steinberg::int32 index;
    // With no slot free the result is null, so callers have to check it before adding points.
    EXPECT_EQ(changes.addParameterData(9, index), nullptr);
    EXPECT_EQ(changes.getParameterData(2), nullptr);
    changes.clear();
    EXPECT_EQ(changes.getParameterCount(), 0);
    // Points stay in offset order.
    auto* q = changes.addParameterData(4, index);
    q->addPoint(100, 0.1, index);
    q->addPoint(10, 0.2, index);
    q->getPoint(0, offset, v);
    EXPECT_EQ(offset, 10);
    // From a block's output changes: the last point of each parameter.
    q->addPoint(200, 0.9, index);
    vsthost::ParamTransfer out;
    out.resize(4);
    // Parameter 4 now has 0.2 at offset 10, 0.1 at 100 and 0.9 at 200. Only the last is handed on,
    // so the second next() finds nothing.
    out.addFrom(changes);
    Steinberg::Vst::ParamID id;
    ASSERT_TRUE(out.next(id, v, offset));
    EXPECT_EQ(id, 4u);
    EXPECT_DOUBLE_EQ(v, 0.9);
    EXPECT_FALSE(out.next(id, v, offset));
}

TEST(VstIdle, SaveIsDueWhenTheProcessorHasTheEditOrASecondPassed) {
    struct Case {
        int64_t pending, applied;
        uint64_t lastEdit, now;
        bool due;
    };
    // Times are in milliseconds. In the first row the applied count and the elapsed time would
    // each make a save due, so a pending value of -1 has to be checked before either. Otherwise a
    // save is due once applied reaches pending, or when more than 1000 have passed since the last
    // edit.
    const Case cases[] = {
        {-1, 10, 0, 5000, false},   // nothing pending
        {3, 3, 1000, 1000, true},   // the processor took the edit
        {3, 5, 1000, 1000, true},
        {3, 2, 1000, 1500, false},  // not yet, and less than a second
        {3, 2, 1000, 2000, false},  // exactly a second is not more than one
        {3, 2, 1000, 2001, true},   // no processing: after a second
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pending << " " << c.applied << " " << c.now);
        EXPECT_EQ(vst::saveIsDue(c.pending, c.applied, c.lastEdit, c.now), c.due);
    }
}

TEST(VstScanRules, FolderWalk) {
    TempDir dir;
    namespace fs = std::filesystem;
    const std::string root = dir.path() + "/root";
    auto touch = [](const std::string& p) {
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream(p) << "x";
    };
    // A is a bundle, a folder that counts as one module; the other modules are plain files. The
    // extension matches in any case.
    fs::create_directories(root + "/A.vst3/Contents/x86_64-linux");
    touch(root + "/A.vst3/Contents/x86_64-linux/A.so");
    touch(root + "/B.VST3");
    touch(root + "/sub/deeper/C.vst3");
    // Neither this nor the next name is a module: here the last extension is .bak, and ".vst3" has
    // no name before the dot.
    touch(root + "/D.vst3.bak");
    touch(root + "/.vst3");
    touch(root + "/sub/E.Vst3");
    fs::create_directories(dir.path() + "/elsewhere");
    touch(dir.path() + "/elsewhere/F.vst3");
    // Links to folders are not followed, whether met inside a root or given as a root themselves,
    // so F appears in neither form.
    fs::create_directory_symlink(dir.path() + "/elsewhere", root + "/linked");
    fs::create_directory_symlink(dir.path() + "/elsewhere", dir.path() + "/linkroot");
    fs::create_directories(root + "/closed");
    touch(root + "/closed/G.vst3");
    // A folder that cannot be listed must not stop the walk or lose the modules beside it.
    fs::permissions(root + "/closed", fs::perms::none);

    // The root is given twice, once with a slash at the end, yet each module may appear once and
    // without a doubled slash. The number and the relative path add nothing.
    Json folders = Json::array().push(root).push(root + "/").push(dir.path() + "/linkroot").push(42).push("relative");
    std::vector<std::string> got = vst::collectModules(folders, false);
    // Restored before the checks, because a folder without permissions could not be emptied when
    // the test's files are deleted.
    fs::permissions(root + "/closed", fs::perms::owner_all);
    std::vector<std::string> want = {root + "/A.vst3", root + "/B.VST3", root + "/sub/E.Vst3",
                                     root + "/sub/deeper/C.vst3"};
    // The result is expected in byte order, where capitals come first: "sub/E.Vst3" stands before
    // "sub/deeper".
    std::sort(want.begin(), want.end());
    if (geteuid() == 0) {
        // Root reads the closed folder all the same.
        want.push_back(root + "/closed/G.vst3");
        std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(got, want);
    EXPECT_TRUE(vst::collectModules(Json(), false).empty());

    // A bundle's stamp follows the newest file inside it.
    const int64_t before = vst::moduleStamp(root + "/A.vst3");
    const std::string so = root + "/A.vst3/Contents/x86_64-linux/A.so";
    // Changing a file's time leaves the times of the folders above it alone, so a stamp taken from
    // the bundle folder itself would miss this.
    fs::last_write_time(so, fs::last_write_time(so) + std::chrono::seconds(10));
    EXPECT_GT(vst::moduleStamp(root + "/A.vst3"), before);
    EXPECT_EQ(vst::moduleStamp(root + "/missing.vst3"), INT64_MIN);
}

TEST(VstScanRules, ScanOutput) {
    struct Case {
        const char* output;
        const char* result;  // compact JSON, or "" for none
    };
    // The last object wins and chatter before it is dropped, even with braces in it. A stray
    // closing brace after the object spoils the result, as does an object that is cut short or not
    // valid JSON.
    const Case cases[] = {
        {R"({"path":"/a","ok":true,"plugins":[]})"
         "\n",
         R"({"path":"/a","ok":true,"plugins":[]})"},
        {"module chatter {x}\n{\"path\":\"/a\",\"ok\":false,\"error\":\"e\"}\r\n", R"({"path":"/a","ok":false,"error":"e"})"},
        {"{\"path\":\"/a\",\"ok\":true}\nstray }\n", ""},
        {"{\"path\":\"/a\",\"ok\":true}{\"path\":\"/b\",\"ok\":true}", R"({"path":"/b","ok":true})"},
        {"", ""},
        {"}{\"path\"", ""},
        {"{\"path\":\"/a\",\"ok\":tru}", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        Json r = vst::parseScanOutput(c.output);
        EXPECT_EQ(r.isNull() ? std::string() : r.dump(), c.result);
    }
}

namespace {

std::string bundle(const char* name) { return std::string(MIVORA_TEST_VST3_DIR) + "/mivora-test-" + name + ".vst3"; }

// Goes through a TUID so that the text has the same byte order as the ids cidText() writes
// elsewhere.
std::string cidOf(int kind) {
    Steinberg::FUID f(MIVORA_TP_PROCESSOR_UID(kind));
    Steinberg::TUID t;
    f.toTUID(t);
    return vsthost::cidText(t);
}

// Interleaved stereo: frame i sits at 2i and 2i + 1. Different amplitudes for the sides make
// swapped or mixed channels visible.
std::vector<float> block(int frames, float left, float right) {
    std::vector<float> b(size_t(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        b[size_t(i) * 2] = left * std::sin(0.1f * float(i));
        b[size_t(i) * 2 + 1] = right * std::sin(0.1f * float(i));
    }
    return b;
}

}  // namespace

TEST(VstFilterInProcess, PassesThroughUntilReadyThenProcesses) {
    auto f = makeAudioFilter("vst");
    ASSERT_TRUE(f);
    // These two names are the key under which findInstance() and setParam() reach the filter's
    // instance below.
    f->bind("ch", "fx");
    f->configure(Json::object());
    EXPECT_EQ(f->stats().dump(), R"({"status":"empty"})");

    f->configure(Json::object().set("path", bundle("gain")).set("cid", cidOf(MIVORA_TP_GAIN)).set("state", ""));
    const std::vector<float> in = block(480, 0.5f, 0.25f);
    std::vector<float> b = in;
    f->process(b.data(), 480);
    // Loading may already be over by now, so the pass-through check is conditional. The status is
    // read after the block: if it is still "loading" here, it was so during process() too.
    if (f->stats().get("status").asString() == "loading") {
        EXPECT_EQ(b, in);
    }
    ASSERT_TRUE(eventually([&] { return f->stats().get("status").asString() == "ready"; }, 10000))
        << f->stats().dump();
    EXPECT_DOUBLE_EQ(f->stats().get("latencyMs").asNumber(0), 5.0);
    EXPECT_TRUE(findInstance("ch", "fx"));

    // Unity at the default parameter; blocks of 0 or 481 frames pass.
    b = in;
    f->process(b.data(), 480);
    for (size_t i = 0; i < b.size(); ++i) ASSERT_FLOAT_EQ(b[i], in[i]);
    std::vector<float> big = block(481, 0.5f, 0.5f), bigIn = big;
    f->process(big.data(), 481);
    EXPECT_EQ(big, bigIn);

    // A parameter edit reaches the processor at its next block.
    std::string error;
    ASSERT_TRUE(vst::setParam("ch", "fx", MIVORA_TP_GAIN_PARAM, 0.25, &error)) << error;
    b = in;
    f->process(b.data(), 480);
    // The test plug-in answers 0.25 with half the gain, so a left sample of 0.5 becomes 0.25.
    for (size_t i = 0; i < b.size(); ++i) ASSERT_FLOAT_EQ(b[i], in[i] * 0.5f);

    // Mono input: the average of both sides, on both sides.
    f->configure(Json::object().set("path", bundle("mono")).set("cid", cidOf(MIVORA_TP_MONO)));
    // The old instance must be out of reach as soon as configure() returns; finding none yet, or
    // already the new one, is equally right.
    EXPECT_FALSE(findInstance("ch", "fx") && findInstance("ch", "fx")->path == bundle("gain"));
    ASSERT_TRUE(eventually([&] { return f->stats().get("status").asString() == "ready"; }, 10000));
    b = in;
    f->process(b.data(), 480);
    for (int i = 0; i < 480; ++i) {
        // Where the sine peaks, 0.5 on the left and 0.25 on the right give 0.375 on both sides.
        const float avg = (in[size_t(i) * 2] + in[size_t(i) * 2 + 1]) * 0.5f;
        ASSERT_FLOAT_EQ(b[size_t(i) * 2], avg);
        ASSERT_FLOAT_EQ(b[size_t(i) * 2 + 1], avg);
    }
    f.reset();
    EXPECT_FALSE(findInstance("ch", "fx"));
}

TEST(VstFilterInProcess, TwoFiltersShareOneModule) {
    auto a = makeAudioFilter("vst"), b = makeAudioFilter("vst");
    a->bind("c1", "f");
    b->bind("c2", "f");
    const Json p = Json::object().set("path", bundle("gain")).set("cid", cidOf(MIVORA_TP_GAIN));
    a->configure(p);
    b->configure(p);
    ASSERT_TRUE(eventually(
        [&] { return a->stats().get("status").asString() == "ready" && b->stats().get("status").asString() == "ready"; },
        10000));
    EXPECT_EQ(findInstance("c1", "f")->module, findInstance("c2", "f")->module);
    // A weak pointer, so that the test itself does not keep the module loaded.
    std::weak_ptr<VstModule> module = findInstance("c1", "f")->module;
    a.reset();
    // The other instance keeps the module loaded.
    std::vector<float> buf = block(480, 0.5f, 0.5f), in = buf;
    int dummy = 0;
    // Tasks run in order, so an empty call returns only after the work queued before it, including
    // what the reset above left to do.
    vstThread().call<int>([] { return 0; }, dummy, 5000);  // the unload has run
    EXPECT_FALSE(module.expired());
    b->process(buf.data(), 480);
    EXPECT_EQ(buf, in);
    b.reset();
    vstThread().call<int>([] { return 0; }, dummy, 5000);
    // With the second filter gone nothing holds the module any more, and it must be released
    // rather than cached.
    EXPECT_TRUE(module.expired());
}
