#include "shell/chat_socket.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <type_traits>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

// State shared by run() and the threads that close or send. `mutex` guards
// `closed` and `open` only (a leaf lock, never held across network work);
// the rest belongs to the connection's event loop, which runs on the run()
// thread: close() and send() reach it by posting to `ioc`.
struct ChatSocket::Impl {
    net::io_context ioc{1};
    mutable std::mutex mutex;
    bool closed = false;
    bool open = false;
    std::atomic<size_t> queuedBytes{0};
    // Event-loop thread only.
    std::function<void()> abortIo;
    std::function<void(std::string)> sendIo;
    std::deque<std::string> outbox;
    bool writing = false;
};

namespace {

bool isIpLiteral(const std::string& host) {
    boost::system::error_code ec;
    net::ip::make_address(host, ec);
    return !ec;
}

// One connection's steps, each an asynchronous operation whose handler
// starts the next; every handler runs on the event loop of run(). The
// handlers keep the session alive; `finish` drops the references the
// socket's state holds, after which the session ends with its last handler.
template <bool Tls>
class Session : public std::enable_shared_from_this<Session<Tls>> {
public:
    using Ws = std::conditional_t<Tls, websocket::stream<beast::ssl_stream<beast::tcp_stream>>,
                                  websocket::stream<beast::tcp_stream>>;

    Session(ChatSocket::Impl& s, const ChatSocketTarget& t, const ChatSocket::Handlers& h, ChatSocket::End& end)
        : s_(s), t_(t), h_(h), end_(end), context_(ssl::context::tls_client), resolver_(s.ioc),
          ws_(makeStream()), chunk_(kChatReadChunkBytes, '\0') {}

    void start() {
        auto self = this->shared_from_this();
        s_.abortIo = [self] {
            self->resolver_.cancel();
            beast::get_lowest_layer(self->ws_).close();
        };
        {
            std::lock_guard lock(s_.mutex);
            if (s_.closed) return finish();
        }
        lowest().expires_after(10s);
        resolver_.async_resolve(t_.host, std::to_string(t_.port),
                                [self](boost::system::error_code ec, tcp::resolver::results_type endpoints) {
                                    if (ec) return self->finish();
                                    self->lowest().expires_after(10s);
                                    self->lowest().async_connect(
                                        endpoints, [self](boost::system::error_code ec2, const tcp::endpoint&) {
                                            if (ec2) return self->finish();
                                            self->secure();
                                        });
                                });
    }

private:
    Ws makeStream() {
        if constexpr (Tls) {
            boost::system::error_code ec;
            context_.set_default_verify_paths(ec);
            if (!t_.caFile.empty()) context_.load_verify_file(t_.caFile, ec);
            context_.set_verify_mode(ssl::verify_peer);
            return Ws(s_.ioc, context_);
        } else {
            return Ws(s_.ioc);
        }
    }
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(ws_); }

    void secure() {
        if constexpr (Tls) {
            auto& tls = ws_.next_layer();
            tls.set_verify_callback(ssl::host_name_verification(t_.host));
            if (!isIpLiteral(t_.host)) SSL_set_tlsext_host_name(tls.native_handle(), t_.host.c_str());
            lowest().expires_after(15s);
            tls.async_handshake(ssl::stream_base::client, [self = this->shared_from_this()](boost::system::error_code ec) {
                if (ec) return self->finish();
                self->upgrade();
            });
        } else {
            upgrade();
        }
    }

    void upgrade() {
        lowest().expires_never();
        websocket::stream_base::timeout timeouts;
        timeouts.handshake_timeout = 30s;
        timeouts.idle_timeout = 60s;  // the receive limit: a peer silent for a minute is gone
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        ws_.set_option(websocket::stream_base::decorator(
            [ua = t_.userAgent, cookie = t_.cookie](websocket::request_type& request) {
                if (!ua.empty()) request.set(beast::http::field::user_agent, ua);
                if (!cookie.empty()) request.set(beast::http::field::cookie, cookie);
            }));
        // The limit is checked on what arrives (read()), which drops the
        // connection at once; Beast's own check would first wait for the
        // peer to take a close frame, which a peer busy sending never does.
        ws_.read_message_max(0);
        const uint16_t defaultPort = Tls ? 443 : 80;
        const std::string hostHeader = t_.port == defaultPort ? t_.host : t_.host + ":" + std::to_string(t_.port);
        ws_.async_handshake(hostHeader, t_.path, [self = this->shared_from_this()](boost::system::error_code ec) {
            self->opened(!ec);
        });
    }

    void opened(bool upgraded) {
        {
            std::lock_guard lock(s_.mutex);
            if (upgraded && !s_.closed) s_.open = true;
            else upgraded = false;
        }
        if (!upgraded) return finish();
        end_ = ChatSocket::End::Ended;
        auto self = this->shared_from_this();
        s_.sendIo = [self](std::string bytes) {
            self->s_.outbox.push_back(std::move(bytes));
            if (!self->s_.writing) self->writeNext();
        };
        if (h_.onOpen) h_.onOpen();
        read();
    }

    void read() {
        ws_.async_read_some(net::buffer(chunk_.data(), chunk_.size()),
                            [self = this->shared_from_this()](boost::system::error_code ec, size_t n) {
                                // A close frame, an error, close(), the idle limit or a
                                // message over the limit: all end the socket alike.
                                if (ec || self->message_.size() + n > self->t_.maxMessageBytes) return self->finish();
                                self->message_.append(self->chunk_.data(), n);
                                if (self->ws_.is_message_done()) {
                                    if (self->h_.onMessage) self->h_.onMessage(std::move(self->message_));
                                    self->message_ = std::string();
                                }
                                self->read();
                            });
    }

    void writeNext() {
        if (s_.outbox.empty()) {
            s_.writing = false;
            return;
        }
        s_.writing = true;
        writing_ = std::move(s_.outbox.front());
        s_.outbox.pop_front();
        ws_.binary(true);
        ws_.async_write(net::buffer(writing_), [self = this->shared_from_this()](boost::system::error_code ec, size_t) {
            self->s_.queuedBytes -= self->writing_.size();
            if (ec) {
                // The receive side sees the same failure and ends the socket.
                for (const std::string& m : self->s_.outbox) self->s_.queuedBytes -= m.size();
                self->s_.outbox.clear();
                self->s_.writing = false;
                return;
            }
            self->writeNext();
        });
    }

    void finish() {
        if (finished_) return;
        finished_ = true;
        s_.abortIo = nullptr;
        s_.sendIo = nullptr;
        lowest().close();
        std::lock_guard lock(s_.mutex);
        s_.closed = true;
    }

    ChatSocket::Impl& s_;
    const ChatSocketTarget& t_;
    const ChatSocket::Handlers& h_;
    ChatSocket::End& end_;
    ssl::context context_;
    tcp::resolver resolver_;
    Ws ws_;
    std::string chunk_;
    std::string message_;
    std::string writing_;
    bool finished_ = false;
};

}  // namespace

ChatSocket::ChatSocket() : impl_(std::make_unique<Impl>()) {}
ChatSocket::~ChatSocket() = default;

bool ChatSocket::closed() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->closed;
}

ChatSocket::End ChatSocket::run(const ChatSocketTarget& target, const Handlers& handlers) {
    End end = End::Refused;
    if (closed()) return end;
    if (target.secure) std::make_shared<Session<true>>(*impl_, target, handlers, end)->start();
    else std::make_shared<Session<false>>(*impl_, target, handlers, end)->start();
    impl_->ioc.run();
    return end;
}

void ChatSocket::close() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->closed) return;
        impl_->closed = true;
    }
    // Runs only inside run(), while the object lives; never run otherwise.
    Impl* impl = impl_.get();
    net::post(impl_->ioc, [impl] {
        if (impl->abortIo) impl->abortIo();
    });
}

bool ChatSocket::send(std::string bytes) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed || !impl_->open) return false;
    if (impl_->queuedBytes + bytes.size() > kChatSendQueueMaxBytes) return false;
    impl_->queuedBytes += bytes.size();
    Impl* impl = impl_.get();
    net::post(impl_->ioc, [impl, b = std::move(bytes)]() mutable {
        if (impl->sendIo) impl->sendIo(std::move(b));
        else impl->queuedBytes -= b.size();
    });
    return true;
}
