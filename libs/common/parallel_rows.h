// A few helper threads that share a range of rows with the caller: the
// caller runs the first part itself and returns when every part is done.
// Used where a per-frame CPU pass over a picture would otherwise lengthen
// the render thread's frame (the NV12 conversion of the read-back canvas).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class ParallelRows {
public:
    // The work on rows [begin, end); called on the caller's thread and on
    // the helpers at the same time with disjoint ranges.
    using Work = void (*)(void* context, int begin, int end);

    // helpers: threads besides the caller (0: run() does everything inline).
    // name: the helpers' thread name (at most 15 characters).
    ParallelRows(int helpers, const char* name);
    ParallelRows(const ParallelRows&) = delete;
    ParallelRows& operator=(const ParallelRows&) = delete;
    ~ParallelRows();

    // Splits [0, count) into helpers + 1 parts, runs them and returns when
    // all are done. One caller at a time; allocates nothing.
    void run(int count, Work work, void* context);

    int helpers() const { return helperCount_; }

private:
    void helperLoop(int index);

    const int helperCount_;

    // mutex_ guards every field below it; a helper holds it only to pick up
    // or report a job, never while working.
    std::mutex mutex_;
    std::condition_variable wake_;   // helpers: a new generation or stop
    std::condition_variable done_;   // caller: pending reached zero
    uint64_t generation_ = 0;
    int pending_ = 0;
    bool stop_ = false;
    int count_ = 0;
    Work work_ = nullptr;
    void* context_ = nullptr;
    std::vector<std::thread> threads_;
};
