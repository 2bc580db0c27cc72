#include "shell/desktop_opener.h"

#include "libs/common/process.h"

#include <algorithm>

namespace {
constexpr TaskLoop::Millis kReapPeriod{1000};
}  // namespace

DesktopOpener::DesktopOpener(TaskLoop& loop) : loop_(loop) {}

DesktopOpener::~DesktopOpener() {
    if (reaper_) loop_.cancel(reaper_);
    // Destroying a ChildProcess kills a child that still runs; these are
    // left to the desktop (the process ends soon after, closing their pidfds).
    for (auto& child : running_) (void)child.release();
}

Result<> DesktopOpener::open(const std::string& target) {
    SpawnOptions so;
    so.deathSignal = 0;  // the opened program outlives the shell
    std::string error;
    std::unique_ptr<ChildProcess> child = ChildProcess::spawn({"xdg-open", target}, so, &error);
    if (!child) return Failure{error, ""};
    running_.push_back(std::move(child));
    if (!reaper_) reaper_ = loop_.every(kReapPeriod, [this] { reap(); });
    return {};
}

void DesktopOpener::reap() {
    running_.erase(std::remove_if(running_.begin(), running_.end(), [](const auto& child) { return child->wait(0); }),
                   running_.end());
    if (running_.empty() && reaper_) {
        loop_.cancel(reaper_);
        reaper_ = 0;
    }
}
