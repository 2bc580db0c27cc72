// A small HTTP/1.1 server on 127.0.0.1 for download tests: resources with
// byte ranges, ETags, If-Range and If-None-Match, and faults on demand
// (bodies cut short, bodies held until the test releases them, lying
// Content-Range headers, redirects, dropped connections). One connection
// per request ("Connection: close"); every request is recorded.
#pragma once

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class HttpTestServer {
public:
    struct Resource {
        std::string body{};
        std::string contentType = "video/mp4";
        std::string etag{};        // sent when not empty
        std::string allowOrigin{}; // sent when not empty
        bool ranges = true;        // answer Range with 206
        bool sendLength = true;
        int64_t declaredLength = -1;  // Content-Length to claim instead of the body's
        // Cut the body after this many bytes of the answer (then close), for the first
        // `cutTimes` responses.
        int64_t cutAfter = -1;
        int cutTimes = INT_MAX;
        // Send this many body bytes, then wait for releaseHold().
        int64_t holdAt = -1;
        // Lies in the Content-Range of 206 answers.
        int64_t rangeStartShift = 0;
        int64_t rangeTotalShift = 0;
        std::string redirectTo{};  // answer with a redirect to this Location
        int redirectStatus = 302;
        int status = 0;            // answer every request with this status and no body
        bool dropConnection = false;  // close without answering
    };
    struct Request {
        std::string method;
        std::string target;   // path and query as sent
        std::map<std::string, std::string> headers;  // names lower-cased
        std::string header(const std::string& lowerName) const;
    };

    HttpTestServer();
    ~HttpTestServer();
    bool ok() const { return listenFd_ >= 0; }
    int port() const { return port_; }
    std::string url(const std::string& path) const;  // "http://127.0.0.1:<port><path>"

    void set(const std::string& path, Resource resource);
    void releaseHold(const std::string& path);  // lets a held body go on (and later requests pass)
    std::vector<Request> requests() const;
    std::vector<Request> requestsFor(const std::string& path) const;
    // Waits until `path` has seen at least n requests; false on time-out.
    bool waitForRequests(const std::string& path, size_t n, int timeoutMs) const;

private:
    void acceptLoop();
    void serve(int fd);

    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    mutable std::mutex mutex_;  // resources, requests, holds, connection threads
    mutable std::condition_variable changed_;
    std::map<std::string, Resource> resources_;
    std::map<std::string, int> cutsDone_;
    std::map<std::string, bool> released_;
    std::vector<Request> requests_;
    std::vector<std::thread> connections_;
    std::vector<int> openFds_;
};
