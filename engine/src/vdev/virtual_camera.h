// The engine's control of the virtual camera: the "vcam.*" commands, run as
// tasks on a worker thread of their own (registration, the kernel module,
// the reader services may block), the "vcam.state" events, the status and
// statistics objects, and the shared-memory writer the render thread feeds.
#pragma once

#include "libs/common/json.h"
#include "libs/common/task_loop.h"
#include "libs/protocol/virtual_camera_shm.h"

#include <atomic>
#include <string>

class EventSink;

class VirtualCamera {
public:
    VirtualCamera(EventSink& events, Clock& clock);
    ~VirtualCamera() { shutdown(); }
    VirtualCamera(const VirtualCamera&) = delete;
    VirtualCamera& operator=(const VirtualCamera&) = delete;

    // Dispatcher (render thread): each queues its task and returns at once;
    // the answers are "vcam.state" events.
    void start();
    void stop();
    void registerDevices(bool unregister);
    void remove();
    // Dispatcher: the status object, read at once.
    Json status() const;

    // Render thread.
    bool isOn() const { return on_.load(); }
    VirtualCameraShm& shm() { return shm_; }
    Json stats() const;

    // Main thread at exit, after the render thread has been joined: runs the
    // tasks still queued, joins the worker, lets go of the shared memory.
    // Every task is bounded (the authentication prompt of the module's
    // loading at 2 minutes, the services' commands at 10 s), so the join
    // has none of its own.
    void shutdown();

private:
    void startTask();
    void removeTask(bool announce);
    void registerTask(bool unregister);
    void emitState(const char* state, const std::string& message = {});
    Json buildStatus() const;

    EventSink& events_;
    // Worker only: the camera was started before (its device and services
    // stay until "vcam.remove"), so a later start is immediate.
    bool started_ = false;
    // Written by the worker, read by the render thread.
    std::atomic<bool> on_{false};
    // Render thread only (and main after the render thread has ended).
    VirtualCameraShm shm_;
    // The worker ("vcam"), last: its tasks use the fields above.
    TaskLoop worker_{"vcam"};
};
