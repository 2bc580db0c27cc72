// Hands an address or a folder to the desktop's own program (xdg-open).
// The opener outlives the shell (no death signal); until it ends, the UI
// loop looks for its end once a second and reaps it, so no thread waits
// for it.
//
// Threads: UI thread only (the loop's timer runs there too).
#pragma once

#include "libs/common/failure.h"
#include "libs/common/task_loop.h"

#include <memory>
#include <string>
#include <vector>

class ChildProcess;

class DesktopOpener {
public:
    explicit DesktopOpener(TaskLoop& loop);
    // Openers still running are let go, not killed: they belong to the desktop.
    ~DesktopOpener();
    DesktopOpener(const DesktopOpener&) = delete;
    DesktopOpener& operator=(const DesktopOpener&) = delete;

    // Starts xdg-open on target; the failure says why it did not start.
    Result<> open(const std::string& target);
    // Openers not reaped yet (tests).
    size_t running() const { return running_.size(); }

private:
    void reap();

    TaskLoop& loop_;
    std::vector<std::unique_ptr<ChildProcess>> running_;
    TaskLoop::TimerId reaper_ = 0;  // 0 while nothing runs
};
