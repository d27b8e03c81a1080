// Tunnels of a session on the event thread: TUNNEL_OPEN from the app makes a
// loopback connection to the port it names, TUNNEL_DATA is copied both ways,
// TUNNEL_CLOSE from either side ends it after what is held has been written.
// Each side's backlog holds back the other: a full loopback connection stops
// the session's reading, a full session connection stops the tunnel's.
#include "p2psvc/gateway_service_internal.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace p2psvc::gateway {
namespace {

void refuse_tunnel(Conn &c, std::uint8_t id, TunnelCloseReason why)
{
    write_frame(c.bev, FrameType::TunnelClose, id, encode_u32(static_cast<std::uint32_t>(why)));
}

constexpr std::size_t kTunnelPauseAbove = 4 * 1024 * 1024;
constexpr std::size_t kSessionOutPauseAbove = 2 * 1024 * 1024;
constexpr std::size_t kMaxTunnelsPerSession = 64;

// One reason to hold the session's reading is gone; read on if none is left.
void unhold_session(Conn &c)
{
    if (!c.session) {
        return;
    }
    Session &s = *c.session;
    if (--s.tunnels_full == 0 && !c.closing) {
        bufferevent_lock(c.bev);
        bool paused = false;
        {
            std::lock_guard lk(s.mutex);
            paused = s.read_paused;
        }
        if (!paused) {
            bufferevent_enable(c.bev, EV_READ);
            bufferevent_trigger(c.bev, EV_READ, BEV_TRIG_IGNORE_WATERMARKS | BEV_TRIG_DEFER_CALLBACKS);
        }
        bufferevent_unlock(c.bev);
    }
}

void tunnel_read(bufferevent *bev, void *arg)
{
    Tunnel &t = *static_cast<Tunnel *>(arg);
    Conn &c = *t.owner;
    evbuffer *in = bufferevent_get_input(bev);
    std::string chunk;
    while (evbuffer_get_length(in) > 0) {
        chunk.resize(std::min(evbuffer_get_length(in), kMaxTunnelPayload));
        evbuffer_remove(in, chunk.data(), chunk.size());
        write_frame(c.bev, FrameType::TunnelData, t.id, chunk);
    }
    if (unsent(c.bev) > kSessionOutPauseAbove) {
        t.paused = true;
        bufferevent_disable(bev, EV_READ);
    }
}

void tunnel_write(bufferevent *, void *arg)
{
    Tunnel &t = *static_cast<Tunnel *>(arg);
    if (t.closing) {
        free_tunnel(t);
        return;
    }
    if (t.full) {
        t.full = false;
        unhold_session(*t.owner);
    }
}

void tunnel_event(bufferevent *bev, short events, void *arg)
{
    Tunnel &t = *static_cast<Tunnel *>(arg);
    Conn &c = *t.owner;
    if (events & BEV_EVENT_CONNECTED) {
        set_nodelay(bufferevent_getfd(bev));
        t.opened = true;
        write_frame(c.bev, FrameType::TunnelOpened, t.id, {});
        bufferevent_enable(bev, EV_READ | EV_WRITE);
        return;
    }
    if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
        tunnel_read(bev, arg);
        if (t.opened) {
            write_frame(c.bev, FrameType::TunnelClose, t.id, {});
        } else {
            refuse_tunnel(c, t.id, TunnelCloseReason::ConnectFailed);
        }
        free_tunnel(t);
    }
}


} // namespace

void open_tunnel(Conn &c, std::uint8_t id, std::uint16_t port)
{
    GatewayState &svc = *c.svc;
    // A tunnel reaches only what this session's app needs (its RTSP request
    // and A/V ports): every other loopback service stays out of reach of
    // anyone who holds the tunnel credentials.
    const auto &extra = svc.settings.tunnel_allow;
    if (!c.session || !(svc.tunnel_rule(c.session->sid, port) ||
                        (port != 0 && std::find(extra.begin(), extra.end(), port) != extra.end()))) {
        refuse_tunnel(c, id, TunnelCloseReason::PortNotAllowed);
        return;
    }
    if (c.tunnels.count(id) != 0 || c.tunnels.size() >= kMaxTunnelsPerSession) {
        refuse_tunnel(c, id, TunnelCloseReason::NoTunnel);
        return;
    }
    auto t = std::make_unique<Tunnel>();
    t->owner = &c;
    t->id = id;
    // Made here rather than by the connect call, which would leave it open
    // across exec: the daemon runs shell commands.
    const evutil_socket_t fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    t->bev = fd < 0 ? nullptr : bufferevent_socket_new(svc.loop.base(), fd, BEV_OPT_CLOSE_ON_FREE);
    if (t->bev == nullptr) {
        if (fd >= 0)
            evutil_closesocket(fd);
        refuse_tunnel(c, id, TunnelCloseReason::NoTunnel);
        return;
    }
    bufferevent_setcb(t->bev, &tunnel_read, &tunnel_write, &tunnel_event, t.get());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Tunnel *raw = t.get();
    c.tunnels.emplace(id, std::move(t));
    if (bufferevent_socket_connect(raw->bev, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        refuse_tunnel(c, id, TunnelCloseReason::ConnectFailed);
        free_tunnel(*raw);
    }
}

void tunnel_data(Conn &c, std::uint8_t id, const std::string &data)
{
    auto it = c.tunnels.find(id);
    if (it == c.tunnels.end() || it->second->closing) {
        return; // the tunnel closed while this was on its way
    }
    Tunnel &t = *it->second;
    bufferevent_write(t.bev, data.data(), data.size());
    if (!t.full && evbuffer_get_length(bufferevent_get_output(t.bev)) > kTunnelPauseAbove) {
        t.full = true;
        ++c.session->tunnels_full;
    }
}

void close_tunnel_after_flush(Tunnel &t)
{
    if (evbuffer_get_length(bufferevent_get_output(t.bev)) == 0) {
        free_tunnel(t);
        return;
    }
    t.closing = true;
    bufferevent_disable(t.bev, EV_READ);
}

void free_tunnel(Tunnel &t)
{
    Conn &c = *t.owner;
    const bool was_full = t.full;
    bufferevent_free(t.bev);
    c.tunnels.erase(t.id);
    if (was_full) {
        unhold_session(c);
    }
}

void resume_tunnels(Conn &c)
{
    // An end-to-end filter calls this whenever its own output is empty; what
    // counts is whether the connection has drained.
    if (unsent(c.bev) > kSessionOutPauseAbove / 2) {
        return;
    }
    for (auto &[id, t] : c.tunnels) {
        if (t->paused) {
            t->paused = false;
            bufferevent_enable(t->bev, EV_READ);
        }
    }
}

} // namespace p2psvc::gateway
