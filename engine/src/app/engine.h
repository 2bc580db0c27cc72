// The engine object: owns every subsystem and the command table, and runs
// the engine's life from start-up to shut-down. Subsystems never see it;
// each is handed its events and collaborators by reference.
#pragma once

#include "core/command_queue.h"
#include "core/command_table.h"
#include "core/command_workers.h"
#include "core/events.h"

#include <atomic>
#include <memory>

class AudioMixer;
class BrowserHost;
class Compositor;
class MediaCache;
class Outputs;
class PhoneLink;
class RenderLoop;
class VirtualAudio;
class VirtualCamera;
class VstHost;

class Engine {
public:
    Engine();
    // Frees the subsystems run() made and stopped, in the reverse order of
    // their making; an Engine that never ran has none.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Main thread: start-up ("fatal" and 2 without a usable GPU), the
    // command reader on standard input until "quit" or its end, shut-down
    // (every subsystem stopped and its threads joined), "exit". Returns the
    // exit code.
    int run();
    // After run(): a worker was still held by a call it cannot interrupt at
    // shut-down and uses this object; it must then not be destroyed.
    bool workerLeftBehind() const { return workerLeftBehind_; }

private:
    CommandTable makeCommandTable();

    // Reading thread.
    void cmdHello(const Json& cmd);
    void cmdQuit(const Json& cmd);
    void cmdDevices(const Json& cmd);
    void cmdPhoneInfo(const Json& cmd);
    // Worker thread.
    void cmdEncodersProbe(const Json& cmd);
    void cmdVst(const Json& cmd);
    // Render thread.
    void cmdSceneSet(const Json& cmd);
    void cmdSourceRect(const Json& cmd);
    void cmdMediaControl(const Json& cmd);
    void cmdSourceMessage(const Json& cmd);
    void cmdRankData(const Json& cmd);
    void cmdSourceSelect(const Json& cmd);
    void cmdPreviewRect(const Json& cmd);
    void cmdPreviewConfig(const Json& cmd);
    void cmdCanvasSet(const Json& cmd);
    void cmdSnapshot(const Json& cmd);
    void cmdAudioChannels(const Json& cmd);
    void cmdAudioChannel(const Json& cmd);
    void cmdAudioMonitor(const Json& cmd);
    void cmdDebugStall(const Json& cmd);
    void cmdDebugEncodeFile(const Json& cmd);
    void cmdRecordStart(const Json& cmd);
    void cmdRecordStop(const Json& cmd);
    void cmdStreamStart(const Json& cmd);
    void cmdStreamStop(const Json& cmd);
    void cmdPreviewAttach(const Json& cmd);
    void cmdProjectorOpen(const Json& cmd);
    void cmdProjectorClose(const Json& cmd);
    void cmdAlertPlay(const Json& cmd);
    void cmdAlertPrime(const Json& cmd);
    void cmdAlertClear(const Json& cmd);
    void cmdVcamStart(const Json& cmd);
    void cmdVcamStop(const Json& cmd);
    void cmdVcamRegister(const Json& cmd);
    void cmdVcamUnregister(const Json& cmd);
    void cmdVcamRemove(const Json& cmd);
    void cmdVcamStatus(const Json& cmd);
    void cmdVaudioSet(const Json& cmd);
    void cmdBrowserKeep(const Json& cmd);
    void cmdBrowserSamples(const Json& cmd);
    void cmdBrowserEvent(const Json& cmd);
    void cmdBrowserReload(const Json& cmd);
    void cmdPhoneRekey(const Json& cmd);

    FdEventSink events_;
    // Set from start; cleared once by "quit" or at the end of input. The
    // reader and the render thread end when they see it cleared.
    std::atomic<bool> running_{true};
    CommandQueue commands_;
    const CommandTable table_;
    // The VST 3 host: made before the audio engine, whose "vst" filters it
    // makes and which must let go of them first; shut down after the mixer.
    std::unique_ptr<VstHost> vst_;
    // Worker rows and the encoder announcement; stopped first at shut-down,
    // since their jobs reach into every subsystem.
    CommandWorkers workers_;
    bool workerLeftBehind_ = false;
    // Made in order by run(): the audio engine's sample clock starts once
    // the GPU is up, and the others are handed the audio engine.
    std::unique_ptr<AudioMixer> audio_;
    // Pages' videos and sounds cached on disk for the browser host (its
    // worker starts with the first page); stopped after the host's thread
    // has ended, so no parked request's callback outlives the host.
    std::unique_ptr<MediaCache> mediaCache_;
    // The web pages of "browser" sources; its host thread starts with the
    // first page and is joined after the render thread.
    std::unique_ptr<BrowserHost> browser_;
    std::unique_ptr<Compositor> compositor_;
    std::unique_ptr<Outputs> outputs_;
    // The virtual camera's worker runs from start-up to shut-down; the
    // microphone is a sink of the audio engine from its first turn-on.
    std::unique_ptr<VirtualCamera> vcam_;
    std::unique_ptr<VirtualAudio> vaudio_;
    // The phone link's addresses and pass phrase; made before the reader
    // starts ("phone.info" runs there) and kept to the end.
    std::unique_ptr<PhoneLink> phone_;
    std::unique_ptr<RenderLoop> renderLoop_;
};
