// The VST 3 host's pieces on their own: the plug-in thread and its fault
// guard, its run loop, class id text, state text, parameter queues, the idle
// saving rule, the scan's folder walk and output reading, the filter in
// process with the test plug-ins, and hosts as objects (two in one process,
// one destroyed with a plug-in loaded).
#include "libs/common/base64.h"
#include "libs/seams/audio_filter.h"
#include "support/engine_process.h"
#include "support/fake_services.h"
#include "engine/vst/test_bundles.h"
#include "test_plugin_ids.h"
#include "vst/vst_guard.h"
#include "vst/vst_host.h"
#include "vst/vst_instance.h"
#include "vst/vst_interfaces.h"
#include "vst/vst_scan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

volatile uintptr_t gBadAddress = 16;  // opaque to the compiler
volatile int* badAddress() { return reinterpret_cast<volatile int*>(gBadAddress); }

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
    EXPECT_EQ(guarded([&] {
                  inner = guarded([] { *badAddress() = 1; });
                  after = 1;
              }),
              0u);
    EXPECT_EQ(inner, kFaultAccess);
    EXPECT_EQ(after, 1);
}

TEST(VstPluginThread, TasksRunInOrderAndSurviveFaults) {
    CollectingEvents events;
    VstHost host(events);
    std::vector<int> order;
    std::atomic<int> done{0};
    ASSERT_TRUE(host.post([&] { order.push_back(1); }));
    host.post([&] { *badAddress() = 1; });  // logged, the loop goes on
    host.post([&] { throw std::runtime_error("x"); });
    host.post([&] {
        order.push_back(2);
        done = 1;
    });
    ASSERT_TRUE(eventually([&] { return done.load() == 1; }, 5000));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    // A call whose task faults never gets a result.
    EXPECT_FALSE(host.call([]() -> int { *badAddress() = 1; return 1; }, 2000ms));
    // An exception reaches the caller.
    EXPECT_THROW(host.call([]() -> int { throw std::runtime_error("x"); }, 2000ms), std::runtime_error);
    // A call from the plug-in thread runs inline, even inside a task.
    auto inner = host.call(
        [&] {
            return host.onPluginThread() && host.call([] { return 5; }, 0ms) == std::optional<int>(5);
        },
        2000ms);
    ASSERT_TRUE(inner);
    EXPECT_TRUE(*inner);
}

TEST(VstPluginThread, ACallThatTimesOutLetsItsTaskFinishLater) {
    CollectingEvents events;
    VstHost host(events);
    std::atomic<bool> release{false}, finished{false};
    EXPECT_FALSE(host.call(
        [&] {
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            finished = true;
            return 1;
        },
        100ms));
    release = true;
    EXPECT_TRUE(eventually([&] { return finished.load(); }, 5000));
    // The thread still serves calls.
    EXPECT_EQ(host.call([] { return 3; }, 2000ms), std::optional<int>(3));
}

namespace {

// A view's handlers as the run loop sees them: counted calls, a reference
// count that must come back to one.
class CountingHandler final : public Steinberg::Linux::IEventHandler, public Steinberg::Linux::ITimerHandler {
public:
    void PLUGIN_API onFDIsSet(Steinberg::Linux::FileDescriptor fd) override {
        char c;
        if (read(fd, &c, 1) == 1) ++readable;
    }
    void PLUGIN_API onTimer() override {
        if (++timer == 2) *badAddress() = 1;  // logged: the next tick comes all the same
    }
    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID, void** obj) override {
        *obj = nullptr;
        return Steinberg::kNoInterface;
    }
    Steinberg::uint32 PLUGIN_API addRef() override { return ++refs; }
    Steinberg::uint32 PLUGIN_API release() override { return --refs; }
    std::atomic<int> readable{0}, timer{0};
    std::atomic<Steinberg::uint32> refs{1};
};

}  // namespace

TEST(VstPluginThread, RunLoopHandlersRunOnTheThreadUntilUnregistered) {
    CollectingEvents events;
    VstHost host(events);
    CountingHandler a, b, clock;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    auto& loop = host.runLoop();
    auto onThread = [&](auto fn) { return host.call(fn, 2000ms); };
    // Two handlers on one descriptor: both are told.
    ASSERT_EQ(onThread([&] {
                  return loop.registerEventHandler(&a, fds[0]) == Steinberg::kResultOk &&
                         loop.registerEventHandler(&b, fds[0]) == Steinberg::kResultOk &&
                         loop.registerTimer(&a, 10) == Steinberg::kResultOk;
              }),
              std::optional<bool>(true));
    EXPECT_EQ(a.refs.load(), 3u);  // one reference per registration
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    // The timer survives its own fault at the second tick.
    EXPECT_TRUE(eventually([&] { return a.readable.load() + b.readable.load() == 1 && a.timer.load() >= 3; }, 5000));
    // One handler leaves: the other still hears the descriptor.
    onThread([&] { return loop.unregisterEventHandler(&b); });
    EXPECT_EQ(b.refs.load(), 1u);
    ASSERT_EQ(write(fds[1], "y", 1), 1);
    EXPECT_TRUE(eventually([&] { return a.readable.load() + b.readable.load() == 2; }, 5000));
    // An unregistered timer does not tick while another of its period ticks
    // four times.
    onThread([&] { return loop.unregisterTimer(&a) == Steinberg::kResultOk && loop.registerTimer(&clock, 10) == Steinberg::kResultOk; });
    EXPECT_EQ(a.refs.load(), 2u);
    const int ticks = a.timer.load();
    ASSERT_TRUE(eventually([&] { return clock.timer.load() >= 4; }, 5000));
    EXPECT_EQ(a.timer.load(), ticks);
    // Every reference taken is given back.
    EXPECT_EQ(onThread([&] { return loop.unregisterEventHandler(&a); }), std::optional<Steinberg::tresult>(Steinberg::kResultOk));
    EXPECT_EQ(onThread([&] { return loop.unregisterEventHandler(&a); }), std::optional<Steinberg::tresult>(Steinberg::kResultFalse));
    onThread([&] { return loop.unregisterTimer(&clock); });
    EXPECT_EQ(a.refs.load(), 1u);
    EXPECT_EQ(clock.refs.load(), 1u);
    host.shutDown();
    close(fds[0]);
    close(fds[1]);
}

TEST(VstPluginThread, ShutDownLeavesAHungThreadBehindInBoundedTime) {
    CollectingEvents events;
    auto* host = new VstHost(events);  // left behind with its thread, as at exit
    std::atomic<bool> hung{false};
    host->post([&hung, host] {
        hung = true;
        (void)host;
        for (;;) pause();
    });
    ASSERT_TRUE(eventually([&] { return hung.load(); }, 2000));
    const auto start = std::chrono::steady_clock::now();
    host->shutDown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // After the end, posts are refused and calls answer nothing.
    EXPECT_FALSE(host->post([] {}));
    EXPECT_FALSE(host->call([] { return 1; }, 50ms));
}

TEST(VstHostText, ClassIdText) {
    Steinberg::TUID id;
    for (int i = 0; i < 16; ++i) id[i] = char(i * 17);
    // COM order: the first three groups byte-reversed.
    EXPECT_EQ(vsthost::cidText(id), "33221100554477668899AABBCCDDEEFF");
    struct Case {
        const char* text;
        bool ok;
    };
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
            EXPECT_EQ(std::memcmp(back, id, 16), 0);
        }
    }
}

TEST(VstHostText, StateBase64) {
    // Saved states come back as they were written.
    std::string every;
    for (int i = 0; i < 256; ++i) every += char(i);
    for (const std::string& bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"), every})
        EXPECT_EQ(stateBytes(base64Encode(bytes)), bytes);
    // Texts of other writers are read as they always were.
    struct Case {
        const char* text;
        const char* bytes;
    };
    const Case cases[] = {
        {"YWJj", "abc"}, {"YWJj\n", "abc"}, {"YW Jj", "abc"}, {"YWI=", "ab"},
        {"YWI", "ab"},   {"Y", ""},         {"=\x01*", ""},   {"YW\r\nJj==", "abc"},
        {"YW==Jj", "abc"}, {"YWJjZ", "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(stateBytes(c.text), c.bytes);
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
        EXPECT_EQ(saveIsDue(c.pending, c.applied, c.lastEdit, c.now), c.due);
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
    fs::create_directories(root + "/A.vst3/Contents/x86_64-linux");
    touch(root + "/A.vst3/Contents/x86_64-linux/A.so");
    touch(root + "/B.VST3");
    touch(root + "/sub/deeper/C.vst3");
    touch(root + "/D.vst3.bak");
    touch(root + "/.vst3");
    touch(root + "/sub/E.Vst3");
    fs::create_directories(dir.path() + "/elsewhere");
    touch(dir.path() + "/elsewhere/F.vst3");
    fs::create_directory_symlink(dir.path() + "/elsewhere", root + "/linked");
    fs::create_directory_symlink(dir.path() + "/elsewhere", dir.path() + "/linkroot");
    fs::create_directories(root + "/closed");
    touch(root + "/closed/G.vst3");
    fs::permissions(root + "/closed", fs::perms::none);

    Json folders = Json::array().push(root).push(root + "/").push(dir.path() + "/linkroot").push(42).push("relative");
    std::vector<std::string> got = vst::collectModules(folders, false);
    fs::permissions(root + "/closed", fs::perms::owner_all);
    std::vector<std::string> want = {root + "/A.vst3", root + "/B.VST3", root + "/sub/E.Vst3",
                                     root + "/sub/deeper/C.vst3"};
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
    fs::last_write_time(so, fs::last_write_time(so) + std::chrono::seconds(10));
    EXPECT_GT(vst::moduleStamp(root + "/A.vst3"), before);
    EXPECT_EQ(vst::moduleStamp(root + "/missing.vst3"), INT64_MIN);
}

TEST(VstScanRules, ScanOutput) {
    struct Case {
        const char* output;
        const char* result;  // compact JSON, or "" for none
    };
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

std::vector<float> block(int frames, float left, float right) {
    std::vector<float> b(size_t(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        b[size_t(i) * 2] = left * std::sin(0.1f * float(i));
        b[size_t(i) * 2 + 1] = right * std::sin(0.1f * float(i));
    }
    return b;
}

Json gainParams() { return Json::object().set("path", bundle("gain")).set("cid", cidOf(MIVORA_TP_GAIN)); }

bool ready(AudioFilter& f) { return f.stats().get("status").asString() == "ready"; }

// A host of the test's own, its events collected.
class VstFilterInProcess : public ::testing::Test {
protected:
    CollectingEvents events;
    VstHost host{events};
};

}  // namespace

TEST_F(VstFilterInProcess, PassesThroughUntilReadyThenProcesses) {
    auto f = host.makeFilter();
    ASSERT_TRUE(f);
    f->bind("ch", "fx");
    f->configure(Json::object());
    EXPECT_EQ(f->stats().dump(), R"({"status":"empty"})");

    f->configure(gainParams().set("state", ""));
    const std::vector<float> in = block(480, 0.5f, 0.25f);
    std::vector<float> b = in;
    f->process(b.data(), 480);
    if (f->stats().get("status").asString() == "loading") {
        EXPECT_EQ(b, in);
    }
    ASSERT_TRUE(eventually([&] { return ready(*f); }, 10000)) << f->stats().dump();
    EXPECT_DOUBLE_EQ(f->stats().get("latencyMs").asNumber(0), 5.0);
    EXPECT_TRUE(host.instances().find("ch", "fx"));

    // Unity at the default parameter; blocks of 0 or 481 frames pass.
    b = in;
    f->process(b.data(), 480);
    for (size_t i = 0; i < b.size(); ++i) ASSERT_FLOAT_EQ(b[i], in[i]);
    std::vector<float> big = block(481, 0.5f, 0.5f), bigIn = big;
    f->process(big.data(), 481);
    EXPECT_EQ(big, bigIn);

    // The plug-in reports a new latency and changed values (flags 12): the
    // latency is read again and a save is scheduled.
    auto inst = host.instances().find("ch", "fx");
    ASSERT_TRUE(inst);
    auto pending = host.call(
        [&] {
            inst->latency.store(0);
            inst->handler->restartComponent(12);
            return inst->pendingSave;
        },
        5000ms);
    ASSERT_TRUE(pending);
    EXPECT_EQ(inst->latency.load(), MIVORA_TP_LATENCY);
    EXPECT_EQ(*pending, inst->editCount.load());
    inst.reset();

    // A parameter edit reaches the processor at its next block.
    Result<> set = host.setParam("ch", "fx", MIVORA_TP_GAIN_PARAM, 0.25);
    ASSERT_TRUE(set) << set.failure().reason;
    b = in;
    f->process(b.data(), 480);
    for (size_t i = 0; i < b.size(); ++i) ASSERT_FLOAT_EQ(b[i], in[i] * 0.5f);

    // Mono input: the average of both sides, on both sides.
    f->configure(Json::object().set("path", bundle("mono")).set("cid", cidOf(MIVORA_TP_MONO)));
    EXPECT_FALSE(host.instances().find("ch", "fx") && host.instances().find("ch", "fx")->path == bundle("gain"));
    ASSERT_TRUE(eventually([&] { return ready(*f); }, 10000));
    b = in;
    f->process(b.data(), 480);
    for (int i = 0; i < 480; ++i) {
        const float avg = (in[size_t(i) * 2] + in[size_t(i) * 2 + 1]) * 0.5f;
        ASSERT_FLOAT_EQ(b[size_t(i) * 2], avg);
        ASSERT_FLOAT_EQ(b[size_t(i) * 2 + 1], avg);
    }
    f.reset();
    EXPECT_FALSE(host.instances().find("ch", "fx"));
}

TEST_F(VstFilterInProcess, TwoFiltersShareOneModule) {
    auto a = host.makeFilter(), b = host.makeFilter();
    a->bind("c1", "f");
    b->bind("c2", "f");
    a->configure(gainParams());
    b->configure(gainParams());
    ASSERT_TRUE(eventually([&] { return ready(*a) && ready(*b); }, 10000));
    EXPECT_EQ(host.instances().find("c1", "f")->module, host.instances().find("c2", "f")->module);
    std::weak_ptr<VstModule> module = host.instances().find("c1", "f")->module;
    a.reset();
    // The other instance keeps the module loaded.
    std::vector<float> buf = block(480, 0.5f, 0.5f), in = buf;
    host.call([] { return 0; }, 5000ms);  // the unload has run
    EXPECT_FALSE(module.expired());
    b->process(buf.data(), 480);
    EXPECT_EQ(buf, in);
    b.reset();
    host.call([] { return 0; }, 5000ms);
    EXPECT_TRUE(module.expired());
}

TEST(VstHostTest, TwoHostsInOneProcessAreIndependent) {
    CollectingEvents eventsA, eventsB;
    auto hostA = std::make_unique<VstHost>(eventsA);
    auto hostB = std::make_unique<VstHost>(eventsB);
    // The same channel and filter names in both.
    auto fa = hostA->makeFilter(), fb = hostB->makeFilter();
    fa->bind("ch", "fx");
    fb->bind("ch", "fx");
    fa->configure(gainParams());
    fb->configure(gainParams());
    ASSERT_TRUE(eventually([&] { return ready(*fa) && ready(*fb); }, 10000));
    auto ia = hostA->instances().find("ch", "fx"), ib = hostB->instances().find("ch", "fx");
    ASSERT_TRUE(ia && ib);
    EXPECT_NE(ia, ib);
    EXPECT_NE(ia->module, ib->module);  // each host has its own module cache
    EXPECT_EQ(&ia->host, hostA.get());
    EXPECT_EQ(&ib->host, hostB.get());
    ia.reset();
    ib.reset();
    // A thread each.
    auto tidA = hostA->call([] { return gettid(); }, 5000ms), tidB = hostB->call([] { return gettid(); }, 5000ms);
    ASSERT_TRUE(tidA && tidB);
    EXPECT_NE(*tidA, *tidB);

    // An edit in one host reaches its filter and its events only.
    ASSERT_TRUE(hostA->setParam("ch", "fx", MIVORA_TP_GAIN_PARAM, 0.25));
    const std::vector<float> in = block(480, 0.5f, 0.5f);
    std::vector<float> a = in, b = in;
    fa->process(a.data(), 480);
    fb->process(b.data(), 480);
    EXPECT_FLOAT_EQ(a[2], in[2] * 0.5f);
    EXPECT_EQ(b, in);
    ASSERT_TRUE(eventually([&] { return !eventsA.named("vst.state").empty(); }, 5000));
    EXPECT_TRUE(eventsB.named("vst.state").empty());

    // One host ends; the other goes on.
    fb.reset();
    hostB.reset();
    EXPECT_TRUE(hostA->params("ch", "fx").get("ok").asBool(false));
    a = in;
    fa->process(a.data(), 480);
    EXPECT_FLOAT_EQ(a[2], in[2] * 0.5f);
}

namespace {
// Set when the thread it lives on ends (thread-local destructors run before
// a join returns).
struct ThreadEnd {
    std::atomic<bool>* flag = nullptr;
    ~ThreadEnd() {
        if (flag) flag->store(true);
    }
};
}  // namespace

TEST(VstHostTest, DestroyingAHostWithAnInstanceOpenEndsItsThread) {
    CollectingEvents events;
    auto host = std::make_unique<VstHost>(events);
    const std::string key = VstRegistry::key("ch", "fx");
    auto inst = std::make_shared<Instance>(*host, bundle("gain"), cidOf(MIVORA_TP_GAIN), "", key);
    host->instances().add(key, inst);
    host->post([inst] { inst->load("", ""); });
    ASSERT_TRUE(eventually([&] { return inst->statusNow() == VstStatus::Ready; }, 10000));
    std::weak_ptr<VstModule> module = inst->module;
    std::atomic<bool> ended{false};
    ASSERT_TRUE(host->call(
        [&] {
            thread_local ThreadEnd end;
            end.flag = &ended;
            return true;
        },
        5000ms));

    host.reset();
    // The thread was joined, after the plug-in was unloaded there.
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(inst->statusNow(), VstStatus::Failed);
    EXPECT_FALSE(inst->component);
    EXPECT_TRUE(module.expired());
}
