// VstHost: the VST 3 host of an engine. It owns the plug-in thread (a
// TaskLoop started by the first plug-in task: every call into a plug-in but
// its audio processing runs there, one task at a time, inside the fault
// guard, with the editors' X connection, the views' descriptors and timers,
// and a 50 ms idle tick), the registry of live instances, the module and
// scan caches, the editor windows and the host objects plug-ins are handed.
// The engine owns one and hands it its event sink; the audio engine gets its
// "vst" filters through makeFilter. Plug-in objects and filters reach it by
// reference, so they end before it.
#pragma once

#include "libs/common/failure.h"
#include "libs/common/json.h"
#include "libs/common/task_loop.h"
#include "vst/vst_editor.h"
#include "vst/vst_guard.h"
#include "vst/vst_module.h"
#include "vst/vst_registry.h"
#include "vst/vst_scan.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

class AudioFilter;
class EventSink;
class VstRunLoop;
namespace vsthost {
class MivoraHost;
}
// The SDK's types stay out of this header: the engine's other layers see the
// host without the SDK.
namespace Steinberg::Vst {
class IHostApplication;
}
namespace Steinberg::Linux {
class IRunLoop;
}

class VstHost {
public:
    // events: where "vst.state" and "vst.editor" go (any thread).
    explicit VstHost(EventSink& events);
    // shutDown, when it has not run, waiting for the plug-in thread as long
    // as it takes. A thread left behind by a hung plug-in still refers to
    // the host: the engine never destroys such a host.
    ~VstHost();
    VstHost(const VstHost&) = delete;
    VstHost& operator=(const VstHost&) = delete;

    // The audio filter factory's maker of "vst" filters (command thread).
    std::unique_ptr<AudioFilter> makeFilter();

    // Worker threads of the "vst." commands. Each waits for the plug-in
    // thread a bounded time (15 s for the editor, 5 s otherwise); failures
    // carry the user's text.
    Result<> editor(const std::string& channel, const std::string& filter, bool open);
    Json params(const std::string& channel, const std::string& filter);
    Result<> setParam(const std::string& channel, const std::string& filter, uint32_t id, double value);
    // "vst.scan" (see VstScanner::scan) and the program its children run.
    Json scan(const Json& folders, bool rescan, bool standard) { return scanner_.scan(folders, rescan, standard); }
    void setScanProgram(const std::string& path) { scanner_.setProgram(path); }

    // Main thread, after the mixer stopped: closes every editor, unloads
    // every plug-in (at most 3 s each) and ends the plug-in thread (at most
    // 3 s, else it is left behind). Later posts and calls do nothing. True
    // when the thread ended: only then may the host be destroyed.
    bool shutDown();

    // ---- For the plug-in objects of this host.

    // Any thread: queues task for the plug-in thread (the first post starts
    // it) and returns; the task runs under the fault guard, and a fault is
    // logged. False once the host shut down (the task is dropped).
    bool post(std::function<void()> task);
    // Any thread: runs fn on the plug-in thread under the fault guard and
    // waits at most timeout for its result: nothing at the time-out, after a
    // fault, or once the host shut down (a late task's result is dropped).
    // An exception fn throws reaches the caller. On the plug-in thread fn
    // runs at once.
    template <typename F>
    auto call(F&& fn, std::chrono::milliseconds timeout) -> std::optional<std::invoke_result_t<F&>>;
    bool onPluginThread() const { return loop_.onLoopThread(); }

    // The 50 ms tick of the plug-in thread: forwards the processors'
    // parameter changes to their controllers and saves states after edits.
    void idleTick();
    static constexpr std::chrono::milliseconds kIdle{50};

    EventSink& events() { return events_; }
    VstRegistry& instances() { return instances_; }
    VstModuleCache& modules() { return modules_; }
    // Plug-in thread only.
    VstEditors& editors() { return editors_; }
    Steinberg::Vst::IHostApplication& application();
    Steinberg::Linux::IRunLoop& runLoop();

private:
    // The plug-in thread runs from the first task on.
    bool startThread() { return loop_.onLoopThread() || loop_.start(); }

    EventSink& events_;
    TaskLoop loop_;
    VstRegistry instances_;
    VstModuleCache modules_;
    VstScanner scanner_;
    const std::unique_ptr<vsthost::MivoraHost> application_;
    const std::unique_ptr<VstRunLoop> runLoop_;
    VstEditors editors_;
    // shutDown with a bound on the wait for the plug-in thread.
    bool endThread(std::chrono::milliseconds threadWait);

    bool shutDown_ = false;     // main thread only
    bool threadEnded_ = false;  // main thread only
};

// Should the idle tick save now? pendingSave < 0: nothing pending.
bool saveIsDue(int64_t pendingSave, int64_t appliedEditCount, uint64_t lastEditMs, uint64_t nowMs);

template <typename F>
auto VstHost::call(F&& fn, std::chrono::milliseconds timeout) -> std::optional<std::invoke_result_t<F&>> {
    using T = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<T>, "a call gives its result back");
    if (!startThread()) return std::nullopt;
    auto result = loop_.call(
        [fn = std::forward<F>(fn)]() mutable {
            std::optional<T> value;
            std::exception_ptr error;
            // The exception is taken inside the guard, so that it reaches
            // the caller instead of counting as a fault.
            runGuarded([&] {
                try {
                    value.emplace(fn());
                } catch (...) {
                    error = std::current_exception();
                }
            });
            if (error) std::rethrow_exception(error);
            return value;
        },
        timeout);
    if (!result) return std::nullopt;
    return std::move(*result);
}
