/*
 * Each connection thread reads one HTTP request, records it, then either sends one answer or runs
 * one WebSocket session, and ends. Test threads and connection threads meet at mutex_, and
 * changed_ is signalled whenever a request, a message, an ended session or a written answer is
 * added, so the waitFor calls need no polling. An answer or script is copied when its request is
 * handled, so it must be set before the client connects. Shutdown runs in a fixed order: stop
 * accepting, break the open connections, then join their threads.
 */
#include "support/chat_test_server.h"

#include "libs/common/process.h"

#include <utility>  // before Asio 1.74, which uses std::exchange

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

// A target without '?' makes find() give npos, and substr then keeps it whole: "/chat?id=3" and
// "/chat" both give "/chat".
std::string pathOf(const std::string& target) { return target.substr(0, target.find('?')); }

// The cast to unsigned char matters because std::tolower is undefined for negative values, which
// bytes above 127 can be in a plain char.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// Both ways to fail leave ok_ false. When no folder could be made dir_ also stays empty, which
// tells the destructor that there is nothing to remove.
TestCertificate::TestCertificate() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mivora-cert-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return;
    dir_ = tmpl;
    cert_ = dir_ + "/cert.pem";
    key_ = dir_ + "/key.pem";
    // -nodes leaves the key unencrypted, so serve() can load it without a password. The
    // subjectAltName carries the IP address because clients check the host they dialled against
    // it.
    const RunResult made =
        runProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key_,
                    "-out", cert_},
                   20000, true);
    ok_ = made.started && made.exitCode == 0;
}

TestCertificate::~TestCertificate() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// The name must be given in lower case, as serveStream() stores it; "Host" finds nothing. An
// absent header and an empty one both give "", and has() tells them apart.
std::string ChatTestServer::Request::header(const std::string& lowerName) const {
    const auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

// Any failure leaves listenFd_ at -1 and starts no thread, so ok() is false. The zeroed address
// asks for port 0: the kernel picks a free port and getsockname() reads it back. listenFd_ is set
// before the thread starts because acceptLoop() reads it without the lock.
ChatTestServer::ChatTestServer(const TestCertificate* tls) : tls_(tls) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    listenFd_ = fd;
    port_ = ntohs(address.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The accept thread is joined first, so no connection can be added after the lists are handled.
// Shutting down the sockets wakes threads blocked in reads or writes, and the notification wakes
// those in a hold or a delay.
ChatTestServer::~ChatTestServer() {
    stopping_ = true;
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
        threads.swap(connections_);
        changed_.notify_all();
    }
    // Joined without the lock, since every connection thread still needs mutex_ to leave openFds_.
    for (auto& t : threads) t.join();
    if (listenFd_ >= 0) ::close(listenFd_);
}

void ChatTestServer::answer(const std::string& path, Answer a) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(a);
}

void ChatTestServer::script(const std::string& path, Script s) {
    std::lock_guard lock(mutex_);
    scripts_[path] = std::move(s);
}

std::vector<ChatTestServer::Request> ChatTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Counts from the server's start, not from the last call: "/a?x=1" and "/a?x=2" together satisfy n
// = 2 for "/a".
bool ChatTestServer::waitForRequests(const std::string& path, size_t n, int timeoutMs) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                 [&](const Request& r) { return pathOf(r.target) == path; })) >= n;
    });
}

std::vector<std::string> ChatTestServer::received(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = received_.find(path);
    return it == received_.end() ? std::vector<std::string>{} : it->second;
}

bool ChatTestServer::waitForReceived(const std::string& path, size_t n, int timeoutMs) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        const auto it = received_.find(path);
        return it != received_.end() && it->second.size() >= n;
    });
}

// Counts only sessions whose upgrade was accepted; refused and held ones never reach ended_.
bool ChatTestServer::waitForEnded(const std::string& path, size_t n, int timeoutMs) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        const auto it = ended_.find(path);
        return it != ended_.end() && it->second >= n;
    });
}

size_t ChatTestServer::answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
}

void ChatTestServer::record(Request r) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(r));
    changed_.notify_all();
}

void ChatTestServer::acceptLoop() {
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 50 ms limit bounds how long the destructor waits for this loop to see stopping_.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // One lock covers both lists, and the descriptor is listed before its thread exists, so
        // the thread cannot try to remove it too early. Finished threads stay in connections_
        // until the destructor joins them.
        std::lock_guard lock(mutex_);
        openFds_.push_back(fd);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void ChatTestServer::serve(int fd) {
    net::io_context ioc;
    tcp::socket socket(ioc);
    boost::system::error_code ec;
    // From here the socket owns the descriptor and closes it; only a failed assign leaves that to
    // this function.
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    // Leaves the list before the socket closes the descriptor, so the
    // destructor never shuts down a number reused meanwhile.
    struct Forget {
        ChatTestServer* self;
        int fd;
        ~Forget() {
            std::lock_guard lock(self->mutex_);
            self->openFds_.erase(std::remove(self->openFds_.begin(), self->openFds_.end(), fd), self->openFds_.end());
        }
    };
    if (tls_) {
        ssl::context context(ssl::context::tls_server);
        context.use_certificate_chain_file(tls_->certFile(), ec);
        context.use_private_key_file(tls_->keyFile(), ssl::context::pem, ec);
        ssl::stream<tcp::socket> stream(std::move(socket), context);
        // Declared after the stream and so destroyed before it, which gives the order Forget
        // needs.
        Forget forget{this, fd};
        // A client that rejects the certificate ends here, and no request is recorded.
        stream.handshake(ssl::stream_base::server, ec);
        if (!ec) serveStream(stream, fd);
    } else {
        Forget forget{this, fd};
        serveStream(socket, fd);
    }
}

template <typename Stream>
void ChatTestServer::serveStream(Stream& stream, int) {
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // A body over 1 MiB makes the read fail, and the connection then ends unrecorded and
    // unanswered.
    parser.body_limit(1 << 20);
    http::read(stream, buffer, parser, ec);
    if (ec) return;
    http::request<http::string_body> request = parser.release();
    Request r;
    r.method = std::string(request.method_string());
    r.target = std::string(request.target());
    r.body = request.body();
    // A header sent twice keeps its last value.
    for (const auto& field : request) r.headers[lower(std::string(field.name_string()))] = std::string(field.value());
    const std::string path = pathOf(r.target);
    // Recorded before any reply, so waitForRequests() also sees upgrades that are held or refused,
    // and can return before the client has its answer.
    record(r);

    if (websocket::is_upgrade(request)) {
        Script script;
        {
            std::lock_guard lock(mutex_);
            if (scripts_.count(path)) script = scripts_[path];
        }
        // Tested before refuse, so hold wins when both are set. The client hears nothing until the
        // destructor sets stopping_.
        if (script.hold) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_.load(); });
            return;
        }
        if (script.refuse) {
            http::response<http::string_body> res{http::status::forbidden, request.version()};
            res.prepare_payload();
            http::write(stream, res, ec);
            return;
        }
        websocket::stream<Stream&> ws(stream);
        ws.accept(request, ec);
        if (ec) return;
        ws.read_message_max(64 << 20);
        for (const std::string& message : script.messages) {
            ws.binary(true);
            const size_t pieces = static_cast<size_t>(std::max(1, script.fragments));
            // Rounded up so the pieces cover the message: 10 bytes in 3 fragments give a step of 4
            // and frames of 4, 4 and 2. There can be fewer frames than asked: 5 bytes in 4
            // fragments give a step of 2 and three frames.
            const size_t step = std::max<size_t>(1, (message.size() + pieces - 1) / pieces);
            // An empty message must go this way, as the loop below would send no frame for it.
            if (pieces == 1 || message.empty()) {
                ws.write(net::buffer(message), ec);
            } else {
                for (size_t at = 0; at < message.size() && !ec; at += step) {
                    const size_t n = std::min(step, message.size() - at);
                    // The first argument marks the final frame, true only when this piece reaches
                    // the message's end.
                    ws.write_some(at + n == message.size(), net::buffer(message.data() + at, n), ec);
                }
            }
        }
        if (script.closeAfter) {
            // With closeAfter set, echo has no effect and messages that still arrive are not added
            // to received_.
            ws.close(websocket::close_code::normal, ec);
            beast::flat_buffer rest;
            while (!ec) ws.read(rest, ec);  // until the client's close frame
        } else {
            while (!ec) {
                beast::flat_buffer in;
                ws.read(in, ec);
                if (ec) break;
                {
                    // Stored before the echo goes out, so a test that has seen the echo finds the
                    // message in received().
                    std::lock_guard lock(mutex_);
                    received_[path].push_back(beast::buffers_to_string(in.data()));
                    changed_.notify_all();
                }
                if (script.echo) {
                    // Keeps the text or binary kind of the incoming message; without it the
                    // setting from an earlier write would stay.
                    ws.binary(ws.got_binary());
                    ws.write(in.data(), ec);
                }
            }
        }
        std::lock_guard lock(mutex_);
        ++ended_[path];
        changed_.notify_all();
        return;
    }

    Answer answer;
    // Only for paths without an answer; a registered Answer replaces the whole object, and its own
    // status defaults to 200.
    answer.status = 404;
    {
        std::lock_guard lock(mutex_);
        if (answers_.count(path)) answer = answers_[path];
    }
    if (answer.delayMs > 0) {
        std::unique_lock lock(mutex_);
        // Other notifications wake this wait too, but the predicate sends it back until the delay
        // is over or the server stops.
        changed_.wait_for(lock, std::chrono::milliseconds(answer.delayMs), [&] { return stopping_.load(); });
    }
    http::response<http::string_body> res{static_cast<http::status>(answer.status), request.version()};
    for (const auto& [name, value] : answer.headers) res.set(name, value);
    res.body() = answer.body;
    // The thread serves one request, so the client is told not to reuse the connection.
    // prepare_payload() comes after the body is set because it derives Content-Length from it.
    res.keep_alive(false);
    res.prepare_payload();
    http::write(stream, res, ec);
    std::lock_guard lock(mutex_);
    if (!ec) ++answered_;
    changed_.notify_all();
}
