// The native pickers of the UI ("dialog.folder", "dialog.image",
// "dialog.file") as a zenity child: the GTK file chooser, modal over the
// main window when its X window is known. Each call waits for the user;
// cancelAll() closes the open ones from another thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/services.h"

class ChildProcess;

struct FileFilter {
    std::string name;                   // shown in the chooser
    std::vector<std::string> patterns;  // "*.mp4", …; "*.*" is every file
};

struct Picker {
    std::string title;
    std::vector<FileFilter> filters;  // the first is the one selected
    bool folder = false;
};

// The folder picker, the image picker, and the file picker of a kind
// ("media", "video", "image", "html"; anything else picks any file).
Picker folderPicker();
Picker imagePicker();
Picker filePicker(const std::string& kind);

// zenity's arguments (after the program) for a picker: one
// "--file-filter=NAME | PATTERNS" per filter, where each "*.ext" pattern is
// followed by its upper-case form (the chooser matches case-sensitively)
// and "*.*" becomes "*" (names without a dot are files too).
std::vector<std::string> zenityArguments(const Picker& picker, unsigned long ownerWindow);

// The chosen path out of zenity's output and exit code: the first line when
// it exited 0 with an absolute path, else "" (cancelled, failed, killed).
std::string chosenPath(int exitCode, const std::string& output);

// Threads: the pickers run on their callers' threads, several at once;
// cancelAll() from any thread. `mutex_` guards open_ and cancelled_ (a leaf
// lock, held while a child is signalled, never while one is waited for).
class ZenityDialogs final : public FileDialogs {
public:
    struct Options {
        std::string program = "zenity";
        // Test mode: no dialog is shown and every picker answers this path.
        bool stub = false;
        std::string stubAnswer;
    };
    explicit ZenityDialogs(Options options) : options_(std::move(options)) {}

    std::string pickFolder(unsigned long owner) override { return pick(folderPicker(), owner); }
    std::string pickImage(unsigned long owner) override { return pick(imagePicker(), owner); }
    std::string pickFile(const std::string& kind, unsigned long owner) override {
        return pick(filePicker(kind), owner);
    }
    void cancelAll() override;

private:
    std::string pick(const Picker& picker, unsigned long owner);

    const Options options_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<ChildProcess>> open_;
    bool cancelled_ = false;
};
