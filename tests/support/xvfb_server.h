// A private X server (Xvfb) on a free display number, for tests of windows,
// monitors and capture. The server picks its own number (-displayfd), so
// parallel tests never collide.
#pragma once

#include "libs/common/process.h"

#include <memory>
#include <string>

class XvfbServer {
public:
    // Starts "Xvfb -screen 0 <screen>"; ok() tells whether it runs.
    explicit XvfbServer(const std::string& screen = "1280x720x24");
    ~XvfbServer();

    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }  // ":N"
    std::string env() const { return "DISPLAY=" + display_; }

private:
    std::unique_ptr<ChildProcess> child_;
    std::string display_;
};
