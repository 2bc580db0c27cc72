// The chat relay: the UI page cannot reach the chat services itself, so the
// shell fetches HTTPS resources ("chat.get") and holds WebSockets
// ("chat.open", "chat.send", "chat.close") for it, passing bytes both ways
// as base64. Every address passes the allow-list (chat_url.h) first; the
// TikTok message fetch may carry the linked account's session cookie, which
// the page never sees and no log line shows.
//
// Threads: the UI thread calls handle() and closeAllSockets(); each
// "chat.get" runs on a thread of its own, and so does each socket, all
// owned by the relay (`threads_`). After closeAllSockets() nothing more is
// posted; the relay's end breaks off the fetches and joins every thread.
// They share the relay's state by shared pointer and reach the shell only
// through its hooks' gate, so one held past the bound of that join (a name
// still resolving) is left behind safely.
#pragma once

#include "libs/common/json.h"
#include "shell/chat_url.h"
#include "shell/job_threads.h"
#include "shell/request_table.h"
#include "shell/services.h"

#include <cstdint>
#include <memory>
#include <string>

// The browser identity every chat connection announces (the same as the
// TikTok requests').
extern const char* const kChatUserAgent;

struct ChatRelayOptions {
    ChatUrlRules rules;
    // Certificates trusted instead of the system's (tests only); empty: the system's.
    std::string caFile;
    // A WebSocket message longer than this ends its socket with "ended".
    size_t maxMessageBytes = size_t(16) << 20;
    // A fetched body is kept up to this size (the read that crosses it whole).
    size_t maxFetchBytes = size_t(8) << 20;
};

// The options of this process. Only in test mode (read once at start-up)
// with a non-empty MIVORA_STUDIO_DATA: MIVORA_CHAT_TEST_PORT sends every
// allowed address to 127.0.0.1 on that port without TLS, and
// MIVORA_TEST_CHAT_CA (a certificate file) keeps TLS there, trusting that
// certificate.
ChatRelayOptions chatRelayOptionsFromEnvironment(bool testMode);

// A request's "id": a number, a bool as 0 or 1, a string read as a decimal
// number, else 0; truncated and clamped to int32 (NaN gives 0).
int32_t readChatId(const Json& value);

class ChatRelay {
public:
    explicit ChatRelay(ChatRelayOptions options = {});
    // closeAllSockets(), the fetches broken off, every thread joined.
    ~ChatRelay();
    ChatRelay(const ChatRelay&) = delete;
    ChatRelay& operator=(const ChatRelay&) = delete;

    // Replaces the callbacks (either may be empty: no posts, no cookie).
    void init(ChatHooks hooks);
    // The four "chat." ops (the relay's request table), handed whole; false
    // for any other op. UI thread; returns at once. A "chat.open" with an id
    // still in use takes the id over: the earlier socket is closed and
    // reports nothing more.
    bool handle(const Json& request);
    // Shut-down: nothing reaches the UI any more once this returns, and
    // every socket is closed (their threads end by themselves).
    void closeAllSockets();
    // Sockets in the map (opening or open).
    size_t socketCount() const;

private:
    RequestTable makeRequestTable();
    void get(const Json& request);
    void open(const Json& request);
    void send(const Json& request);
    void close(const Json& request);

    struct State;
    std::shared_ptr<State> state_;
    JobThreads threads_{"chat"};
    const RequestTable requests_;
};
