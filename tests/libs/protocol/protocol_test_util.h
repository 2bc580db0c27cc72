// Helpers of the shared-memory protocol tests: a clock the test moves, and
// object names private to one test process, removed afterwards.
#pragma once

#include "libs/common/clock.h"
#include "libs/protocol/shm_object.h"

#include <string>
#include <unistd.h>

class ManualClock final : public Clock {
public:
    explicit ManualClock(int64_t ms = 1'000'000) : ticks_(ms * 10000) {}
    int64_t now() override { return ticks_; }
    void sleepUntil(int64_t t) override {
        if (t > ticks_) ticks_ = t;
    }
    void advanceMs(int64_t ms) { ticks_ += ms * 10000; }
    int64_t ms() const { return ticks_ / 10000; }

private:
    int64_t ticks_;
};

// "/mivora-test-<what>-<pid>": one per test process (each test runs in a
// process of its own), unlinked on destruction.
struct TestShmNames {
    explicit TestShmNames(const std::string& what)
        : mapping("/mivora-test-" + what + "-" + std::to_string(getpid())), event(mapping + "-frame") {
        ShmMapping::unlink(mapping);
        ShmEvent::unlink(event);
    }
    ~TestShmNames() {
        ShmMapping::unlink(mapping);
        ShmEvent::unlink(event);
    }
    std::string mapping;
    std::string event;
};
