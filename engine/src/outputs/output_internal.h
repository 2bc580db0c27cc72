// What the files of one Output share: its private state and thread bodies.
#pragma once

#include "common/process.h"
#include "outputs/output.h"
#include "outputs/output_queues.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct Output::Impl {
    Impl(Output& owner, std::string outputName, EventSink& eventSink, AudioSinkHost& soundHost);

    Output& self;
    EventSink& events;
    AudioSinkHost& sound;
    const std::string name;
    const bool isStream;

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
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> aborted{false};
    std::atomic<int64_t> pipeBytes{0};

    std::thread progressThread, videoThread, audioThread, watchThread;

    // progressMutex: guards progress and lastLog; never held with another
    // lock of the output.
    std::mutex progressMutex;
    std::map<std::string, std::string> progress;
    std::string lastLog;

    // endMutex: guards childEnded (set by the watcher once the child has
    // been reaped), which the destructor waits for.
    std::mutex endMutex;
    std::condition_variable endCv;
    bool childEnded = false;

    int limitSecs() const;
    std::string masked(const std::string& text) const;
    void report(const OutputStateReport& r) { emitOutputState(events, isStream, r); }

    // The writing end of a FIFO once ffmpeg opened it, or -1 (then ffmpeg
    // is ended unless it already has).
    int connectOrEnd(const std::string& path, const char* what);

    // Thread bodies (pipe_writers.cpp, child_watch.cpp).
    void writeVideo();
    void writeAudio();
    void readProgress();
    void watchProcess();
    // Destructor's wait: true once the child ended; gives up after 15 s in
    // which the child made no progress at all (child_watch.cpp).
    bool waitChildEnd();
};
