#include "shell/file_dialogs.h"

#include "libs/common/log.h"
#include "libs/common/process.h"

#include <cctype>
#include <unistd.h>

namespace {

constexpr const char* kChooseFile = "اختر ملفًا";
constexpr const char* kChooseImage = "اختر صورة";
constexpr const char* kChooseRecordingsFolder = "اختر مجلد التسجيلات";
constexpr const char* kAllFiles = "كل الملفات";
// A picker waits for the user; this only bounds a dialog nobody answers.
constexpr int kDialogLimitMs = 24 * 60 * 60 * 1000;

FileFilter allFiles() { return {kAllFiles, {"*.*"}}; }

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
            const std::string upper = upperAscii(p);
            if (upper != p) patterns += ' ' + upper;
        }
        args.push_back("--file-filter=" + f.name + " | " + patterns);
    }
    return args;
}

std::string chosenPath(int exitCode, const std::string& output) {
    if (exitCode != 0) return "";
    std::string path = output.substr(0, output.find('\n'));
    if (path.empty() || path.front() != '/') return "";
    return path;
}

std::string ZenityDialogs::pick(const Picker& picker) {
    if (options_.stub) return options_.stubAnswer;
    std::vector<std::string> argv = {options_.program};
    const unsigned long owner = options_.ownerWindow ? options_.ownerWindow() : 0;
    for (std::string& a : zenityArguments(picker, owner)) argv.push_back(std::move(a));
    SpawnOptions so;
    so.errFd = STDERR_FILENO;  // GTK's warnings go to the shell's log, not into the answer
    RunResult r = runProcess(argv, kDialogLimitMs, true, so);
    if (!r.started) {
        logLine("shell: the file chooser (%s) did not start", options_.program.c_str());
        return "";
    }
    return chosenPath(r.timedOut ? 1 : r.exitCode, r.output);
}
