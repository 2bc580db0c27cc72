/*
 * Ties plug-in handlers to the task loop: a registration adds a loop watch or timer, takes a
 * reference and notes it in held_, and an unregistration undoes these in reverse through drop.
 * Readable descriptors come back through dispatch, which fans one loop watch out to the handlers
 * that share it. The lists have no lock, so all of this must stay on the plug-in thread.
 */
#include "vst/vst_run_loop.h"

#include "vst/vst_guard.h"

#include <algorithm>
#include <sys/epoll.h>

using namespace Steinberg;

tresult PLUGIN_API VstRunLoop::registerEventHandler(Linux::IEventHandler* handler, Linux::FileDescriptor fd) {
    if (!handler || fd < 0) return kInvalidArgument;
    const bool watched = std::any_of(watches_.begin(), watches_.end(), [&](const Watch& w) { return w.fd == fd; });
    // The loop is asked before the reference is taken, so a refusal leaves nothing to undo.
    if (!watched && !loop_.watchFd(fd, EPOLLIN, [this, fd](uint32_t) { dispatch(fd); })) return kResultFalse;
    handler->addRef();
    watches_.push_back(Watch{handler, fd});
    held_.push_back(handler);
    return kResultOk;
}

tresult PLUGIN_API VstRunLoop::unregisterEventHandler(Linux::IEventHandler* handler) {
    std::vector<int> fds;
    for (auto it = watches_.begin(); it != watches_.end();) {
        if (it->handler != handler) {
            ++it;
            continue;
        }
        fds.push_back(it->fd);
        it = watches_.erase(it);
    }
    // The handler's entries are all gone by now, so a descriptor that another handler still
    // watches keeps its loop watch.
    for (int fd : fds)
        if (std::none_of(watches_.begin(), watches_.end(), [&](const Watch& w) { return w.fd == fd; }))
            loop_.unwatchFd(fd);
    return drop(handler);
}

tresult PLUGIN_API VstRunLoop::registerTimer(Linux::ITimerHandler* handler, Linux::TimerInterval ms) {
    if (!handler) return kInvalidArgument;
    // An interval of 0 becomes 1 ms and one of 90000 becomes 60000 ms.
    const auto interval = TaskLoop::Millis(std::clamp<Linux::TimerInterval>(ms, 1, 60000));
    const TaskLoop::TimerId id = loop_.every(interval, [handler] { runGuarded([&] { handler->onTimer(); }); });
    if (!id) return kResultFalse;
    handler->addRef();
    timers_.push_back(Timer{handler, id});
    held_.push_back(handler);
    return kResultOk;
}

tresult PLUGIN_API VstRunLoop::unregisterTimer(Linux::ITimerHandler* handler) {
    for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->handler != handler) {
            ++it;
            continue;
        }
        // The timer's callback holds a bare pointer, so it is cancelled before drop gives up the
        // reference that keeps the handler alive.
        loop_.cancel(it->id);
        it = timers_.erase(it);
    }
    return drop(handler);
}

tresult PLUGIN_API VstRunLoop::queryInterface(const TUID iid, void** obj) {
    if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, Linux::IRunLoop::iid)) {
        *obj = static_cast<Linux::IRunLoop*>(this);
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

void VstRunLoop::dispatch(int fd) {
    // Works from a copy, because a handler may register or unregister during its call and so
    // invalidate iterators into watches_. One added meanwhile waits for the next round.
    std::vector<Linux::IEventHandler*> handlers;
    for (const Watch& w : watches_)
        if (w.fd == fd) handlers.push_back(w.handler);
    for (Linux::IEventHandler* handler : handlers) {
        const bool still = std::any_of(watches_.begin(), watches_.end(),
                                       [&](const Watch& w) { return w.fd == fd && w.handler == handler; });
        if (still) runGuarded([&] { handler->onFDIsSet(fd); });
    }
}

tresult VstRunLoop::drop(FUnknown* handler) {
    auto it = std::find(held_.begin(), held_.end(), handler);
    if (it == held_.end()) return kResultFalse;
    // Each entry is erased before its release, and the search starts afresh, so the list is
    // already correct if the release runs plug-in code that comes back here.
    for (; it != held_.end(); it = std::find(held_.begin(), held_.end(), handler)) {
        held_.erase(it);
        handler->release();
    }
    return kResultOk;
}
