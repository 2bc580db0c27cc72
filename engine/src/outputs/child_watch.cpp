// Following the ffmpeg child of an output: its progress and messages, its
// end, the destructor's patient wait, and the freeze hook of the tests.
#include "common/clock.h"
#include "common/log.h"
#include "outputs/child_activity.h"
#include "outputs/output_internal.h"
#include "outputs/progress_line.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool pidfdSignal(int pidfd, int sig) { return syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0; }

}  // namespace

void Output::Impl::readProgress() {
    pthread_setname_np(pthread_self(), "out-progress");
    RecentLines recent;
    LineSplitter splitter;
    std::string key, value;
    auto onLine = [&](const std::string& line) {
        if (parseProgressLine(line, key, value)) {
            {
                std::lock_guard<std::mutex> lock(progressMutex);
                progress[key] = value;
            }
            if (isStream && key == "total_size" && positiveDecimal(value) && !self.live.exchange(true))
                report({.state = OutputEvent::Live, .path = Json(target), .encoder = encoder});
            return;
        }
        std::string text = masked(line);
        logLine("ffmpeg[%s] %s", name.c_str(), text.c_str());
        recent.push(std::move(text));
    };
    const int fd = process->stdoutFd();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        splitter.feed(buf, static_cast<size_t>(n), onLine);
    }
    std::lock_guard<std::mutex> lock(progressMutex);
    lastLog = recent.joined();
}

void Output::Impl::watchProcess() {
    pthread_setname_np(pthread_self(), "out-watch");
    int code = -1;
    process->wait(-1, &code);
    {
        std::lock_guard<std::mutex> lock(endMutex);
        childEnded = true;
        endCv.notify_all();
    }
    const bool userStop = stopRequested.load();
    aborted.store(true);
    stopRequested.store(true);
    queues->wakeAll();
    sound.removeSink(&self);
    for (std::thread* t : {&videoThread, &audioThread, &progressThread})
        if (t->joinable()) t->join();
    self.running.store(false);
    self.state.store(userStop ? OutputState::StoppedByUser : OutputState::Ended);

    OutputStateReport ev{.state = userStop ? OutputEvent::Stopped : isStream ? OutputEvent::Dropped : OutputEvent::Error,
                         .path = Json(target),
                         .end = OutputEnd{code < 0 ? 255 : code, queues->frames.load(), queues->skipped.load(), userStop}};
    if (!userStop) {
        std::string message;
        {
            std::lock_guard<std::mutex> lock(progressMutex);
            message = lastLog;
        }
        // Killed or crashed without a word: the user must still learn why
        // the recording or stream ended.
        if (message.empty()) message = "توقف ffmpeg فجأة (رمز الخروج " + std::to_string(code) + ").";
        ev.message = message;
    }
    struct stat st;
    if (!isStream && stat(target.c_str(), &st) == 0) ev.bytes = static_cast<int64_t>(st.st_size);
    logLine("output %s ended code=%d frames=%lld skipped=%lld", name.c_str(), code,
            static_cast<long long>(queues->frames.load()), static_cast<long long>(queues->skipped.load()));
    report(ev);
}

bool Output::Impl::waitChildEnd() {
    return waitWhileBusy(
        process->pid(),
        [this](int ms) {
            std::unique_lock<std::mutex> lock(endMutex);
            return endCv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return childEnded; });
        },
        15000);
}

void Output::freeze(int ms) {
    Impl& d = *impl_;
    if (!d.process || d.pidfd < 0 || ms <= 0) return;
    int fd = fcntl(d.pidfd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    // The thread owns its own handle on the child, so the output may be
    // destroyed meanwhile; a child already gone ignores the signals.
    std::thread([fd, ms] {
        pidfdSignal(fd, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        pidfdSignal(fd, SIGCONT);
        close(fd);
    }).detach();
}
