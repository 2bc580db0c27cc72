// The process's log (standard error) while an object lives, read back as
// text: for tests of the exact log lines a component writes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

class CapturedLog {
public:
    CapturedLog() {
        std::fflush(stderr);
        saved_ = dup(2);
        path_ = "/tmp/mivora-log-" + std::to_string(getpid()) + "-" + std::to_string(++sequence()) + ".txt";
        const int fd = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
        dup2(fd, 2);
        ::close(fd);
    }
    ~CapturedLog() {
        restore();
        ::unlink(path_.c_str());
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // Ends the capture and gives what was written.
    std::string text() {
        restore();
        std::ifstream f(path_);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // How many times `needle` occurs in a text.
    static int count(const std::string& text, const std::string& needle) {
        int n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }

private:
    static int& sequence() {
        static int n = 0;
        return n;
    }
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    int saved_ = -1;
    std::string path_;
};
