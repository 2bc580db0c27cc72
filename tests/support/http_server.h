// A small HTTP/1.1 server on 127.0.0.1 for tests that load pages: fixed
// answers by path, one connection at a time, "Connection: close".
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class HttpServer {
public:
    struct Answer {
        int status = 200;
        std::string contentType = "text/html; charset=utf-8";
        std::string body;
        int delayMs = 0;  // waits this long before answering
        std::vector<std::pair<std::string, std::string>> headers{};  // sent as given, after the others
    };

    HttpServer();  // listens on a free port of 127.0.0.1
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Any thread; a path without an answer gets 404.
    void answer(const std::string& path, Answer a);
    int port() const { return port_; }
    std::string url(const std::string& path) const;
    // Requests seen for a path (query included in the path).
    int hits(const std::string& path);

private:
    void serve();
    void handle(int fd);

    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;  // answers_, hits_, open_
    std::condition_variable done_;
    int open_ = 0;  // connections being served
    std::map<std::string, Answer> answers_;
    std::map<std::string, int> hits_;
    std::thread thread_;
};
