#include "support/shell_process.h"

#include "libs/common/paths.h"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

ShellInstall::ShellInstall(const std::string& probeBase) {
    std::string tmpl = (fs::temp_directory_path() / "mivora-shell-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return;
    root_ = tmpl;
    std::error_code ec;
    fs::create_directories(appDir() + "/ui", ec);
    // Side by side as installed; hard links where the file system allows.
    auto place = [&](const std::string& from, const std::string& to) {
        std::error_code e;
        fs::create_hard_link(from, to, e);
        if (e) fs::copy_file(from, to, e);
        return !e;
    };
    ok_ = place(MIVORA_SHELL_PATH, program()) && place(MIVORA_ENGINE_PATH, appDir() + "/mivora-engine");
    const std::string ui = std::string(MIVORA_SOURCE_DIR) + "/tests/shell/ui";
    fs::copy(ui, appDir() + "/ui", fs::copy_options::recursive, ec);
    ok_ = ok_ && !ec;
    std::ofstream(appDir() + "/ui/probe-config.js") << "window.PROBE = '" << probeBase << "';\n";
    for (const char* d : {"/home", "/config", "/share", "/run", "/root"}) fs::create_directories(root_ + d, ec);
    ::chmod((root_ + "/run").c_str(), 0700);
}

ShellInstall::~ShellInstall() {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
}

std::vector<std::string> ShellInstall::env(const std::string& display, bool testRoot) const {
    std::vector<std::string> e = {
        "DISPLAY=" + display,
        "MIVORA_STUDIO_TEST=1",
        "HOME=" + root_ + "/home",
        "XDG_CONFIG_HOME=" + xdgConfig(),
        "XDG_DATA_HOME=" + xdgData(),
        "XDG_CACHE_HOME=" + root_ + "/home/.cache",
        "XDG_RUNTIME_DIR=" + root_ + "/run",
        "MIVORA_STUDIO_DATA=" + (testRoot ? dataRoot() : std::string()),
        // The test page reports to a server on 127.0.0.1, which Chromium
        // would otherwise hold for a permission nobody answers.
        "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS=--disable-features=LocalNetworkAccessChecks",
    };
    return e;
}

ShellProcess::~ShellProcess() {
    if (child_ && !child_->exited()) child_->kill();
    if (child_) child_->closeStderr();
    if (errThread_.joinable()) errThread_.join();
}

bool ShellProcess::start(const std::string& program, const std::vector<std::string>& env) {
    SpawnOptions so;
    so.err = Stdio::Pipe;
    so.env = env;
    child_ = ChildProcess::spawn({program}, so);
    if (!child_) return false;
    const int fd = child_->stderrFd();
    errThread_ = std::thread([this, fd] {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard<std::mutex> lock(mutex_);
            log_.append(buf, static_cast<size_t>(n));
            cv_.notify_all();
        }
    });
    return true;
}

int ShellProcess::waitExit(int timeoutMs) {
    if (!child_) return -1;
    int code = -1;
    if (!child_->wait(timeoutMs, &code)) {
        child_->kill();
        return -1;
    }
    return code;
}

bool ShellProcess::waitForLog(const std::string& text, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return log_.find(text) != std::string::npos; });
}

std::string ShellProcess::logText() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}
