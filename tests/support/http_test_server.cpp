/*
 * Answers HTTP requests from a table of resources and misbehaves where a resource asks for it. The
 * accept thread starts one thread per connection, which reads a request head, records it, copies
 * the resource and sends the answer from that copy. One mutex guards the tables, the request log
 * and the open descriptors; one condition variable wakes both tests waiting for requests and
 * bodies waiting for release. Shutdown wakes blocked threads first and joins them before the
 * members go.
 */
#include "support/http_test_server.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // send may take only part of the data, hence the loop; MSG_NOSIGNAL makes a client that
        // has gone an error instead of a SIGPIPE.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string lower(std::string text) {
    // The cast matters: tolower is undefined for negative char values.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trim(const std::string& text) {
    const size_t a = text.find_first_not_of(" \t\r");
    if (a == std::string::npos) return {};
    const size_t b = text.find_last_not_of(" \t\r");
    return text.substr(a, b - a + 1);
}

}  // namespace

std::string HttpTestServer::Request::header(const std::string& lowerName) const {
    // An absent header and an empty one look the same to the caller.
    const auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

HttpTestServer::HttpTestServer() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // On failure here or below no thread starts and listenFd_ stays -1, which is what ok() tests.
    if (fd < 0) return;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return;
    }
    // Set before the thread starts, because acceptLoop() reads it.
    listenFd_ = fd;
    port_ = ntohs(address.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

HttpTestServer::~HttpTestServer() {
    stopping_ = true;
    {
        std::lock_guard lock(mutex_);
        // Shutdown ends a blocked recv or send but leaves the descriptor open; the connection's
        // own thread closes it. Taking the mutex between setting stopping_ and notifying also
        // means that a held body cannot miss the wake-up.
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    // Joined before the connections are collected, so that no new one can be added afterwards.
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // Swapped out so the joins run without the mutex, which each connection thread needs in
        // order to finish.
        threads.swap(connections_);
    }
    for (auto& t : threads) t.join();
    if (listenFd_ >= 0) ::close(listenFd_);
}

std::string HttpTestServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpTestServer::set(const std::string& path, Resource resource) {
    std::lock_guard lock(mutex_);
    resources_[path] = std::move(resource);
    // Setting a path again starts its faults afresh: the cuts count from zero and an earlier
    // release no longer applies.
    cutsDone_[path] = 0;
    released_[path] = false;
}

void HttpTestServer::releaseHold(const std::string& path) {
    {
        std::lock_guard lock(mutex_);
        // Stays true until the next set(), so a release made before the request arrives also
        // counts.
        released_[path] = true;
    }
    changed_.notify_all();
}

std::vector<HttpTestServer::Request> HttpTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<HttpTestServer::Request> HttpTestServer::requestsFor(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<Request> out;
    for (const auto& r : requests_) {
        if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
    }
    return out;
}

bool HttpTestServer::waitForRequests(const std::string& path, size_t n, int timeoutMs) const {
    std::unique_lock lock(mutex_);
    // Requests made before the call count too. They are recorded before they are answered, so
    // success does not mean that the answer has gone out.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) {
                   return r.target.substr(0, r.target.find('?')) == path;
               })) >= n;
    });
}

void HttpTestServer::acceptLoop() {
    while (!stopping_) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        std::lock_guard lock(mutex_);
        // Checked again under the mutex: the destructor may already have shut down the listed
        // descriptors, and one added now would be missed, leaving its thread in recv and the join
        // hanging.
        if (stopping_) {
            ::close(fd);
            return;
        }
        openFds_.push_back(fd);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void HttpTestServer::serve(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
    }
    const auto finish = [&] {
        std::lock_guard lock(mutex_);
        // Removed and closed under one lock; otherwise the destructor could shut down a number the
        // system had already given to something else. Each way out of serve() calls this once,
        // without holding the mutex.
        openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
        ::close(fd);
    };
    const size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
        finish();
        return;
    }
    Request request;
    {
        size_t lineEnd = head.find("\r\n");
        const std::string first = head.substr(0, lineEnd);
        const size_t a = first.find(' ');
        const size_t b = first.find(' ', a + 1);
        request.method = first.substr(0, a);
        // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
        // from 4.
        request.target = first.substr(a + 1, b - a - 1);
        size_t pos = lineEnd + 2;
        while (pos < end) {
            lineEnd = head.find("\r\n", pos);
            const std::string line = head.substr(pos, lineEnd - pos);
            const size_t colon = line.find(':');
            // A repeated header keeps its last value; a line without a colon is skipped.
            if (colon != std::string::npos) request.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
            pos = lineEnd + 2;
        }
    }
    const std::string path = request.target.substr(0, request.target.find('?'));
    Resource resource;
    bool found = false;
    bool cut = false;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        const auto it = resources_.find(path);
        if (it != resources_.end()) {
            found = true;
            resource = it->second;
            // Counted while the lock is held, so parallel requests cannot use up the same cut.
            if (resource.cutAfter >= 0 && cutsDone_[path] < resource.cutTimes) {
                ++cutsDone_[path];
                cut = true;
            }
        }
    }
    changed_.notify_all();

    std::string out;
    const auto statusLine = [](int status) {
        const char* reason = status == 200   ? "OK"
                             : status == 206 ? "Partial Content"
                             : status == 304 ? "Not Modified"
                             : status == 404 ? "Not Found"
                                             : "Status";
        return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    };
    if (!found) {
        out = statusLine(404) + "Content-Length: 0\r\nConnection: close\r\n\r\n";
        sendAll(fd, out.data(), out.size());
        finish();
        return;
    }
    // The order sets which setting wins: a drop beats a fixed status, that beats a redirect, and
    // all three come before ETags and ranges.
    if (resource.dropConnection) {
        finish();
        return;
    }
    if (resource.status != 0) {
        out = statusLine(resource.status) + "Content-Length: 0\r\nConnection: close\r\n\r\n";
        sendAll(fd, out.data(), out.size());
        finish();
        return;
    }
    if (!resource.redirectTo.empty()) {
        out = statusLine(resource.redirectStatus) + "Location: " + resource.redirectTo +
              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        sendAll(fd, out.data(), out.size());
        finish();
        return;
    }
    const int64_t size = static_cast<int64_t>(resource.body.size());
    const std::string ifNoneMatch = request.header("if-none-match");
    // Compared as one whole string, so a list of tags does not match.
    if (!resource.etag.empty() && ifNoneMatch == resource.etag) {
        out = statusLine(304) + "ETag: " + resource.etag + "\r\nConnection: close\r\n\r\n";
        sendAll(fd, out.data(), out.size());
        finish();
        return;
    }
    int64_t start = 0;
    int status = 200;
    const std::string range = request.header("range");
    const std::string ifRange = request.header("if-range");
    // An If-Range that differs from the current ETag falls back to the whole body with 200, as for
    // a file that has changed.
    if (resource.ranges && range.rfind("bytes=", 0) == 0 && (ifRange.empty() || ifRange == resource.etag)) {
        // Only the start is used: "bytes=400-499" of a 1000-byte body answers from 400 to the end.
        // A start at or past the end gets the whole body with 200.
        start = std::strtoll(range.c_str() + 6, nullptr, 10);
        if (start < size) status = 206;
        else start = 0;
    }
    out = statusLine(status);
    out += "Content-Type: " + resource.contentType + "\r\n";
    if (!resource.etag.empty()) out += "ETag: " + resource.etag + "\r\n";
    if (!resource.allowOrigin.empty()) out += "Access-Control-Allow-Origin: " + resource.allowOrigin + "\r\n";
    const int64_t length = size - start;
    if (resource.sendLength) {
        // The length covers everything from start even when the body will be cut, so the client
        // can tell that bytes are missing.
        out += "Content-Length: " + std::to_string(resource.declaredLength >= 0 ? resource.declaredLength : length) + "\r\n";
    }
    if (status == 206) {
        // The shifts alter only the header: from 400 of 1000 with a start shift of 1 it says
        // 401-1000/1000, while the bytes sent still begin at 400.
        out += "Content-Range: bytes " + std::to_string(start + resource.rangeStartShift) + "-" +
               std::to_string(size - 1 + resource.rangeStartShift) + "/" +
               std::to_string(size + resource.rangeTotalShift) + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    if (!sendAll(fd, out.data(), out.size())) {
        finish();
        return;
    }
    int64_t sendEnd = size;
    // cutAfter counts from the start of this answer: with start 400 and cutAfter 100, bytes 400 to
    // 499 go out.
    if (cut) sendEnd = std::min(sendEnd, start + resource.cutAfter);
    int64_t pos = start;
    // holdAt is an offset in the whole body, so a range that starts at or beyond it is not held.
    if (resource.holdAt >= 0 && pos < resource.holdAt) {
        const int64_t first = std::min(resource.holdAt, sendEnd);
        if (!sendAll(fd, resource.body.data() + pos, static_cast<size_t>(first - pos))) {
            finish();
            return;
        }
        pos = first;
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_.load() || released_[path]; });
        if (stopping_) {
            // finish() locks the same mutex, so it has to be let go first.
            lock.unlock();
            finish();
            return;
        }
    }
    if (pos < sendEnd) sendAll(fd, resource.body.data() + pos, static_cast<size_t>(sendEnd - pos));
    finish();
}
