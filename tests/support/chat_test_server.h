// A local HTTP and WebSocket server for the chat relay's tests, over TLS
// with a self-signed certificate for 127.0.0.1 (TestCertificate) or plain.
// Requests are answered by their path (the query left out) and recorded;
// WebSocket paths follow a script: refuse or hold the upgrade, send
// messages (split into fragments on request) and close, or echo.
// One thread per connection; the destructor breaks off every connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A key and a self-signed certificate for IP 127.0.0.1, made with the
// openssl program in a temporary folder (removed with the object).
class TestCertificate {
public:
    TestCertificate();
    ~TestCertificate();
    bool ok() const { return ok_; }
    const std::string& certFile() const { return cert_; }
    const std::string& keyFile() const { return key_; }

private:
    std::string dir_, cert_, key_;
    bool ok_ = false;
};

class ChatTestServer {
public:
    struct Answer {
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        int delayMs = 0;  // waits this long before answering
    };
    struct Script {
        bool refuse = false;       // answer the upgrade with 403
        bool hold = false;         // never answer the upgrade
        std::vector<std::string> messages;  // sent as binary once open
        int fragments = 1;         // frames per message
        bool closeAfter = false;   // close after the messages
        bool echo = true;          // otherwise: echo what arrives
    };
    struct Request {
        std::string method;
        std::string target;  // as sent, query included
        std::string body;
        std::map<std::string, std::string> headers;  // names lower-cased
        std::string header(const std::string& lowerName) const;
        bool has(const std::string& lowerName) const { return headers.count(lowerName) != 0; }
    };

    // `tls`: the certificate to serve, or null for plain HTTP and ws.
    explicit ChatTestServer(const TestCertificate* tls);
    ~ChatTestServer();
    ChatTestServer(const ChatTestServer&) = delete;
    ChatTestServer& operator=(const ChatTestServer&) = delete;
    bool ok() const { return listenFd_ >= 0; }
    int port() const { return port_; }

    // Any thread. A path without an answer gets 404; a WebSocket path
    // without a script echoes.
    void answer(const std::string& path, Answer a);
    void script(const std::string& path, Script s);

    std::vector<Request> requests() const;
    // Waits until `path` (query left out) has seen n requests.
    bool waitForRequests(const std::string& path, size_t n, int timeoutMs) const;
    // Messages received on the WebSocket connections of a path.
    std::vector<std::string> received(const std::string& path) const;
    bool waitForReceived(const std::string& path, size_t n, int timeoutMs) const;
    // WebSocket connections (upgraded) that have ended, per path.
    bool waitForEnded(const std::string& path, size_t n, int timeoutMs) const;
    // HTTP answers written to their end.
    size_t answered() const;

private:
    void acceptLoop();
    void serve(int fd);
    template <typename Stream>
    void serveStream(Stream& stream, int fd);
    void record(Request r);

    const TestCertificate* tls_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    mutable std::mutex mutex_;  // everything below
    mutable std::condition_variable changed_;
    std::map<std::string, Answer> answers_;
    std::map<std::string, Script> scripts_;
    std::vector<Request> requests_;
    std::map<std::string, std::vector<std::string>> received_;
    std::map<std::string, size_t> ended_;
    size_t answered_ = 0;
    std::vector<std::thread> connections_;
    std::vector<int> openFds_;
};
