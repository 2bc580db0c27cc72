/*
 * Speaks the browser's DevTools protocol over a pair of pipes, with one I/O thread that does all
 * reading, writing and running of handlers. Callers queue NUL-ended requests under the mutex and
 * wake that thread through an eventfd; it matches replies to requests by id and sends events to
 * the handler of their session, or else to the general one. A request ends by reply, timeout,
 * detached session or closed connection, and its handler is moved out under the lock and run after
 * it. Shutdown goes in a fixed order: connection ended, waiting handlers failed, closed handler
 * run, waiters released, thread joined.
 */
#include "libs/net/devtools_client.h"

#include "libs/common/clock.h"
#include "libs/common/log.h"
#include "libs/net/devtools_message.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

// Shared between the callers' threads and the I/O thread.
// Lock order: mutex_ only; never held while a handler runs.
struct DevToolsClient::Impl {
    // A request waiting for its outcome. Whichever of reply, timeout, detach or connection end
    // removes it from the map first takes the handler, so the handler runs at most once.
    struct Pending {
        ReplyHandler handler;
        std::string sessionId;
        int64_t deadline = 0;  // ticks; 0: none
    };

    // Filled before the thread starts and not changed afterwards, which is why it is read without
    // the lock.
    Options options;
    // Once the thread runs, only that thread uses, closes and resets the two pipe descriptors; -1
    // means the connection is gone.
    int readFd = -1;
    int writeFd = -1;
    int wakeFd = -1;
    // Readable once the browser's process has ended: its helpers may keep
    // the pipe open for a while after a crash, and the end must not wait
    // for them.
    int processFd = -1;
    std::thread thread;
    std::thread::id threadId;

    mutable std::mutex mutex;  // guards everything below
    std::condition_variable endedCv;
    int64_t nextId = 1;
    std::string outgoing;  // NUL-ended requests not yet written
    // Bytes at the front of outgoing that are already written, kept as an offset so that a partial
    // write need not shift the rest.
    size_t outgoingStart = 0;
    std::map<int64_t, Pending> pending;
    std::deque<std::pair<ReplyHandler, DevToolsReply>> lateReplies;  // answered without the browser
    std::unordered_map<std::string, EventHandler> sessions;
    // Set before the waiting handlers are failed, while endHandled follows the closed handler. In
    // between, send() already refuses new requests but close() still waits.
    bool ended = false;      // the connection is gone
    bool endHandled = false;  // the closed handler has run
    bool closeRequested = false;  // the owner ends the connection without the browser
    bool stopping = false;   // the owner is being destroyed
    uint64_t dropped = 0;
    uint64_t malformed = 0;

    // Runs after the thread has been joined, so no poll can still be using these descriptors.
    ~Impl() {
        for (int fd : {readFd, writeFd, wakeFd, processFd})
            if (fd >= 0) ::close(fd);
    }

    // An eventfd adds up its writes, so several wakes before the next poll cost one pass. Works
    // with or without the mutex held.
    void wake() {
        uint64_t one = 1;
        ssize_t ignored = ::write(wakeFd, &one, sizeof one);
        (void)ignored;
    }

    bool onIoThread() const { return std::this_thread::get_id() == threadId; }

    void run();
    void readAvailable(DevToolsFramer& framer, bool& eof);
    bool writeAvailable();
    void dispatch(std::string& text);
    void endConnection(const char* why);
    void expireRequests();
    void runLateReplies();
};

namespace {

DevToolsReply failed(DevToolsReply::Failure failure, std::string why) {
    DevToolsReply r;
    r.failure = failure;
    r.error = std::move(why);
    return r;
}

// Divides first, so the clock needs at least 1000 ticks a second. At 1,000,000 ticks a second, 250
// ms become 250 * 1000 = 250,000 ticks.
int64_t msToTicks(int ms) { return static_cast<int64_t>(ms) * (ticksPerSecond() / 1000); }

}  // namespace

// Each pass takes a snapshot of the shared state under the lock, polls without it, then handles
// input, output, timeouts and late replies. The loop outlives the connection, because requests
// sent after the end are still answered from here.
void DevToolsClient::Impl::run() {
    pthread_setname_np(pthread_self(), "devtools");
    // A browser that died leaves a broken pipe: the write must fail with
    // EPIPE, not end the program with SIGPIPE.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    // The mask belongs to this thread alone; the rest of the program keeps its own handling of
    // SIGPIPE.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    DevToolsFramer framer(options.maxMessageBytes);
    for (;;) {
        pollfd fds[4];
        int count = 0;
        int64_t wait = -1;
        bool wantWrite = false;
        bool closeNow = false;
        int procFd = -1;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Both flags are needed: leaving before endHandled is set would strand a thread that
            // waits in close().
            if (stopping && endHandled) break;
            closeNow = closeRequested && !ended;
            procFd = processFd;
            wantWrite = !ended && outgoingStart < outgoing.size();
            int64_t now = monotonicTicks();
            for (const auto& [id, p] : pending) {
                if (p.deadline == 0) continue;
                int64_t left = p.deadline - now;
                // Rounded up, so that poll does not wake just short of the deadline and spin. At
                // 1,000,000 ticks a second, 2500 ticks left give 2 + 1 = 3 ms; an overdue request
                // gives 0.
                int64_t ms = left <= 0 ? 0 : left / (ticksPerSecond() / 1000) + 1;
                if (wait < 0 || ms < wait) wait = ms;
            }
            if (!lateReplies.empty()) wait = 0;
        }
        if (closeNow) {
            endConnection("closed by its owner");
            runLateReplies();
            continue;
        }
        // Slot 0 is polled even after the pipes are closed, so late replies and the destructor can
        // still wake the thread.
        fds[count++] = {wakeFd, POLLIN, 0};
        const bool open = readFd >= 0;
        if (open) fds[count++] = {readFd, POLLIN, 0};
        // Asks for POLLOUT only with bytes to send; an idle pipe is writable and would make poll
        // return at once, over and over.
        const int writeSlot = open && wantWrite ? count : -1;
        if (writeSlot >= 0) fds[count++] = {writeFd, POLLOUT, 0};
        const int processSlot = open && procFd >= 0 ? count : -1;
        if (processSlot >= 0) fds[count++] = {procFd, POLLIN, 0};
        // The cap keeps the value within an int. Waking early is harmless, since the next pass
        // works out the wait again.
        int timeout = wait < 0 ? -1 : static_cast<int>(std::min<int64_t>(wait, 60000));
        int n = ::poll(fds, static_cast<nfds_t>(count), timeout);
        if (n < 0 && errno != EINTR) {
            logLine("%s: poll failed: %s", options.logName.c_str(), std::strerror(errno));
            endConnection("poll failed");
        }
        // Reading resets the counter; left set, it would end every later poll immediately.
        if (n > 0 && (fds[0].revents & POLLIN)) {
            uint64_t v;
            ssize_t ignored = ::read(wakeFd, &v, sizeof v);
            (void)ignored;
        }
        if (n > 0 && open) {
            bool eof = false;
            // A hang-up or error also leads to a read, which takes any bytes left in the pipe and
            // then reports the end.
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) readAvailable(framer, eof);
            if (!eof && writeSlot >= 0 && (fds[writeSlot].revents & (POLLOUT | POLLERR | POLLHUP)) &&
                !writeAvailable())
                eof = true;
            if (eof) {
                endConnection("the browser closed its pipe");
            } else if (processSlot >= 0 && (fds[processSlot].revents & POLLIN)) {
                // What the browser wrote before it ended is still read.
                bool drained = false;
                // The result is not looked at, as the connection ends either way; helpers holding
                // the pipe could keep the end of file from showing.
                readAvailable(framer, drained);
                endConnection("the browser exited");
            }
        }
        expireRequests();
        runLateReplies();
    }
    runLateReplies();
}

// Feeds the framer and dispatches each complete message at once, so handlers run inside this loop.
// Sets eof on end of file or a hard read error and otherwise leaves it alone. One call reads at
// most 64 * 64 KiB = 4 MiB.
void DevToolsClient::Impl::readAvailable(DevToolsFramer& framer, bool& eof) {
    char buffer[1 << 16];
    // Bounded per wake-up so that writes and timeouts keep their turn.
    for (int round = 0; round < 64; ++round) {
        ssize_t got = ::read(readFd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            eof = true;
            break;
        }
        if (got == 0) {
            eof = true;
            break;
        }
        framer.append(buffer, static_cast<size_t>(got));
        std::string text;
        while (framer.next(text)) dispatch(text);
        // Only this thread writes dropped, so it may compare without the lock; the write takes it
        // because droppedMessages() reads from other threads.
        if (framer.dropped() != dropped) {
            std::lock_guard<std::mutex> lock(mutex);
            logLine("%s: dropped a message over %zu bytes", options.logName.c_str(), options.maxMessageBytes);
            dropped = framer.dropped();
        }
        // A short read means the pipe was emptied, which saves a further read that would mostly
        // return EAGAIN.
        if (static_cast<size_t>(got) < sizeof buffer) break;
    }
}

// Holds the lock while writing, which is bearable only because the descriptor is non-blocking. A
// full pipe counts as success and the rest waits for the next POLLOUT; false means a hard error
// such as EPIPE.
bool DevToolsClient::Impl::writeAvailable() {
    std::unique_lock<std::mutex> lock(mutex);
    while (outgoingStart < outgoing.size()) {
        ssize_t w = ::write(writeFd, outgoing.data() + outgoingStart, outgoing.size() - outgoingStart);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return false;
        }
        outgoingStart += static_cast<size_t>(w);
    }
    if (outgoingStart == outgoing.size()) {
        outgoing.clear();
        outgoingStart = 0;
    } else if (outgoingStart > (size_t(1) << 20)) {
        // Under steady load the buffer may never empty, so the written part is cut off once it
        // passes 1 MiB. Doing it rarely keeps the cost of moving the tail low.
        outgoing.erase(0, outgoingStart);
        outgoingStart = 0;
    }
    return true;
}

void DevToolsClient::Impl::dispatch(std::string& text) {
    std::string reason;
    auto message = parseDevToolsMessage(text, &reason);
    if (!message) {
        std::lock_guard<std::mutex> lock(mutex);
        ++malformed;
        logLine("%s: ignored a message that is %s", options.logName.c_str(), reason.c_str());
        return;
    }
    if (message->kind == DevToolsMessage::Kind::Reply) {
        ReplyHandler handler;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = pending.find(message->id);
            if (it == pending.end()) return;  // timed out already, or never ours
            // Moved out so that the handler runs without the lock and may call send() itself.
            handler = std::move(it->second.handler);
            pending.erase(it);
        }
        if (!handler) return;
        DevToolsReply reply;
        if (message->isError) {
            reply.failure = DevToolsReply::Failure::Browser;
            reply.errorCode = message->errorCode;
            reply.error = message->errorMessage.empty() ? std::string("refused") : message->errorMessage;
        } else {
            reply.result = std::move(message->body);
        }
        handler(reply);
        return;
    }

    DevToolsEvent event{std::move(message->method), std::move(message->sessionId), std::move(message->body)};
    std::vector<std::pair<ReplyHandler, DevToolsReply>> detached;
    EventHandler route;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (event.method == "Target.detachedFromTarget") {
            const std::string gone = event.params["sessionId"].asString();
            sessions.erase(gone);
            for (auto it = pending.begin(); it != pending.end();) {
                // Requests sent outside a session carry an empty id, so without this test a detach
                // event lacking its id would fail all of them.
                if (!gone.empty() && it->second.sessionId == gone) {
                    detached.emplace_back(std::move(it->second.handler),
                                          failed(DevToolsReply::Failure::Detached, "the target session ended"));
                    it = pending.erase(it);
                } else {
                    ++it;
                }
            }
        }
        if (!event.sessionId.empty()) {
            auto it = sessions.find(event.sessionId);
            // A copy, because the route may be erased or replaced, even by the handler itself,
            // while it runs.
            if (it != sessions.end()) route = it->second;
        }
    }
    // Requests of the ended session fail before the detach event itself is delivered.
    for (auto& [handler, reply] : detached)
        if (handler) handler(reply);
    if (route)
        route(event);
    else if (options.onEvent)
        options.onEvent(event);
}

// Runs on the I/O thread, and only the first call has an effect. Requests not yet written are
// discarded and their handlers get Closed like those of requests already sent.
void DevToolsClient::Impl::endConnection(const char* why) {
    std::vector<ReplyHandler> waiting;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (ended) return;
        ended = true;
        if (!stopping) logLine("%s: connection ended (%s)", options.logName.c_str(), why);
        for (auto& [id, p] : pending) waiting.push_back(std::move(p.handler));
        pending.clear();
        outgoing.clear();
        outgoingStart = 0;
        sessions.clear();
    }
    if (readFd >= 0) ::close(readFd);
    if (writeFd >= 0) ::close(writeFd);
    readFd = writeFd = -1;
    for (auto& handler : waiting) {
        if (!handler) continue;
        DevToolsReply reply = failed(DevToolsReply::Failure::Closed, "the browser is gone");
        handler(reply);
    }
    if (options.onClosed) options.onClosed();
    {
        // Comes last, so that a close() which waited for it returns only after the closed handler
        // has finished.
        std::lock_guard<std::mutex> lock(mutex);
        endHandled = true;
    }
    endedCv.notify_all();
}

// An answer that arrives after its request expired finds no entry in pending, and dispatch()
// ignores it.
void DevToolsClient::Impl::expireRequests() {
    std::vector<std::pair<ReplyHandler, DevToolsReply>> expired;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const int64_t now = monotonicTicks();
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->second.deadline != 0 && it->second.deadline <= now) {
                expired.emplace_back(std::move(it->second.handler),
                                     failed(DevToolsReply::Failure::Timeout, "no answer in time"));
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& [handler, reply] : expired)
        if (handler) handler(reply);
}

void DevToolsClient::Impl::runLateReplies() {
    for (;;) {
        // Taken one at a time with the lock released in between, since a handler may call send()
        // again and so add to this queue.
        std::pair<ReplyHandler, DevToolsReply> item;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (lateReplies.empty()) return;
            item = std::move(lateReplies.front());
            lateReplies.pop_front();
        }
        if (item.first) item.first(item.second);
    }
}

// Takes over both descriptors: they are closed when the connection ends or with the Impl.
std::unique_ptr<DevToolsClient> DevToolsClient::overDescriptors(int readFd, int writeFd, Options options) {
    std::unique_ptr<DevToolsClient> client(new DevToolsClient());
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->readFd = readFd;
    impl->writeFd = writeFd;
    // Needed by both directions: reading goes on until EAGAIN, and a blocking write would hold the
    // mutex against every caller.
    setNonBlocking(readFd, true);
    setNonBlocking(writeFd, true);
    setCloseOnExec(readFd);
    setCloseOnExec(writeFd);
    impl->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Impl* raw = impl.get();
    // The id is known before any handler can ask for it.
    std::lock_guard<std::mutex> lock(raw->mutex);
    impl->thread = std::thread([raw] {
        { std::lock_guard<std::mutex> started(raw->mutex); }
        raw->run();
    });
    impl->threadId = impl->thread.get_id();
    client->impl_ = std::move(impl);
    return client;
}

std::unique_ptr<DevToolsClient> DevToolsClient::launch(const std::vector<std::string>& argv, const SpawnOptions& spawn,
                                                       Options options, std::string* error) {
    if (argv.empty()) {
        if (error) *error = "no browser program";
        return nullptr;
    }
    // The child's standard input and output are pipes to us; a shell moves
    // them to the descriptors 3 and 4 the browser's pipe switch reads and
    // writes, then execs the browser in its place (the same process, so
    // the death signal and the pid stay). The arguments travel as "$@",
    // never as text for the shell to read.
    std::vector<std::string> full{"/bin/sh", "-c", "exec \"$0\" \"$@\" 3<&0 4>&1 </dev/null >/dev/null", argv[0]};
    // The program already stands as $0, so the copy starts at the second argument.
    full.insert(full.end(), argv.begin() + 1, argv.end());
    full.push_back("--remote-debugging-pipe");
    SpawnOptions o = spawn;
    o.in = Stdio::Pipe;
    o.out = Stdio::Pipe;
    o.errToOut = false;
    auto child = ChildProcess::spawn(full, o, error);
    if (!child) return nullptr;
    // The client owns the descriptors from here on.
    int toBrowser = dup(child->stdinFd());
    int fromBrowser = dup(child->stdoutFd());
    // A second write end left open here would keep the browser from seeing the end of its input
    // when endConnection() closes ours.
    child->closeStdin();
    child->closeStdout();
    auto client = overDescriptors(fromBrowser, toBrowser, std::move(options));
    {
        std::lock_guard<std::mutex> lock(client->impl_->mutex);
        // The thread is already running and copies processFd under this lock. Where the call fails
        // it yields -1, and the loop then relies on the pipe alone.
        client->impl_->processFd = static_cast<int>(syscall(SYS_pidfd_open, child->pid(), 0));
    }
    // A poll already under way does not know the new descriptor; this starts another pass that
    // includes it.
    client->impl_->wake();
    client->child_ = std::move(child);
    return client;
}

// close() returns with the end handled, so the thread leaves its loop as soon as it sees stopping.
// Must not run on the I/O thread, which it joins.
DevToolsClient::~DevToolsClient() {
    if (!impl_) return;
    close();
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake();
    if (impl_->thread.joinable()) impl_->thread.join();
}

// A negative timeout takes the default from the options, and 0 means no deadline. The handler runs
// on the I/O thread, not within this call.
int64_t DevToolsClient::send(std::string_view method, Json params, std::string_view sessionId,
                             ReplyHandler onReply, int timeoutMs) {
    Impl& m = *impl_;
    if (timeoutMs < 0) timeoutMs = m.options.defaultTimeoutMs;
    std::lock_guard<std::mutex> lock(m.mutex);
    const int64_t id = m.nextId++;
    if (m.ended) {
        // Queued, not called here: the lock is held, and handlers keep to the I/O thread even when
        // the connection is gone.
        m.lateReplies.emplace_back(std::move(onReply), failed(DevToolsReply::Failure::Closed, "the browser is gone"));
        m.wake();
        return id;
    }
    Impl::Pending p;
    p.handler = std::move(onReply);
    p.sessionId = std::string(sessionId);
    p.deadline = timeoutMs > 0 ? monotonicTicks() + msToTicks(timeoutMs) : 0;
    // Registered under the same lock that queues the text, so a reply cannot arrive before its
    // entry exists.
    m.pending.emplace(id, std::move(p));
    m.outgoing += devToolsRequestText(id, method, params, sessionId);
    m.outgoing.push_back('\0');
    m.wake();
    return id;
}

// Blocks until the handler has run. On the I/O thread that could not happen, as the wait would
// hold up the very thread that delivers the reply, so such a call is refused.
DevToolsReply DevToolsClient::call(std::string_view method, Json params, std::string_view sessionId, int timeoutMs) {
    if (impl_->onIoThread())
        return failed(DevToolsReply::Failure::Closed, "a blocking call from the client's own thread");
    struct Wait {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        DevToolsReply reply;
    };
    // Shared with the handler, which may still be inside notify_all when the waiting caller wakes
    // and returns.
    auto wait = std::make_shared<Wait>();
    send(method, std::move(params), sessionId,
         [wait](DevToolsReply& reply) {
             std::lock_guard<std::mutex> lock(wait->mutex);
             wait->reply = std::move(reply);
             wait->done = true;
             wait->cv.notify_all();
         },
         timeoutMs);
    std::unique_lock<std::mutex> lock(wait->mutex);
    wait->cv.wait(lock, [&] { return wait->done; });
    return std::move(wait->reply);
}

void DevToolsClient::routeSession(const std::string& sessionId, EventHandler handler) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // endConnection() has already cleared the routes and no more events will come, so a handler
    // stored now would only linger.
    if (impl_->ended) return;
    impl_->sessions[sessionId] = std::move(handler);
}

// Does not wait for a handler that is running; dispatch() works on its own copy, which may finish
// after this returns.
void DevToolsClient::unrouteSession(const std::string& sessionId) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->sessions.erase(sessionId);
}

std::string DevToolsClient::attach(const std::string& targetId, EventHandler handler, std::string* error,
                                   int timeoutMs) {
    // Routed from the reply handler, on the I/O thread, so no event of the
    // new session can be read before its route exists.
    auto routed = std::make_shared<EventHandler>(std::move(handler));
    Json params = Json::object();
    params.set("targetId", targetId);
    // Makes the browser send the session's messages over this same connection, marked with the
    // session id that dispatch() routes by.
    params.set("flatten", true);
    struct Wait {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        DevToolsReply reply;
    };
    auto wait = std::make_shared<Wait>();
    send("Target.attachToTarget", std::move(params), {},
         [this, wait, routed](DevToolsReply& reply) {
             if (reply.ok()) {
                 std::string session = reply.result["sessionId"].asString();
                 if (!session.empty()) routeSession(session, std::move(*routed));
             }
             std::lock_guard<std::mutex> lock(wait->mutex);
             wait->reply = std::move(reply);
             wait->done = true;
             wait->cv.notify_all();
         },
         timeoutMs);
    std::unique_lock<std::mutex> lock(wait->mutex);
    wait->cv.wait(lock, [&] { return wait->done; });
    // An empty result stands for failure, whether the request failed or the reply named no
    // session.
    std::string session = wait->reply.ok() ? wait->reply.result["sessionId"].asString() : std::string();
    if (session.empty() && error) *error = wait->reply.ok() ? "no session in the reply" : wait->reply.error;
    return session;
}

// True from the moment the end begins, so the closed handler may still be running.
bool DevToolsClient::closed() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->ended;
}

// Asks the browser to quit, kills it if it stays, then makes sure the connection's end has been
// handled. On the I/O thread it only sends the request, because waiting there would block the
// thread that sets endHandled.
void DevToolsClient::close(int graceMs) {
    Impl& m = *impl_;
    if (m.onIoThread()) {
        send("Browser.close", Json::object(), {}, {}, 0);
        return;
    }
    auto waitEnd = [&](int ms) {
        std::unique_lock<std::mutex> lock(m.mutex);
        return m.endedCv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m.endHandled; });
    };
    if (child_ && !waitEnd(0)) {
        send("Browser.close", Json::object(), {}, {}, 0);
        if (!waitEnd(graceMs)) {
            logLine("%s: the browser did not close in %d ms; killing it", m.options.logName.c_str(), graceMs);
            child_->kill();
            waitEnd(2000);  // the pipe ends with the process
        }
    }
    // The pipe can end before the process does, so the process gets a grace period of its own.
    if (child_ && !child_->exited() && !child_->wait(graceMs)) child_->kill();
    // Over plain descriptors, or a pipe that outlived its process: the I/O
    // thread ends the connection itself.
    std::unique_lock<std::mutex> lock(m.mutex);
    // Without this request a connection over plain descriptors would last until the other side
    // closed it, and the wait below has no time limit.
    if (!m.endHandled) {
        m.closeRequested = true;
        m.wake();
        m.endedCv.wait(lock, [&] { return m.endHandled; });
    }
}

pid_t DevToolsClient::pid() const { return child_ ? child_->pid() : -1; }

uint64_t DevToolsClient::droppedMessages() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->dropped;
}

uint64_t DevToolsClient::malformedMessages() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->malformed;
}
