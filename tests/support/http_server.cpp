/*
 * Serves canned HTTP answers from one accept thread that hands each connection to a detached
 * thread of its own. The answer table, the hit counts and the number of open connections share one
 * mutex, which is not held while a handler reads, delays or sends. Shutdown relies on that open
 * count: the accept thread ends only when it is back to zero, and the destructor joins that thread
 * before anything the handlers use goes away.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

HttpServer::HttpServer() {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one it was.
    addr.sin_port = 0;
    bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listenFd_, 64);
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, since serve() uses the listening socket at once.
    thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
    stop_ = true;
    // This join also waits for the handlers, so an answer still in its delay holds the destructor
    // up until it is sent.
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
}

void HttpServer::answer(const std::string& path, Answer a) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[path] = std::move(a);
}

std::string HttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int HttpServer::hits(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A path never requested gets an entry of 0 here, which is why this is not const.
    return hits_[path];
}

void HttpServer::serve() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 50 ms limit is what lets the loop notice stop_ when nobody connects.
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // A connection of its own thread: browsers open spare connections
        // that send nothing, which must not hold the next request up.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Counted before the thread exists; counted inside it, the final wait could see 0
            // while a handler was still starting.
            ++open_;
        }
        std::thread([this, fd] {
            handle(fd);
            ::close(fd);
            std::lock_guard<std::mutex> lock(mutex_);
            --open_;
            // Notified with the mutex held, so the waiting side cannot go on, and the server be
            // destroyed, until this thread has finished with its members.
            done_.notify_all();
        }).detach();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return open_ == 0; });
}

void HttpServer::handle(int fd) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) {
            // An idle connection gives up within about 200 ms of the stop.
            if (stop_) return;
            continue;
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return;
        request.append(buf, static_cast<size_t>(n));
    }
    size_t sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
    Answer a;
    {
        // The answer is copied out under the lock, so a slow one does not block other requests or
        // answer().
        std::lock_guard<std::mutex> lock(mutex_);
        ++hits_[path];
        auto it = answers_.find(path);
        if (it != answers_.end())
            a = it->second;
        else
            a = Answer{404, "text/html", "<h1>not here</h1>"};
    }
    if (a.delayMs > 0) usleep(static_cast<useconds_t>(a.delayMs) * 1000);
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Type: " + a.contentType +
                       "\r\nContent-Length: " + std::to_string(a.body.size()) +
                       "\r\nCache-Control: no-store\r\nConnection: close\r\n";
    for (const auto& [name, value] : a.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    std::string all = head + a.body;
    size_t off = 0;
    while (off < all.size()) {
        // MSG_NOSIGNAL turns a client that hung up into an error return; a SIGPIPE would end the
        // test process.
        ssize_t w = send(fd, all.data() + off, all.size() - off, MSG_NOSIGNAL);
        if (w <= 0) return;
        off += static_cast<size_t>(w);
    }
}
