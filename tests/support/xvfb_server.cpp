/*
 * Starts Xvfb with its stdout piped and reads the display number from there, blocking until the
 * line is complete, the pipe ends or 15 seconds pass. Only a complete, non-empty line sets
 * display_, which ok() tests. The destructor asks with signal 15 first and kills the server if the
 * wait fails.
 */
#include "support/xvfb_server.h"

#include "libs/common/clock.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

XvfbServer::XvfbServer(const std::string& screen) {
    SpawnOptions options;
    options.out = Stdio::Pipe;
    std::vector<std::string> argv = {"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    child_ = ChildProcess::spawn(argv, options);
    if (!child_) return;
    // The server writes its display number and a line feed once it accepts
    // connections.
    std::string number;
    const int64_t deadline = monotonicTicks() + 15 * ticksPerSecond();
    while (monotonicTicks() < deadline) {
        pollfd p{child_->stdoutFd(), POLLIN, 0};
        // Waits in 200 ms slices so that the deadline is checked even when nothing arrives.
        int r = poll(&p, 1, 200);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char c = 0;
        ssize_t n = read(child_->stdoutFd(), &c, 1);
        if (n <= 0) break;
        if (c == '\n') {
            if (!number.empty()) display_ = ":" + number;
            break;
        }
        number.push_back(c);
    }
}

XvfbServer::~XvfbServer() {
    if (child_) {
        child_->sendSignal(15);
        if (!child_->wait(5000)) child_->kill();
    }
}
