#include "shell/engine_bridge.h"

#include "libs/common/log.h"
#include "libs/common/process.h"
#include "shell/shell_folders.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

LineSplitter::Options engineOutputLines(size_t maxLine) {
    return {maxLine, LineSplitter::CarriageReturn::Kept, LineSplitter::LongLine::Drop};
}

// One running engine and its two threads.
struct EngineBridge::Instance {
    std::unique_ptr<ChildProcess> child;
    std::string logPath;
    std::thread writer;
    std::thread reader;
    int abortFd = -1;  // eventfd: tells the reader to give up

    std::mutex mutex;  // guards everything below (the outbound queue)
    std::condition_variable cv;
    std::deque<std::string> queue;
    size_t queuedBytes = 0;
    bool closing = false;     // after the queue: close the engine's input
    bool broken = false;      // a write failed: the engine is gone
    bool readerDone = false;

    ~Instance() {
        if (abortFd >= 0) ::close(abortFd);
    }
};

namespace {

// Writer thread: the only one that writes to the engine's input, so a
// stalled engine blocks this thread, never the UI.
void writeLoop(EngineBridge::Instance* in) {
    pthread_setname_np(pthread_self(), "engine-in");
    // A write to an engine that died must fail with EPIPE, not end the shell.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::unique_lock<std::mutex> lock(in->mutex);
    for (;;) {
        in->cv.wait(lock, [&] { return !in->queue.empty() || in->closing; });
        if (in->queue.empty()) break;  // closing and everything written
        std::string line = std::move(in->queue.front());
        in->queue.pop_front();
        in->queuedBytes -= line.size();
        if (in->broken) continue;
        lock.unlock();
        bool ok = writeAll(in->child->stdinFd(), line.data(), line.size());
        lock.lock();
        if (!ok) in->broken = true;  // the rest is lost, as the engine is
    }
    lock.unlock();
    in->child->closeStdin();
}

void readLoop(EngineBridge::Instance* in, const std::function<void(std::string&&)>& onLine,
              const std::function<void()>& onEnd) {
    pthread_setname_np(pthread_self(), "engine-out");
    LineSplitter splitter(engineOutputLines());
    char buf[8192];
    pollfd fds[2] = {{in->child->stdoutFd(), POLLIN, 0}, {in->abortFd, POLLIN, 0}};
    for (;;) {
        int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (fds[1].revents & POLLIN)) break;
        ssize_t n = ::read(fds[0].fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        splitter.feed(buf, static_cast<size_t>(n), onLine);
    }
    if (splitter.droppedLines() > 0)
        logLine("shell: %llu engine lines over the size limit dropped",
                static_cast<unsigned long long>(splitter.droppedLines()));
    if (onEnd) onEnd();
    std::lock_guard<std::mutex> lock(in->mutex);
    in->readerDone = true;
    in->cv.notify_all();
}

}  // namespace

EngineBridge::EngineBridge(Options options) : options_(std::move(options)) {}

EngineBridge::~EngineBridge() { stop(0); }

bool EngineBridge::start(std::string* error) {
    auto inst = std::make_shared<Instance>();
    inst->logPath = options_.logsDir + "/" + engineLogName(std::time(nullptr));
    // A restart within the same second appends to the same log rather than
    // wiping the first engine's lines.
    int logFd = ::open(inst->logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (logFd < 0) logLine("shell: engine log %s: %s", inst->logPath.c_str(), std::strerror(errno));

    SpawnOptions so;
    so.in = Stdio::Pipe;
    so.out = Stdio::Pipe;
    so.err = Stdio::Null;
    so.errFd = logFd;
    so.workDir = options_.workDir;
    // The engine ends by itself when its input closes with the shell.
    so.deathSignal = 0;
    std::string why;
    inst->child = ChildProcess::spawn({options_.program}, so, &why);
    if (logFd >= 0) ::close(logFd);
    if (!inst->child) {
        logLine("shell: engine %s did not start: %s", options_.program.c_str(), why.c_str());
        if (error) *error = why;
        return false;
    }
    // Pipe buffers: 64 KiB towards the engine, 1 MiB back.
    ::fcntl(inst->child->stdinFd(), F_SETPIPE_SZ, 65536);
    ::fcntl(inst->child->stdoutFd(), F_SETPIPE_SZ, 1 << 20);
    inst->abortFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Instance* raw = inst.get();
    inst->writer = std::thread(writeLoop, raw);
    inst->reader = std::thread(readLoop, raw, options_.onLine, options_.onEnd);
    logLine("shell: engine started (pid %d), log %s", static_cast<int>(inst->child->pid()), inst->logPath.c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    logPath_ = inst->logPath;
    instance_ = std::move(inst);
    return true;
}

void EngineBridge::send(const Json& command) {
    std::string line = command.dump();
    line.push_back('\n');
    std::shared_ptr<Instance> inst;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inst = instance_;
    }
    if (!inst) return;
    std::lock_guard<std::mutex> lock(inst->mutex);
    if (inst->closing || inst->broken) return;
    if (inst->queuedBytes + line.size() > options_.maxQueuedBytes) {
        const uint64_t n = ++dropped_;
        if (n % 100 == 1) logLine("shell: engine input full, command dropped (%llu so far)",
                                  static_cast<unsigned long long>(n));
        return;
    }
    inst->queuedBytes += line.size();
    inst->queue.push_back(std::move(line));
    inst->cv.notify_all();
}

void EngineBridge::stop(int waitMs) {
    std::shared_ptr<Instance> inst;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inst.swap(instance_);
    }
    if (!inst) return;
    {
        std::lock_guard<std::mutex> lock(inst->mutex);
        // "quit" goes behind everything queued, whatever the queue's size.
        std::string quit = "{\"cmd\":\"quit\"}\n";
        inst->queuedBytes += quit.size();
        inst->queue.push_back(std::move(quit));
        inst->closing = true;
        inst->cv.notify_all();
    }
    int code = 0;
    if (!inst->child->wait(waitMs < 0 ? 0 : waitMs, &code)) {
        logLine("shell: engine did not end within %d ms, killed", waitMs);
        inst->child->kill();
    } else {
        logLine("shell: engine ended with code %d", code);
    }
    // The engine is gone: a write it never read fails now, and its output ends.
    inst->writer.join();
    {
        std::unique_lock<std::mutex> lock(inst->mutex);
        // A grandchild that kept the output open must not hold the UI thread.
        if (!inst->cv.wait_for(lock, std::chrono::seconds(2), [&] { return inst->readerDone; })) {
            uint64_t one = 1;
            ssize_t ignored = ::write(inst->abortFd, &one, sizeof one);
            (void)ignored;
        }
    }
    inst->reader.join();
}

bool EngineBridge::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return instance_ != nullptr;
}

pid_t EngineBridge::pid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return instance_ ? instance_->child->pid() : -1;
}

std::string EngineBridge::logPath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logPath_;
}

uint64_t EngineBridge::droppedCommands() const { return dropped_; }
