// The run loop a host offers plug-in views through their plug frame: their
// file descriptors and timers, served by the host's plug-in thread (its
// TaskLoop), each call under the fault guard.
#pragma once

#include "libs/common/task_loop.h"

#include <pluginterfaces/gui/iplugview.h>

#include <vector>

class VstRunLoop final : public Steinberg::Linux::IRunLoop {
public:
    explicit VstRunLoop(TaskLoop& loop) : loop_(loop) {}
    // Handlers still registered are left as they are: their plug-ins may be
    // unloaded, so they are not called, not even to be released.
    ~VstRunLoop() = default;

    // Plug-in thread (views register and unregister from their attached and
    // removed calls). Each registration takes one reference, which its
    // unregistration gives back.
    Steinberg::tresult PLUGIN_API registerEventHandler(Steinberg::Linux::IEventHandler* handler,
                                                       Steinberg::Linux::FileDescriptor fd) override;
    Steinberg::tresult PLUGIN_API unregisterEventHandler(Steinberg::Linux::IEventHandler* handler) override;
    Steinberg::tresult PLUGIN_API registerTimer(Steinberg::Linux::ITimerHandler* handler,
                                                Steinberg::Linux::TimerInterval ms) override;
    Steinberg::tresult PLUGIN_API unregisterTimer(Steinberg::Linux::ITimerHandler* handler) override;
    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;
    // A member of the host: the count does not free it.
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

private:
    // Plug-in thread: every handler of a readable descriptor, each looked up
    // again before it is called (an earlier one may unregister it).
    void dispatch(int fd);
    Steinberg::tresult drop(Steinberg::FUnknown* handler);

    struct Watch {
        Steinberg::Linux::IEventHandler* handler;
        int fd;
    };
    struct Timer {
        Steinberg::Linux::ITimerHandler* handler;
        TaskLoop::TimerId id;
    };
    TaskLoop& loop_;
    // Plug-in thread only. Several handlers may watch one descriptor; the
    // loop watches it once.
    std::vector<Watch> watches_;
    std::vector<Timer> timers_;
    std::vector<Steinberg::FUnknown*> held_;  // one entry per reference taken
};
