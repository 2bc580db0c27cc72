/*
 * Turns a picker's description into a zenity command line, runs it as a child process and reduces
 * its answer to one absolute path or an empty string. The factories fill in title and filters,
 * zenityArguments() renders them, pick() spawns the child and collects its output, and
 * chosenPath() judges the result. pick() blocks its caller throughout; the list of open children
 * is what lets cancelAll() end that wait from another thread.
 */
#include "shell/file_dialogs.h"

#include "libs/common/clock.h"
#include "libs/common/log.h"
#include "libs/common/process.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr const char* kChooseFile = "اختر ملفًا";
constexpr const char* kChooseImage = "اختر صورة";
constexpr const char* kChooseRecordingsFolder = "اختر مجلد التسجيلات";
constexpr const char* kAllFiles = "كل الملفات";
// A picker waits for the user; this only bounds a dialog nobody answers.
constexpr int kDialogLimitMs = 24 * 60 * 60 * 1000;

FileFilter allFiles() { return {kAllFiles, {"*.*"}}; }

// Goes through unsigned char because std::toupper is undefined for the negative values a plain
// char may hold.
std::string upperAscii(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

Picker folderPicker() {
    Picker s;
    s.title = kChooseRecordingsFolder;
    s.folder = true;
    return s;
}

Picker imagePicker() {
    Picker s;
    s.title = kChooseImage;
    s.filters = {{"صور", {"*.png", "*.jpg", "*.jpeg", "*.bmp", "*.gif"}}};
    return s;
}

Picker filePicker(const std::string& kind) {
    Picker s;
    s.title = kChooseFile;
    if (kind == "media") {
        s.filters = {{"وسائط",
                      {"*.mp4", "*.webm", "*.mov", "*.mkv", "*.avi", "*.flv", "*.ts", "*.m4v", "*.gif", "*.mp3",
                       "*.wav", "*.ogg", "*.m4a", "*.flac", "*.aac"}},
                     allFiles()};
    } else if (kind == "video") {
        s.filters = {{"فيديو", {"*.mp4", "*.webm", "*.mov", "*.mkv", "*.avi", "*.m4v"}}, allFiles()};
    } else if (kind == "image") {
        s.title = kChooseImage;
        // No all-files entry here, unlike the other kinds: the chooser offers these image patterns
        // alone.
        s.filters = {{"صور", {"*.png", "*.jpg", "*.jpeg", "*.bmp", "*.gif", "*.webp"}}};
    } else if (kind == "html") {
        s.filters = {{"صفحات ويب", {"*.html", "*.htm", "*.svg"}}, allFiles()};
    } else {
        s.filters = {allFiles()};
    }
    return s;
}

std::vector<std::string> zenityArguments(const Picker& picker, unsigned long ownerWindow) {
    std::vector<std::string> args = {"--file-selection", "--title=" + picker.title};
    // 0 stands for an unknown owner window; the dialog then opens unattached and not modal.
    if (ownerWindow != 0) {
        args.push_back("--modal");
        args.push_back("--attach=" + std::to_string(ownerWindow));
    }
    if (picker.folder) args.push_back("--directory");
    for (const FileFilter& f : picker.filters) {
        std::string patterns;
        for (const std::string& p : f.patterns) {
            if (!patterns.empty()) patterns += ' ';
            if (p == "*.*") {
                patterns += '*';
                continue;
            }
            patterns += p;
            // {"*.png", "*.jpg"} becomes "*.png *.PNG *.jpg *.JPG"; a pattern that upper-casing
            // leaves unchanged is not listed twice.
            const std::string upper = upperAscii(p);
            if (upper != p) patterns += ' ' + upper;
        }
        args.push_back("--file-filter=" + f.name + " | " + patterns);
    }
    return args;
}

std::string chosenPath(int exitCode, const std::string& output) {
    if (exitCode != 0) return "";
    // Without a newline find() gives npos and substr() keeps the whole output, so an unterminated
    // line still counts.
    std::string path = output.substr(0, output.find('\n'));
    if (path.empty() || path.front() != '/') return "";
    return path;
}

std::string ZenityDialogs::pick(const Picker& picker, unsigned long owner) {
    if (options_.stub) return options_.stubAnswer;
    std::vector<std::string> argv = {options_.program};
    for (std::string& a : zenityArguments(picker, owner)) argv.push_back(std::move(a));
    SpawnOptions so;
    so.out = Stdio::Pipe;
    so.errFd = STDERR_FILENO;  // GTK's warnings go to the shell's log, not into the answer
    so.ownProcessGroup = true;
    // Owned jointly by this call and open_, so cancelAll() can signal the child while this thread
    // waits on it.
    std::shared_ptr<ChildProcess> child(ChildProcess::spawn(argv, so).release());
    if (!child) {
        logLine("shell: the file chooser (%s) did not start", options_.program.c_str());
        return "";
    }
    {
        // The test and the insertion share one lock: either cancelAll() finds the child in open_,
        // or this call sees cancelled_ and kills it. Between two separate locks a dialog could
        // slip through and stay open.
        std::lock_guard lock(mutex_);
        // The shell is ending: no picker stays open.
        if (cancelled_) child->sendSignal(SIGKILL);
        else open_.push_back(child);
    }
    // The chooser's answer comes at its end; a cancelled one ends at once.
    std::string output;
    const uint64_t deadline = monotonicMs() + kDialogLimitMs;
    bool answered = false;
    char buf[4096];
    for (uint64_t now = monotonicMs(); now < deadline; now = monotonicMs()) {
        pollfd p{child->stdoutFd(), POLLIN, 0};
        // Sleeps at most a minute at a time. A timeout and an interrupted poll both give n <= 0
        // and go back to the deadline test.
        const int n = ::poll(&p, 1, static_cast<int>(std::min<uint64_t>(deadline - now, 60000)));
        if (n <= 0) continue;
        const ssize_t got = ::read(child->stdoutFd(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        // 0 is the end of the output, the normal finish. A read error ends the loop too and leaves
        // the verdict to the exit code.
        if (got <= 0) {
            answered = true;
            break;
        }
        output.append(buf, static_cast<size_t>(got));
    }
    int code = 1;
    // Signed arithmetic, because the deadline may have passed: 1000 - 1005 gives -5, clamped to 0,
    // where unsigned values would wrap to a huge wait.
    if (!answered || !child->wait(static_cast<int>(std::max<int64_t>(int64_t(deadline) - int64_t(monotonicMs()), 0)),
                                  &code)) {
        child->killGroup();
        // Forces the failure code, so chosenPath() drops whatever was read before the kill.
        code = 1;
    }
    {
        std::lock_guard lock(mutex_);
        open_.erase(std::remove(open_.begin(), open_.end(), child), open_.end());
    }
    return chosenPath(code, output);
}

void ZenityDialogs::cancelAll() {
    std::lock_guard lock(mutex_);
    // Nothing resets this flag, so a later pick() kills its child right after the spawn and
    // returns an empty path.
    cancelled_ = true;
    for (const auto& child : open_) child->sendSignal(SIGKILL);
}
