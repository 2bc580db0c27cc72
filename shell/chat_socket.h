// One WebSocket client connection of the chat relay (Boost.Beast over
// OpenSSL), run to its end on the thread that calls run(). Other threads
// close it or queue messages on it; both are handed to the connection's
// own event loop, so no Beast object is touched from two threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

struct ChatSocketTarget {
    std::string host;
    std::string path;        // request target, "/" at least
    uint16_t port = 443;
    bool secure = true;      // wss (TLS) or plain ws
    std::string cookie;      // sent as "Cookie" when not empty (checked clean by the caller)
    std::string userAgent;
    std::string caFile;      // trusted instead of the system's certificates when not empty
    size_t maxMessageBytes = size_t(16) << 20;  // a longer message ends the socket
};

// What one read takes; messages grow from such pieces up to their limit.
constexpr size_t kChatReadChunkBytes = size_t(64) << 10;
// Bytes queued by send() and not written yet.
constexpr size_t kChatSendQueueMaxBytes = size_t(16) << 20;

class ChatSocket {
public:
    enum class End {
        Refused,  // never opened: resolve, connect, TLS or upgrade failed, or closed while opening
        Ended,    // was open: closed by the peer or by close(), a receive error, a message too long
    };
    struct Handlers {
        // Called on the run() thread once the upgrade completed and the
        // socket was not closed meanwhile.
        std::function<void()> onOpen;
        // One complete message, text or binary; run() thread.
        std::function<void(std::string&& message)> onMessage;
    };

    ChatSocket();
    ~ChatSocket();
    ChatSocket(const ChatSocket&) = delete;
    ChatSocket& operator=(const ChatSocket&) = delete;

    // Blocking; once per object.
    End run(const ChatSocketTarget& target, const Handlers& handlers);
    // Any thread: marks the socket closed and breaks off what it is doing
    // (a receive, the connection or the upgrade). Idempotent.
    void close();
    // Any thread: queues one binary message when the socket is open and not
    // closed; false otherwise. Sends that would queue more than 16 MiB are
    // dropped (false).
    bool send(std::string bytes);
    bool closed() const;

    struct Impl;  // the connection's state and event loop (chat_socket.cpp)

private:
    std::unique_ptr<Impl> impl_;
};
