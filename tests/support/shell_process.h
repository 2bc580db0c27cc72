// The real studio shell for end-to-end tests: a private install folder (the
// shell and the engine side by side, as installed, and the test UI page as
// its `ui` folder) and the running program with its own home, XDG folders
// and runtime folder.
#pragma once

#include "libs/common/process.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ShellInstall {
public:
    // probeBase: the address of the test's UiProbeServer, given to the page.
    explicit ShellInstall(const std::string& probeBase);
    ~ShellInstall();
    bool ok() const { return ok_; }
    const std::string& root() const { return root_; }
    std::string appDir() const { return root_ + "/app"; }
    std::string program() const { return root_ + "/app/MivoraStudio"; }
    // The environment of a shell of this install: its own home and XDG
    // folders; with a test data root (MIVORA_STUDIO_DATA) unless told not to.
    std::vector<std::string> env(const std::string& display, bool testRoot = true) const;
    std::string dataRoot() const { return root_ + "/root"; }
    std::string xdgConfig() const { return root_ + "/config"; }
    std::string xdgData() const { return root_ + "/share"; }

private:
    std::string root_;
    bool ok_ = false;
};

class ShellProcess {
public:
    ShellProcess() = default;
    ~ShellProcess();  // SIGKILL if it still runs
    bool start(const std::string& program, const std::vector<std::string>& env);
    // Exit code, or -1 after the time-out (the shell is then killed).
    int waitExit(int timeoutMs);
    bool waitForLog(const std::string& text, int timeoutMs);
    std::string logText();
    pid_t pid() const { return child_ ? child_->pid() : -1; }
    void signal(int sig) { if (child_) child_->sendSignal(sig); }

private:
    std::unique_ptr<ChildProcess> child_;
    std::thread errThread_;
    std::mutex mutex_;  // guards log_
    std::condition_variable cv_;
    std::string log_;
};
