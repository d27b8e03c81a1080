// How an app's connection becomes a session: the LAN listener accepts it, or
// the relay invites the gateway and the gateway opens the connection the relay
// pairs with the app (ATTACH). Either way the app must say HELLO within the
// hand-shake limit (inside the end-to-end TLS unless the service runs
// plain); the gateway then takes a free SID, asks the session
// manager's session-information callback and answers WELCOME or REFUSED.
// Runs on the event thread, except the listener's creation at start.
#include "p2psvc/gateway_service_internal.h"

#include "core/unique_fd.h"
#include "p2psvc/result_codes.h"

#include <arpa/inet.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

namespace p2psvc::gateway {
namespace {

// Connections that have not said HELLO yet; max_connections bounds them.
std::size_t pending_count(const GatewayState &svc)
{
    std::size_t n = 0;
    for (const auto &[p, c] : svc.conns) {
        n += (c->kind == ConnKind::Pending && !c->closing) ? 1 : 0;
    }
    return n;
}

void on_accept(evconnlistener *, evutil_socket_t fd, sockaddr *addr, int, void *arg)
{
    auto &svc = *static_cast<GatewayState *>(arg);
    UniqueFd owned(fd);
    if (pending_count(svc) >= static_cast<std::size_t>(svc.max_connections)) {
        return;
    }
    set_nodelay(fd);
    char ip[INET_ADDRSTRLEN] = {};
    const auto *in = reinterpret_cast<sockaddr_in *>(addr);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    bufferevent *bev = nullptr;
    if (svc.settings.plain) {
        bev = make_bev(svc, fd);
    } else if (SSL *ssl = new_device_ssl(svc); ssl != nullptr) {
        // On the LAN the end-to-end TLS runs straight on the connection.
        bev = make_tls_bev(svc, fd, ssl, true);
    }
    if (bev == nullptr) {
        return; // without a device key there is nothing an app could trust
    }
    owned.release();
    new_conn(svc, bev, ConnKind::Pending, P2P_MODE_LAN, ip, ntohs(in->sin_port));
}

// Out of descriptors (or another accept error): stop accepting for a moment
// instead of spinning on a listener that stays readable.
void on_accept_error(evconnlistener *listener, void *arg)
{
    auto &svc = *static_cast<GatewayState *>(arg);
    evconnlistener_disable(listener);
    const timeval pause{1, 0};
    event_add(svc.accept_pause, &pause);
}

void on_accept_pause_over(evutil_socket_t, short, void *arg)
{
    evconnlistener_enable(static_cast<GatewayState *>(arg)->listener);
}

void refuse(Conn &c, int code)
{
    ++c.svc->sessions_refused;
    write_frame(c.bev, FrameType::Refused, 0, encode_u32(static_cast<std::uint32_t>(code)));
    close_after_flush(c);
}

} // namespace

void open_lan_listener(GatewayState &svc)
{
    if (svc.listener != nullptr || svc.settings.lan_port == 0) {
        return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(svc.settings.lan_port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    svc.listener = evconnlistener_new_bind(svc.loop.base(), &on_accept, &svc,
                                           LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_THREADSAFE |
                                               LEV_OPT_CLOSE_ON_EXEC,
                                           16, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    if (svc.listener == nullptr) {
        std::fprintf(stderr, "p2psvc: LAN port %u unavailable\n", svc.settings.lan_port);
        return;
    }
    svc.accept_pause = evtimer_new(svc.loop.base(), &on_accept_pause_over, &svc);
    if (svc.accept_pause != nullptr) {
        evconnlistener_set_error_cb(svc.listener, &on_accept_error);
    }
    svc.lan_port_bound = svc.settings.lan_port;
}

void start_attach(Conn &login, const InvitePayload &inv)
{
    GatewayState &svc = *login.svc;
    if (pending_count(svc) >= static_cast<std::size_t>(svc.max_connections)) {
        return; // the relay tells the app the gateway did not answer
    }
    // Made here rather than by the connect call, which would leave it open
    // across exec: the daemon runs shell commands.
    const evutil_socket_t fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    set_nodelay(fd);
    const std::string attach = encode_frame(FrameType::Attach, 0, encode_attach({svc.uid, inv.token}));
    if (!svc.settings.plain) {
        bufferevent *bev = make_attach_bev(svc, fd, login.relay_addr, attach);
        if (bev != nullptr) {
            new_conn(svc, bev, ConnKind::Pending, P2P_MODE_RELAY, inv.app_ip, inv.app_port);
        }
        return;
    }
    bufferevent *bev = make_bev(svc, fd);
    if (bev == nullptr) {
        evutil_closesocket(fd);
        return;
    }
    Conn *c = new_conn(svc, bev, ConnKind::Pending, P2P_MODE_RELAY, inv.app_ip, inv.app_port);
    if (bufferevent_socket_connect(bev, reinterpret_cast<sockaddr *>(&login.relay_addr), sizeof login.relay_addr) <
        0) {
        destroy_conn(*c);
        return;
    }
    bufferevent_write(bev, attach.data(), attach.size());
}

void accept_session(Conn &c, const HelloPayload &hello)
{
    GatewayState &svc = *c.svc;
    auto s = std::make_shared<Session>();
    s->check.mode = c.mode;
    std::snprintf(s->check.remote_ip, sizeof s->check.remote_ip, "%s", c.peer_ip.c_str());
    s->check.remote_port = c.peer_port;
    int sid = -1;
    {
        std::lock_guard lk(svc.table_mutex);
        for (int i = 0; i < svc.max_sessions.load(); ++i) {
            if (!svc.table[static_cast<std::size_t>(i)]) {
                sid = i;
                svc.table[static_cast<std::size_t>(i)] = s;
                break;
            }
        }
    }
    if (sid < 0) {
        refuse(c, kTooManySessions);
        return;
    }
    s->sid = sid;
    s->bev = c.bev;
    s->conn = &c;
    c.session = s;
    c.kind = ConnKind::Session;

    P2PTunnelSessionInfo info{};
    info.sid = sid;
    info.mode = c.mode;
    std::memcpy(info.remote_ip, s->check.remote_ip, sizeof info.remote_ip);
    info.remote_port = c.peer_port;
    info.p2ptunnel_version = hello.version;
    info.auth_data_len = static_cast<std::uint32_t>(hello.auth_data.size());
    info.auth_data = hello.auth_data.empty() ? nullptr : hello.auth_data.data();
    P2PTunnelSessionInfoCallback cb = nullptr;
    void *arg = nullptr;
    {
        std::lock_guard lk(svc.cb_mutex);
        cb = svc.info_cb;
        arg = svc.info_arg;
    }
    const int rc = cb != nullptr ? cb(&info, arg) : kServerNotRunning;
    if (rc < 0) {
        {
            std::lock_guard lk(svc.table_mutex);
            if (svc.table[static_cast<std::size_t>(sid)] == s) {
                svc.table[static_cast<std::size_t>(sid)].reset();
            }
        }
        release_session(*s);
        c.session.reset();
        c.kind = ConnKind::Pending;
        refuse(c, rc);
        return;
    }
    {
        std::lock_guard lk(s->mutex);
        if (s->state != SessionState::Accepting) {
            return; // disconnected from inside the callback; the posted close follows
        }
        s->state = SessionState::Open;
    }
    ++svc.sessions_accepted;
    write_frame(c.bev, FrameType::Welcome, 0, encode_welcome({sid, kTunnelVersion}));
}

} // namespace p2psvc::gateway
