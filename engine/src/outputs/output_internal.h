// What the files of one Output share: its private state and thread bodies.
#pragma once

#include "libs/common/process.h"
#include "libs/common/task_loop.h"
#include "outputs/bitrate_adapter.h"
#include "outputs/encoder_fifo.h"
#include "outputs/nvenc_encoder.h"
#include "outputs/output.h"
#include "outputs/output_queues.h"
#include "outputs/output_timings.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct Output::Impl {
    Impl(Output& owner, std::string outputName, EventSink& eventSink, AudioSinkHost& soundHost,
         OutputTimings timings);

    Output& self;
    EventSink& events;
    AudioSinkHost& sound;
    const std::string name;
    const bool isStream;
    const OutputTimings timings;

    // Fixed by start() before any thread runs.
    std::string encoder;
    int targetKbps = 0;
    std::string secrets;  // one per line
    std::string target;
    int width = 0, height = 0, fps = 30;
    int64_t startTime = 0;
    std::string videoPath, audioPath;
    std::unique_ptr<ChildProcess> process;  // waited for only by the watcher
    int pidfd = -1;                         // our own handle on the child, for signals
    std::unique_ptr<OutputQueues> queues;

    std::atomic<int> appliedKbps{0};
    std::atomic<int64_t> pipeBytes{0};
    // Set before the engine kills an ffmpeg that stopped taking its input
    // or did not finish after a stop: the end is reported as that. The cause
    // of an end, not a state: any thread that kills sets it in whatever state
    // the output is, and the watcher reads it once ffmpeg has ended.
    std::atomic<bool> unresponsive{false};
    // A recording's FIFO guard (fifo_guard.h): the engine's end of its line,
    // -1 once released; released when both writers have connected.
    std::atomic<int> guardLine{-1};
    std::atomic<int> connectedInputs{0};

    std::thread progressThread, videoThread, audioThread, watchThread;
    // The freezes of the tests ("debug.stall"): resumes the child when due.
    // Made by the first freeze, quit and joined by the destructor once the
    // child has ended.
    std::unique_ptr<TaskLoop> freezeLoop;
    // The resumption due (render thread only): a freeze while frozen moves
    // it, so a stall lasts until the last one asked ends.
    TaskLoop::TimerId resumeTimer = 0;

    // Native encoding: the session, fed by the encode thread from the
    // picture queue, read by the pump thread into the video queue.
    std::unique_ptr<NvencEncoder> nvenc;
    std::thread encodeThread, pumpThread;
    // The pump thread has ended: nothing more comes from the encoder.
    std::atomic<bool> pumpDone{false};
    std::atomic<int> requestedKbps{0};
    BitrateAdapter adapter;  // render thread
    // pictureMutex: guards pictures and pendingFrames. Taken by the render
    // thread (pushNative, adaptBitrate) and the encode thread; the encode
    // thread takes the queues' lock inside it, never the reverse.
    struct QueuedPicture {
        Nv12Frame frame;
        int repeats;
    };
    std::mutex pictureMutex;
    std::condition_variable pictureCv;
    std::deque<QueuedPicture> pictures;
    int64_t pendingFrames = 0;  // repeats queued or being encoded
    static constexpr size_t kMaxPictures = 32;  // queued pictures held at once

    void wakeEncoder() {
        std::lock_guard<std::mutex> lock(pictureMutex);
        pictureCv.notify_all();
    }
    // The video writer ends once its queue is empty: after an abort, or
    // once the input closed and nothing more can come from the pump.
    bool videoDone() const {
        const OutputLifecycle& life = self.lifecycle;
        return life.aborted() || (life.inputClosed() && (!nvenc || pumpDone.load()));
    }
    // Whoever changes what the threads wait for wakes them all.
    void wakeThreads() {
        wakeEncoder();
        if (queues) queues->wakeAll();
    }

    // progressMutex: guards progress and failureText; never held with
    // another lock of the output.
    std::mutex progressMutex;
    std::map<std::string, std::string> progress;
    std::string failureText;  // ffmpeg's line that explains its failure

    int limitSecs() const;
    std::string masked(const std::string& text) const;
    void report(const OutputStateReport& r) { emitOutputState(events, isStream, r); }

    // The writing end of a FIFO once ffmpeg opened it, or -1 (then ffmpeg
    // is ended unless it already has).
    int connectOrEnd(const std::string& path, const char* what);
    // Kills an ffmpeg that does not respond (a stopped one too); the watcher
    // reports the end.
    void endUnresponsive();
    // After a write: false when the writer must end. An encoder that stopped
    // taking its input is killed before its FIFO is closed, so it never
    // reads a picture cut in the middle.
    bool keepWriting(FifoWrite result, const char* what);

    // Thread bodies (pipe_writers.cpp, child_watch.cpp).
    void writeVideo();
    void writeAudio();
    void readProgress();
    void watchProcess();
    void encodeLoop();
    void pumpEncoded();
};
