// Following the ffmpeg child of an output: its progress and messages, its
// end (with the patient wait after a stop), and the freeze hook of the tests.
#include "libs/common/clock.h"
#include "libs/common/log.h"
#include "outputs/child_activity.h"
#include "outputs/output_internal.h"
#include "outputs/progress_line.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool pidfdSignal(int pidfd, int sig) { return syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0; }

constexpr const char* kUnresponsiveMessage = "توقف برنامج الترميز عن الاستجابة.";

std::string killedMessage(int signal) {
    return "أُنهي برنامج الترميز (ffmpeg) قسراً بإشارة من النظام (" + std::to_string(signal) + ").";
}

}  // namespace

void Output::Impl::readProgress() {
    pthread_setname_np(pthread_self(), "out-progress");
    FailureLine failure;
    LineSplitter splitter(ffmpegOutputLines());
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
        failure.push(text);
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
    failureText = failure.text();
}

void Output::Impl::watchProcess() {
    pthread_setname_np(pthread_self(), "out-watch");
    int code = -1;
    // Once a stop is asked, ffmpeg has all the time it needs while it reads,
    // writes or computes; one that does nothing at all for the stop time
    // (stopped, or stuck) is killed, so every stop ends.
    bool ended = false;
    while (!(ended = process->wait(200, &code)) && !self.lifecycle.stopAsked()) {
    }
    if (!ended && !waitWhileBusy(process->pid(), [&](int ms) { return process->wait(ms, &code); }, timings.stopIdleMs)) {
        logLine("output %s: ffmpeg made no progress for %d s after the stop; ending it", name.c_str(),
                timings.stopIdleMs / 1000);
        endUnresponsive();
        process->wait(-1, &code);
    }
    const bool userStop = self.lifecycle.stopAsked();
    self.lifecycle.abort();
    wakeThreads();
    sound.removeSink(&self);
    for (std::thread* t : {&videoThread, &audioThread, &progressThread})
        if (t->joinable()) t->join();
    // A stop that had to kill ffmpeg lost the end of the file or stream: an
    // error, never "stopped".
    const bool cleanStop = userStop && !unresponsive.load();
    self.lifecycle.end(cleanStop);

    OutputEvent word = cleanStop ? OutputEvent::Stopped
                       : isStream && !userStop ? OutputEvent::Dropped
                                               : OutputEvent::Error;
    OutputStateReport ev{.state = word,
                         .path = Json(target),
                         .end = OutputEnd{code < 0 ? 255 : code, queues->frames.load(), queues->skipped.load(), userStop}};
    if (!cleanStop) {
        std::string message;
        if (unresponsive.load()) {
            message = kUnresponsiveMessage;
        } else if (process->termSignal() != 0) {
            // Killed from outside: whatever it said last is not the reason.
            message = killedMessage(process->termSignal());
        } else {
            std::lock_guard<std::mutex> lock(progressMutex);
            message = failureText;
        }
        if (message.empty()) message = "توقف ffmpeg فجأة (رمز الخروج " + std::to_string(code) + ").";
        ev.message = message;
    }
    struct stat st;
    if (!isStream && stat(target.c_str(), &st) == 0) ev.bytes = static_cast<int64_t>(st.st_size);
    logLine("output %s ended code=%d frames=%lld skipped=%lld", name.c_str(), code,
            static_cast<long long>(queues->frames.load()), static_cast<long long>(queues->skipped.load()));
    report(ev);
}

void Output::freeze(int ms) {
    Impl& d = *impl_;
    if (!d.process || d.pidfd < 0 || ms <= 0) return;
    if (!d.freezeLoop) d.freezeLoop = std::make_unique<TaskLoop>("out-freeze");
    // A loop that cannot run would never resume the child: no freeze then.
    if (!d.freezeLoop->start()) return;
    // The stop goes out at once; the resumption comes from the loop, so the
    // render thread never sleeps. The destructor quits the loop only after
    // the child has ended: the pidfd stays ours until then.
    // The resumption of an earlier freeze is cancelled before the stop goes
    // out: were it to land after the stop, the child would run again at once.
    const int pidfd = d.pidfd;
    if (d.resumeTimer) d.freezeLoop->cancel(d.resumeTimer);
    pidfdSignal(pidfd, SIGSTOP);
    d.resumeTimer = d.freezeLoop->postAfter(std::chrono::milliseconds(ms), [pidfd] { pidfdSignal(pidfd, SIGCONT); });
}
