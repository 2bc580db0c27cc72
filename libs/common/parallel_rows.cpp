/*
 * run publishes a job under the mutex with a new generation number, works on the first part itself
 * and sleeps until the helpers have counted pending_ down to zero. A helper compares generations
 * to take each job once and derives its rows from its index. Since the job fields are shared, the
 * next run must wait until the previous one has returned.
 */
#include "libs/common/parallel_rows.h"

#include <pthread.h>

ParallelRows::ParallelRows(int helpers, const char* name) : helperCount_(helpers > 0 ? helpers : 0) {
    for (int i = 0; i < helperCount_; ++i) {
        threads_.emplace_back([this, i] { helperLoop(i); });
        pthread_setname_np(threads_.back().native_handle(), name);
    }
}

ParallelRows::~ParallelRows() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

namespace {

// Part `index` of `parts` of [0, count).
void partOf(int count, int parts, int index, int* begin, int* end) {
    *begin = static_cast<int>(static_cast<int64_t>(count) * index / parts);
    *end = static_cast<int>(static_cast<int64_t>(count) * (index + 1) / parts);
}

}  // namespace

void ParallelRows::run(int count, Work work, void* context) {
    const int parts = helpers() + 1;
    // With fewer rows than parts some parts would be empty, so the caller does the work alone.
    if (parts == 1 || count < parts) {
        work(context, 0, count);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        count_ = count;
        work_ = work;
        context_ = context;
        pending_ = helpers();
        ++generation_;
    }
    wake_.notify_all();
    int begin = 0, end = 0;
    // Ten rows in three parts give [0, 3), [3, 6) and [6, 10): neighbours share a bound, so no row
    // is missed or done twice.
    partOf(count, parts, 0, &begin, &end);
    work(context, begin, end);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return pending_ == 0; });
}

void ParallelRows::helperLoop(int index) {
    // Starts equal to generation_'s initial value, so a thread that gets going only after the
    // first run has published still sees a new job.
    uint64_t seen = 0;
    for (;;) {
        int count = 0;
        Work work = nullptr;
        void* context = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
            if (stop_) return;
            seen = generation_;
            count = count_;
            work = work_;
            context = context_;
        }
        int begin = 0, end = 0;
        partOf(count, helpers() + 1, index + 1, &begin, &end);
        work(context, begin, end);
        bool last = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            last = --pending_ == 0;
        }
        if (last) done_.notify_one();
    }
}
