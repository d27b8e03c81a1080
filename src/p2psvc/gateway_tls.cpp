// TLS of the gateway's connections. Two layers:
//   - transport TLS to the relay (login and ATTACH connections): the gateway
//     is the client and accepts only a relay certificate that chains to the
//     CA file of its settings and names the relay host it dialled;
//   - end-to-end TLS with each app (LAN connections directly, relay sessions
//     inside the ATTACH connection's transport TLS): the gateway is the
//     server with a self-signed certificate of its device key, which the
//     apps pin.
// The login runs blocking on the caller's thread (RelayLink); everything
// else is libevent's OpenSSL bufferevents on the event thread, so Conn::bev
// stays the one plaintext bufferevent the rest of the gateway uses. Writer
// threads encrypt under the bufferevent's lock (a filter shares the lock of
// the transport it sits on).
#include "p2psvc/gateway_service_internal.h"

#include "p2psvc/device_key.h"
#include "p2psvc/tls_context.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>

namespace p2psvc::gateway {
namespace {

constexpr int kBevOptions =
    BEV_OPT_CLOSE_ON_FREE | BEV_OPT_THREADSAFE | BEV_OPT_DEFER_CALLBACKS | BEV_OPT_UNLOCK_CALLBACKS;
// The transport under an end-to-end filter calls the filter's own code, which
// reads and writes the end-to-end SSL without taking a lock itself: those
// calls must run under the lock the filter shares with its transport, the
// lock the writer threads hold while they encrypt.
constexpr int kTransportOptions = BEV_OPT_CLOSE_ON_FREE | BEV_OPT_THREADSAFE | BEV_OPT_DEFER_CALLBACKS;
// The filter moves everything it is given into its transport at once (a
// write limit on the transport would be the obvious brake, but libevent's
// filter then sends records out of order), so the session's backlog is
// measured over both (unsent()), and the filter's write callback, which the
// rest of the gateway waits on for a backlog to drain, is woken when the
// transport's output drains below this mark.
constexpr std::size_t kTransportLowWater = 64 * 1024;

void on_transport_drained(evbuffer *, const evbuffer_cb_info *info, void *arg)
{
    const std::size_t now = info->orig_size + info->n_added - info->n_deleted;
    if (info->n_deleted > 0 && info->orig_size > kTransportLowWater && now <= kTransportLowWater) {
        bufferevent_trigger(static_cast<bufferevent *>(arg), EV_WRITE,
                            BEV_TRIG_IGNORE_WATERMARKS | BEV_TRIG_DEFER_CALLBACKS);
    }
}

std::shared_ptr<SSL_CTX> shared_ctx(tls::CtxPtr ctx)
{
    return std::shared_ptr<SSL_CTX>(ctx.release(), tls::SslCtxFree{});
}

} // namespace

void tell_once(GatewayState &svc, std::string &told, const char *what, const std::string &why)
{
    std::lock_guard lk(svc.tls_mutex);
    if (why != told) {
        std::fprintf(stderr, "p2psvc: %s: %s\n", what, why.c_str());
        told = why;
    }
}

void set_device_tls(GatewayState &svc, const DeviceKey &key, const std::string &uid)
{
    const std::string pub = key.public_key();
    {
        std::lock_guard lk(svc.tls_mutex);
        if (svc.device_tls && svc.device_tls_key == pub && svc.device_tls_uid == uid) {
            return;
        }
    }
    std::string why;
    tls::CtxPtr ctx = tls::server_ctx_for_device(key.pkey(), uid, why);
    if (!ctx) {
        tell_once(svc, svc.device_tls_problem, "no end-to-end TLS", why);
        return;
    }
    std::lock_guard lk(svc.tls_mutex);
    svc.device_tls = shared_ctx(std::move(ctx));
    svc.device_tls_key = pub;
    svc.device_tls_uid = uid;
    svc.device_tls_problem.clear();
}

SSL *new_device_ssl(GatewayState &svc)
{
    std::shared_ptr<SSL_CTX> ctx;
    {
        std::lock_guard lk(svc.tls_mutex);
        ctx = svc.device_tls;
    }
    return ctx ? SSL_new(ctx.get()) : nullptr; // the SSL holds its own reference to ctx
}

std::shared_ptr<SSL_CTX> relay_tls(GatewayState &svc)
{
    std::string why;
    tls::CtxPtr ctx = tls::client_ctx_with_ca(svc.settings.relay_ca, why);
    if (!ctx) {
        tell_once(svc, svc.relay_tls_problem, "no relay CA", why);
        return nullptr;
    }
    auto shared = shared_ctx(std::move(ctx));
    std::lock_guard lk(svc.tls_mutex);
    svc.relay_tls = shared;
    return shared;
}

bufferevent *make_tls_bev(GatewayState &svc, evutil_socket_t fd, SSL *ssl, bool server, bool transport)
{
    bufferevent *bev =
        bufferevent_openssl_socket_new(svc.loop.base(), fd, ssl,
                                       server ? BUFFEREVENT_SSL_ACCEPTING : BUFFEREVENT_SSL_CONNECTING,
                                       transport ? kTransportOptions : kBevOptions);
    if (bev != nullptr) {
        // A peer gone without a TLS close is just gone, as on a plain connection.
        bufferevent_openssl_set_allow_dirty_shutdown(bev, 1);
    }
    return bev;
}

bufferevent *make_attach_bev(GatewayState &svc, evutil_socket_t fd, const sockaddr_in &relay, std::string_view attach)
{
    std::shared_ptr<SSL_CTX> ctx;
    {
        std::lock_guard lk(svc.tls_mutex);
        ctx = svc.relay_tls;
    }
    std::string why;
    tls::SslPtr outer_ssl = ctx ? tls::client_ssl_for_host(ctx.get(), svc.settings.relay_host, why) : nullptr;
    SSL *inner_ssl = new_device_ssl(svc);
    if (!outer_ssl || inner_ssl == nullptr) {
        SSL_free(inner_ssl);
        evutil_closesocket(fd);
        return nullptr;
    }
    bufferevent *outer = make_tls_bev(svc, fd, outer_ssl.release(), false, true);
    if (outer == nullptr) {
        SSL_free(inner_ssl);
        evutil_closesocket(fd);
        return nullptr;
    }
    if (bufferevent_socket_connect(outer, reinterpret_cast<const sockaddr *>(&relay), sizeof relay) < 0) {
        SSL_free(inner_ssl);
        bufferevent_free(outer);
        return nullptr;
    }
    // ATTACH goes first, inside the transport TLS; the app's end-to-end
    // hand-shake follows it on the same connection.
    bufferevent_write(outer, attach.data(), attach.size());
    bufferevent *inner =
        bufferevent_openssl_filter_new(svc.loop.base(), outer, inner_ssl, BUFFEREVENT_SSL_ACCEPTING, kBevOptions);
    if (inner == nullptr) {
        bufferevent_free(outer);
        return nullptr;
    }
    bufferevent_openssl_set_allow_dirty_shutdown(inner, 1);
    evbuffer_add_cb(bufferevent_get_output(outer), &on_transport_drained, inner);
    return inner;
}

void release_transport(bufferevent *bev)
{
    if (bufferevent *under = bufferevent_get_underlying(bev); under != nullptr) {
        evbuffer_remove_cb(bufferevent_get_output(under), &on_transport_drained, bev);
    }
}

std::size_t unsent(bufferevent *bev)
{
    std::size_t n = evbuffer_get_length(bufferevent_get_output(bev));
    if (bufferevent *under = bufferevent_get_underlying(bev); under != nullptr) {
        n += evbuffer_get_length(bufferevent_get_output(under));
    }
    return n;
}

// ---- RelayLink: the blocking login connection ----

RelayLink::RelayLink(UniqueFd fd) : fd_(std::move(fd)) {}

RelayLink::~RelayLink() = default;

bool RelayLink::wait(short events, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd p{fd_.get(), events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r > 0) {
            return true;
        }
        if (r < 0 && errno != EINTR) {
            return false;
        }
    }
}

// Drives an SSL call that may want to read or write until it completes, fails
// or the deadline passes; its result, or 0 with want set to SSL_ERROR_*.
template <typename Op> int RelayLink::drive(Op op, Clock::time_point deadline, int &error)
{
    for (;;) {
        ERR_clear_error();
        const int r = op();
        if (r > 0) {
            return r;
        }
        error = SSL_get_error(ssl_.get(), r);
        if (error == SSL_ERROR_WANT_READ) {
            if (!wait(POLLIN, deadline)) {
                return 0;
            }
        } else if (error == SSL_ERROR_WANT_WRITE) {
            if (!wait(POLLOUT, deadline)) {
                return 0;
            }
        } else {
            return r;
        }
    }
}

RelayLink::Start RelayLink::start_tls(SSL_CTX *ctx, const std::string &host, int timeout_ms, std::string &why)
{
    ssl_ = tls::client_ssl_for_host(ctx, host, why);
    if (!ssl_) {
        return Start::Failed;
    }
    fcntl(fd_.get(), F_SETFL, fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
    SSL_set_fd(ssl_.get(), fd_.get());
    SSL_set_connect_state(ssl_.get());
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int error = 0;
    if (drive([this] { return SSL_connect(ssl_.get()); }, deadline, error) == 1) {
        return Start::Ok;
    }
    const long verdict = SSL_get_verify_result(ssl_.get());
    if (verdict != X509_V_OK) {
        why = X509_verify_cert_error_string(verdict);
        ERR_clear_error();
        return Start::Refused;
    }
    why = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? std::string("no answer")
                                                                        : tls::last_error();
    return Start::Failed;
}

bool RelayLink::send(std::string_view bytes, int timeout_ms)
{
    if (!ssl_) {
        return send_all(fd_.get(), bytes.data(), bytes.size());
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t done = 0;
    while (done < bytes.size()) {
        int error = 0;
        const int n = drive(
            [&] {
                return SSL_write(ssl_.get(), bytes.data() + done, static_cast<int>(bytes.size() - done));
            },
            deadline, error);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

ReadStatus RelayLink::read_frame(Frame &out, int timeout_ms)
{
    if (!ssl_) {
        return p2psvc::read_frame(fd_.get(), out, timeout_ms);
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (in_.size() >= kFrameHeaderSize) {
            if (check_header(reinterpret_cast<const std::uint8_t *>(in_.data()), out.header) != HeaderCheck::Ok) {
                return ReadStatus::BadFrame;
            }
            const std::size_t size = kFrameHeaderSize + out.header.length;
            if (in_.size() >= size) {
                out.payload.assign(in_, kFrameHeaderSize, out.header.length);
                in_.erase(0, size);
                return ReadStatus::Ok;
            }
        }
        char buf[16 * 1024];
        int error = 0;
        const int n = drive([&] { return SSL_read(ssl_.get(), buf, sizeof buf); }, deadline, error);
        if (n > 0) {
            in_.append(buf, static_cast<std::size_t>(n));
        } else if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            return in_.empty() ? ReadStatus::Timeout : ReadStatus::Closed;
        } else {
            ERR_clear_error();
            return ReadStatus::Closed;
        }
    }
}

bufferevent *RelayLink::hand_over(GatewayState &svc)
{
    fcntl(fd_.get(), F_SETFL, fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
    bufferevent *bev = nullptr;
    if (ssl_) {
        bev = bufferevent_openssl_socket_new(svc.loop.base(), fd_.get(), ssl_.get(), BUFFEREVENT_SSL_OPEN,
                                             kBevOptions);
        if (bev == nullptr) {
            return nullptr;
        }
        ssl_.release();
        bufferevent_openssl_set_allow_dirty_shutdown(bev, 1);
    } else {
        bev = make_bev(svc, fd_.get());
        if (bev == nullptr) {
            return nullptr;
        }
    }
    fd_.release();
    if (!in_.empty()) {
        // Frames the relay sent right behind LOGIN_OK: the event thread reads them first.
        evbuffer_add(bufferevent_get_input(bev), in_.data(), in_.size());
        in_.clear();
    }
    return bev;
}

} // namespace p2psvc::gateway
