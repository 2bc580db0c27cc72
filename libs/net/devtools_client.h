// The DevTools-protocol client: one connection to one browser process over
// its --remote-debugging-pipe (the browser reads our requests on its fd 3 and
// writes replies and events on its fd 4; never a TCP port, which any local
// process could drive).
//
// Threads: each client runs one I/O thread ("devtools") that reads, writes,
// times out requests and calls every handler: reply handlers, event
// handlers, the closed handler. Handlers run one at a time in the order the
// browser sent the messages, so a handler of Target.attachedToTarget can
// route the new session before that session's first event is read.
// Handlers must not block: from a handler, use send(), never call() or
// close(). Every other method may be called from any thread.
//
// The end: when the browser exits (or is killed, or closes the pipe), every
// request still waiting is answered with Failure::Closed, later requests
// are answered the same way at once (still on the I/O thread), and the
// closed handler runs exactly once.
#pragma once

#include "libs/common/json.h"
#include "libs/common/process.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

struct DevToolsReply {
    enum class Failure { None, Browser, Timeout, Closed, Detached };
    Failure failure = Failure::None;
    Json result;          // the reply's result object when ok()
    int errorCode = 0;    // Failure::Browser: the protocol's code
    std::string error;    // English, for the log: the browser's message or why it never came
    bool ok() const { return failure == Failure::None; }
};

struct DevToolsEvent {
    std::string method;
    std::string sessionId;  // empty: the browser's own connection
    Json params;            // always an object
};

class DevToolsClient {
public:
    using ReplyHandler = std::function<void(DevToolsReply&)>;
    using EventHandler = std::function<void(DevToolsEvent&)>;
    using ClosedHandler = std::function<void()>;

    struct Options {
        // Events of the browser's connection and of every session that has no
        // handler of its own. Called on the I/O thread.
        EventHandler onEvent;
        // Called once on the I/O thread when the connection has ended.
        ClosedHandler onClosed;
        int defaultTimeoutMs = 30000;
        size_t maxMessageBytes = size_t(64) << 20;
        std::string logName = "devtools";  // the component word of this client's log lines
    };

    // Starts the browser (argv[0] and its switches; "--remote-debugging-pipe"
    // is added) with its pipe on descriptors 3 and 4. spawn.in/out are
    // taken by the pipe; spawn.err and spawn.env are the caller's. Null with
    // an English reason when the browser cannot start.
    static std::unique_ptr<DevToolsClient> launch(const std::vector<std::string>& argv, const SpawnOptions& spawn,
                                                  Options options, std::string* error = nullptr);
    // Over descriptors already open (a test's fake browser): messages are
    // read from readFd and written to writeFd; the client owns both.
    static std::unique_ptr<DevToolsClient> overDescriptors(int readFd, int writeFd, Options options);

    // Ends the connection (see close()) and joins the I/O thread. Not from a handler.
    ~DevToolsClient();
    DevToolsClient(const DevToolsClient&) = delete;
    DevToolsClient& operator=(const DevToolsClient&) = delete;

    // Sends a request; onReply (optional) is called on the I/O thread with
    // the answer, a timeout (timeoutMs; negative: the default; 0: none) or
    // the end. Returns the request's id.
    int64_t send(std::string_view method, Json params = Json::object(), std::string_view sessionId = {},
                 ReplyHandler onReply = {}, int timeoutMs = -1);
    // Sends and waits for the answer. Never from a handler: there it answers
    // Failure::Closed at once, as it would otherwise wait for itself.
    DevToolsReply call(std::string_view method, Json params = Json::object(), std::string_view sessionId = {},
                       int timeoutMs = -1);

    // Events of one flattened session (Target.attachToTarget or
    // Target.setAutoAttach with flatten) go to their own handler. A
    // Target.detachedFromTarget drops the route and answers the session's
    // waiting requests with Failure::Detached. From any thread; from a
    // handler it takes effect for the very next message.
    void routeSession(const std::string& sessionId, EventHandler handler);
    void unrouteSession(const std::string& sessionId);

    // Attaches to a target in flattened mode and routes its session; the
    // session id, or empty with the reason in *error. Not from a handler.
    std::string attach(const std::string& targetId, EventHandler handler, std::string* error = nullptr,
                       int timeoutMs = -1);

    bool closed() const;
    // Asks the browser to close (Browser.close), waits up to graceMs for the
    // connection to end, then kills the process. Waits for the end either
    // way. Not from a handler.
    void close(int graceMs = 3000);

    // The browser's process (launch), null over descriptors.
    ChildProcess* process() { return child_.get(); }
    pid_t pid() const;

    // Messages dropped for their size, and messages that were no protocol
    // messages: for the log and tests.
    uint64_t droppedMessages() const;
    uint64_t malformedMessages() const;

    struct Impl;

private:
    DevToolsClient() = default;
    std::unique_ptr<ChildProcess> child_;
    std::unique_ptr<Impl> impl_;
};
