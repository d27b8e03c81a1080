// Connection life on the event thread: making and registering a buffered
// connection, closing it once its output is written, the end of a connection
// the gateway did not ask for (reported to the status callback), the
// keep-alive tick, P2PTunnelServer_Disconnect and the service's shutdown.
#include "p2psvc/gateway_service_internal.h"

#include "p2psvc/result_codes.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>

#include <vector>

namespace p2psvc {

using namespace gateway;

namespace gateway {
namespace {

void check_closing_soon(Conn &c);

constexpr std::size_t kMaxSingleRead = 256 * 1024;
// A write drains up to the whole unreliable backlog at once rather than 16 kB
// per turn of the loop, so a loop thread that was kept off the CPU for a while
// catches up in one system call and media does not pile up behind it.
constexpr std::size_t kMaxSingleWrite = 256 * 1024;
constexpr auto kClosingLimit = std::chrono::seconds(2);

void on_write(bufferevent *, void *arg)
{
    Conn *c = static_cast<Conn *>(arg);
    if (c->closing) {
        // A deferred call from an earlier write may come before the last frame is out.
        if (unsent(c->bev) == 0) {
            destroy_conn(*c);
        } else {
            check_closing_soon(*c);
        }
        return;
    }
    resume_tunnels(*c);
}

// An end-to-end filter reports its own output drained, not its transport's:
// a closing connection looks again shortly until the transport is empty too.
void on_closing_check(evutil_socket_t, short, void *arg)
{
    Conn &c = *static_cast<Conn *>(arg);
    if (unsent(c.bev) == 0) {
        destroy_conn(c);
    } else if (Clock::now() - c.closing_since < kClosingLimit) {
        check_closing_soon(c);
    }
}

void on_event(bufferevent *, short events, void *arg)
{
    Conn *c = static_cast<Conn *>(arg);
    if (events & BEV_EVENT_CONNECTED) {
        set_nodelay(bufferevent_getfd(c->bev));
        return;
    }
    if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
        // Frames that arrived just before the end are handed on first; they
        // may end the connection themselves.
        GatewayState &svc = *c->svc;
        on_read(c->bev, c);
        if (svc.conns.count(c) != 0) {
            conn_lost(*c, kRemoteClosed);
        }
    }
}

void check_closing_soon(Conn &c)
{
    if (c.close_check == nullptr) {
        c.close_check = evtimer_new(c.svc->loop.base(), &on_closing_check, &c);
    }
    if (c.close_check != nullptr) { // else the tick's look at closing connections frees it
        const timeval soon{0, 20 * 1000};
        evtimer_add(c.close_check, &soon);
    }
}

} // namespace

void write_frame(bufferevent *bev, FrameType type, std::uint8_t ch, std::string_view payload)
{
    std::uint8_t hdr[kFrameHeaderSize];
    put_header(hdr, type, ch, static_cast<std::uint16_t>(payload.size()));
    bufferevent_lock(bev);
    bufferevent_write(bev, hdr, sizeof hdr);
    if (!payload.empty()) {
        bufferevent_write(bev, payload.data(), payload.size());
    }
    bufferevent_unlock(bev);
}

bufferevent *make_bev(GatewayState &svc, evutil_socket_t fd)
{
    return bufferevent_socket_new(svc.loop.base(), fd,
                                  BEV_OPT_CLOSE_ON_FREE | BEV_OPT_THREADSAFE | BEV_OPT_DEFER_CALLBACKS |
                                      BEV_OPT_UNLOCK_CALLBACKS);
}

Conn *new_conn(GatewayState &svc, bufferevent *bev, ConnKind kind, std::uint8_t mode, std::string ip,
               std::uint16_t port)
{
    auto conn = std::make_unique<Conn>();
    Conn *c = conn.get();
    c->svc = &svc;
    c->kind = kind;
    c->bev = bev;
    c->mode = mode;
    c->peer_ip = std::move(ip);
    c->peer_port = port;
    c->created = c->last_rx = Clock::now();
    svc.conns.emplace(c, std::move(conn));
    bufferevent_set_max_single_read(bev, kMaxSingleRead);
    bufferevent_set_max_single_write(bev, kMaxSingleWrite);
    bufferevent_setcb(bev, &on_read, &on_write, &on_event, c);
    bufferevent_enable(bev, EV_READ | EV_WRITE);
    return c;
}

void release_session(Session &s)
{
    {
        std::lock_guard io(s.io);
        s.bev = nullptr;
    }
    std::lock_guard lk(s.mutex);
    if (s.state != SessionState::Ended) {
        s.state = SessionState::Freed;
    }
    s.conn = nullptr;
    for (auto &ch : s.channels) {
        ch.cv.notify_all();
    }
}

void close_after_flush(Conn &c)
{
    if (c.closing) {
        return;
    }
    c.closing = true;
    c.closing_since = Clock::now();
    bufferevent_disable(c.bev, EV_READ);
    if (unsent(c.bev) == 0) {
        destroy_conn(c);
    } else if (bufferevent_get_underlying(c.bev) != nullptr) {
        check_closing_soon(c);
    }
}

void conn_lost(Conn &c, int code)
{
    GatewayState &svc = *c.svc;
    bool report = false;
    int sid = -1;
    if (c.kind == ConnKind::Session && c.session) {
        Session &s = *c.session;
        std::lock_guard lk(s.mutex);
        if (s.state == SessionState::Open || s.state == SessionState::Accepting) {
            s.state = SessionState::Ended;
            s.end_code = code;
            s.ended_at = Clock::now();
            report = true;
            sid = s.sid;
        }
    }
    if (c.kind == ConnKind::RelayLogin) {
        svc.logged_in = false;
        svc.keeper_cv.notify_all();
    }
    destroy_conn(c);
    if (report) {
        P2PTunnelStatusCallback cb = nullptr;
        void *arg = nullptr;
        {
            std::lock_guard lk(svc.cb_mutex);
            cb = svc.status_cb;
            arg = svc.status_arg;
        }
        if (cb != nullptr) {
            cb(kTunnelDisconnected, sid, arg);
        }
    }
}

void destroy_conn(Conn &c)
{
    GatewayState &svc = *c.svc;
    c.closing = true; // freeing its tunnels must not wake its reading again
    while (!c.tunnels.empty()) {
        free_tunnel(*c.tunnels.begin()->second);
    }
    if (c.session) {
        release_session(*c.session);
        c.session.reset();
    }
    if (c.close_check != nullptr) {
        event_free(c.close_check);
    }
    release_transport(c.bev);
    bufferevent_free(c.bev);
    svc.conns.erase(&c);
}

void on_tick(evutil_socket_t, short, void *arg)
{
    GatewayState &svc = *static_cast<GatewayState *>(arg);
    const auto now = Clock::now();
    std::vector<Conn *> all;
    all.reserve(svc.conns.size());
    for (auto &[p, c] : svc.conns) {
        all.push_back(p);
    }
    for (Conn *c : all) {
        if (c->closing) {
            if (unsent(c->bev) == 0 || now - c->closing_since > kClosingLimit) {
                destroy_conn(*c);
            }
            continue;
        }
        if (reading_held(*c)) {
            c->last_rx = now; // a peer we do not read from cannot be judged silent
        }
        if (now - c->last_rx > svc.timing.dead_after) {
            conn_lost(*c, kRemoteTimedOut);
        } else if (c->kind == ConnKind::Pending && now - c->created > svc.timing.handshake_limit) {
            destroy_conn(*c);
        } else {
            write_frame(c->bev, FrameType::Ping, 0, {});
        }
    }
    std::lock_guard lk(svc.table_mutex);
    for (auto &slot : svc.table) {
        if (!slot) {
            continue;
        }
        std::lock_guard slk(slot->mutex);
        if (slot->state == SessionState::Ended && now - slot->ended_at > svc.timing.ended_slot_hold) {
            slot->state = SessionState::Freed;
            for (auto &ch : slot->channels) {
                ch.cv.notify_all();
            }
            slot.reset();
        }
    }
}

void shutdown(GatewayState &svc)
{
    while (!svc.conns.empty()) {
        destroy_conn(*svc.conns.begin()->second);
    }
    if (svc.listener != nullptr) {
        evconnlistener_free(svc.listener);
        svc.listener = nullptr;
    }
    if (svc.accept_pause != nullptr) {
        event_free(svc.accept_pause);
        svc.accept_pause = nullptr;
    }
    if (svc.tick != nullptr) {
        event_free(svc.tick);
        svc.tick = nullptr;
    }
}

} // namespace gateway

int GatewayService::disconnect(int sid)
{
    GatewayState &svc = *state_;
    if (!svc.initialised) {
        return kServerNotRunning;
    }
    if (sid < 0 || sid >= kMaxSessions) {
        return kBadSidOrSize;
    }
    std::shared_ptr<Session> s;
    {
        std::lock_guard lk(svc.table_mutex);
        s.swap(svc.table[static_cast<std::size_t>(sid)]);
    }
    if (!s) {
        return kNoSuchSession;
    }
    {
        std::lock_guard lk(s->mutex);
        s->state = SessionState::Freed;
        for (auto &ch : s->channels) {
            ch.cv.notify_all();
        }
    }
    svc.loop.post([s] {
        if (s->conn != nullptr) {
            Conn &c = *s->conn;
            write_frame(c.bev, FrameType::Bye, 0, {});
            close_after_flush(c);
        }
    });
    return kOk;
}

} // namespace p2psvc
