#include "support/ui_probe_server.h"

#include "libs/common/process.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

UiProbeServer::UiProbeServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 32) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return;
    port_ = ntohs(addr.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

UiProbeServer::~UiProbeServer() {
    stop_ = true;
    if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
        cv_.notify_all();
    }
    if (acceptThread_.joinable()) acceptThread_.join();
    for (auto& t : workers_) t.join();
    if (listen_ >= 0) ::close(listen_);
}

void UiProbeServer::acceptLoop() {
    while (!stop_) {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        openFds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void UiProbeServer::serve(int fd) {
    std::string req;
    char buf[65536];
    size_t headerEnd = std::string::npos;
    size_t contentLength = 0;
    while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) == 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        if (headerEnd == std::string::npos) {
            headerEnd = req.find("\r\n\r\n");
            if (headerEnd != std::string::npos) {
                std::string head = req.substr(0, headerEnd);
                for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                auto cl = head.find("content-length:");
                if (cl != std::string::npos) contentLength = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
            }
        }
        if (headerEnd != std::string::npos && req.size() >= headerEnd + 4 + contentLength) break;
    }
    auto respond = [&](int code, const std::string& type, const std::string& body) {
        std::string r = "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Type: " + type +
                        "\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, POST\r\n"
                        "Access-Control-Allow-Headers: *\r\nAccess-Control-Allow-Private-Network: true\r\n"
                        "Cache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
        // The page may have gone: a closed peer is an error, never a SIGPIPE.
        size_t off = 0;
        while (off < r.size()) {
            ssize_t n = ::send(fd, r.data() + off, r.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
    };
    if (headerEnd != std::string::npos) {
        const std::string line = req.substr(0, req.find("\r\n"));
        const std::string body = req.substr(headerEnd + 4);
        if (line.rfind("OPTIONS ", 0) == 0) {
            respond(204, "text/plain", "");
        } else if (line.rfind("POST /seen", 0) == 0) {
            Json report = Json::parse(body);
            std::lock_guard<std::mutex> lock(mutex_);
            seen_[report.get("seq").asInt64(-1)] = report.get("data");
            cv_.notify_all();
            respond(204, "text/plain", "");
        } else if (line.rfind("GET /next", 0) == 0) {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait_for(lock, std::chrono::seconds(5), [&] { return !actions_.empty() || stop_; });
            if (actions_.empty()) {
                lock.unlock();
                respond(204, "text/plain", "");
            } else {
                std::string action = actions_.front().dump();
                actions_.pop_front();
                lock.unlock();
                respond(200, "application/json", action);
            }
        } else {
            std::string path = line.substr(4, line.find(' ', 4) - 4);
            std::string page;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto it = pages_.find(path);
                if (it != pages_.end()) page = it->second;
            }
            respond(page.empty() ? 404 : 200, "text/html; charset=utf-8", page);
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ::close(fd);
    for (auto it = openFds_.begin(); it != openFds_.end(); ++it)
        if (*it == fd) {
            openFds_.erase(it);
            break;
        }
}

void UiProbeServer::post(const Json& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    actions_.push_back(Json::object().set("post", message));
    cv_.notify_all();
}

void UiProbeServer::eval(const std::string& script) {
    std::lock_guard<std::mutex> lock(mutex_);
    actions_.push_back(Json::object().set("eval", script));
    cv_.notify_all();
}

void UiProbeServer::setPage(const std::string& path, const std::string& html) {
    std::lock_guard<std::mutex> lock(mutex_);
    pages_[path] = html;
}

std::vector<Json> UiProbeServer::seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Json> out;
    for (auto& [seq, data] : seen_) out.push_back(data);
    return out;
}

std::optional<size_t> UiProbeServer::waitFor(const std::function<bool(const Json&)>& match, int timeoutMs,
                                             size_t from) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<size_t> found;
    // Reports may arrive out of order; a match counts once every report
    // before it has arrived too.
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        size_t i = 0;
        int64_t expect = 0;
        for (auto& [seq, data] : seen_) {
            if (seq != expect++) return false;
            if (i >= from && match(data)) {
                found = i;
                return true;
            }
            ++i;
        }
        return false;
    });
    return found;
}

std::optional<Json> UiProbeServer::waitReply(const Json& rid, int timeoutMs) {
    auto i = waitFor(
        [&](const Json& m) { return m.get("ev").asString() == "host.reply" && m.get("rid").dump() == rid.dump(); },
        timeoutMs);
    if (!i) return std::nullopt;
    return seen()[*i];
}

std::optional<Json> UiProbeServer::waitEvent(const std::string& ev, int timeoutMs, size_t from) {
    auto i = waitFor([&](const Json& m) { return m.get("ev").asString() == ev; }, timeoutMs, from);
    if (!i) return std::nullopt;
    return seen()[*i];
}
