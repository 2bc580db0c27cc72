// The native pickers of the UI ("dialog.folder", "dialog.image",
// "dialog.file") as a zenity child: the GTK file chooser, modal over the
// main window when its X window is known. Each call waits for the user.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shell/services.h"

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

class ZenityDialogs final : public FileDialogs {
public:
    struct Options {
        std::string program = "zenity";
        // The X window that owns the dialogs; returns 0 while unknown.
        std::function<unsigned long()> ownerWindow;
        // Test mode: no dialog is shown and every picker answers this path.
        bool stub = false;
        std::string stubAnswer;
    };
    explicit ZenityDialogs(Options options) : options_(std::move(options)) {}

    std::string pickFolder() override { return pick(folderPicker()); }
    std::string pickImage() override { return pick(imagePicker()); }
    std::string pickFile(const std::string& kind) override { return pick(filePicker(kind)); }

private:
    std::string pick(const Picker& picker);
    Options options_;
};
