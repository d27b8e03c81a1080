// Gateway side of the P2P service. The event thread owns every socket: the
// relay login connection, the LAN listener, one connection per app (direct on
// the LAN or through the relay) and one per tunnel. Frames from an app are
// checked and sorted into the session's 32 channel queues; the reader threads
// of the session manager take them out with read(). Writers on any thread
// append whole frames to the session's buffered connection under its lock.
//
// Lock order: Session::io (shared) -> bufferevent lock -> Session::mutex.
// Buffered-connection callbacks run without the bufferevent lock
// (BEV_OPT_UNLOCK_CALLBACKS), so the event thread can take Session::io
// exclusively when it drops a connection.
#include "p2psvc/gateway_service.h"

#include "p2psvc/net_util.h"
#include "p2psvc/result_codes.h"
#include "p2psvc/wire_frame.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/listener.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <vector>

namespace p2psvc {

using Clock = std::chrono::steady_clock;
using Session = GatewayService::Session;
using SessionState = GatewayService::SessionState;

namespace {

constexpr std::size_t kEarlyPacketLimit = 64; // per channel, before its first ON
constexpr std::size_t kTunnelPauseAbove = 4 * 1024 * 1024;
constexpr std::size_t kSessionOutPauseAbove = 2 * 1024 * 1024;
constexpr std::size_t kMaxTunnelsPerSession = 64;
constexpr std::size_t kMaxSingleRead = 256 * 1024;
constexpr auto kClosingLimit = std::chrono::seconds(2);

void set_nodelay(evutil_socket_t fd)
{
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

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

} // namespace

enum class ConnKind {
    RelayLogin,
    Pending, // waiting for the app's HELLO
    Session,
};

struct Tunnel {
    Conn *owner = nullptr;
    std::uint8_t id = 0;
    bufferevent *bev = nullptr;
    bool full = false;   // its output is over the limit; the session's reading waits
    bool paused = false; // the session's output is over the limit; this tunnel's reading waits
    bool closing = false;
};

struct Conn {
    GatewayService *svc = nullptr;
    ConnKind kind = ConnKind::Pending;
    bufferevent *bev = nullptr;
    std::uint8_t mode = P2P_MODE_LAN;
    std::string peer_ip;
    std::uint16_t peer_port = 0;
    Clock::time_point created{};
    Clock::time_point last_rx{};
    bool closing = false;
    Clock::time_point closing_since{};
    sockaddr_in relay_addr{}; // RelayLogin: where ATTACH connections go
    std::shared_ptr<Session> session;
    std::map<std::uint8_t, std::unique_ptr<Tunnel>> tunnels;
};

// The event-thread side of the service, kept out of the class declaration.
struct ServiceAccess {
    enum class Next {
        Continue,
        Stop,     // stop reading for now (paused or closing)
        Accept,   // a HELLO arrived
        BadFrame, // close at once
        Ended,    // the app said BYE
    };

    static Conn *new_conn(GatewayService &svc, bufferevent *bev, ConnKind kind, std::uint8_t mode,
                          std::string ip, std::uint16_t port)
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
        svc.conns_.emplace(c, std::move(conn));
        bufferevent_set_max_single_read(bev, kMaxSingleRead);
        bufferevent_setcb(bev, &on_read, &on_write, &on_event, c);
        bufferevent_enable(bev, EV_READ | EV_WRITE);
        return c;
    }

    static bufferevent *make_bev(GatewayService &svc, evutil_socket_t fd)
    {
        return bufferevent_socket_new(svc.loop_.base(), fd,
                                      BEV_OPT_CLOSE_ON_FREE | BEV_OPT_THREADSAFE | BEV_OPT_DEFER_CALLBACKS |
                                          BEV_OPT_UNLOCK_CALLBACKS);
    }

    static std::size_t pending_count(const GatewayService &svc)
    {
        std::size_t n = 0;
        for (const auto &[p, c] : svc.conns_) {
            n += (c->kind == ConnKind::Pending && !c->closing) ? 1 : 0;
        }
        return n;
    }

    static void on_accept(evconnlistener *, evutil_socket_t fd, sockaddr *addr, int, void *arg)
    {
        auto &svc = *static_cast<GatewayService *>(arg);
        if (pending_count(svc) >= static_cast<std::size_t>(svc.max_connections_)) {
            ::close(fd);
            return;
        }
        set_nodelay(fd);
        char ip[INET_ADDRSTRLEN] = {};
        const auto *in = reinterpret_cast<sockaddr_in *>(addr);
        inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
        bufferevent *bev = make_bev(svc, fd);
        if (bev == nullptr) {
            ::close(fd);
            return;
        }
        new_conn(svc, bev, ConnKind::Pending, P2P_MODE_LAN, ip, ntohs(in->sin_port));
    }

    // Out of descriptors (or another accept error): stop accepting for a
    // moment instead of spinning on a listener that stays readable.
    static void on_accept_error(evconnlistener *listener, void *arg)
    {
        auto &svc = *static_cast<GatewayService *>(arg);
        evconnlistener_disable(listener);
        const timeval pause{1, 0};
        event_add(svc.accept_pause_, &pause);
    }

    static void on_accept_pause_over(evutil_socket_t, short, void *arg)
    {
        evconnlistener_enable(static_cast<GatewayService *>(arg)->listener_);
    }

    static bool reading_held(const Conn &c)
    {
        if (c.kind != ConnKind::Session || !c.session) {
            return false;
        }
        Session &s = *c.session;
        std::lock_guard lk(s.mutex);
        return s.read_paused || s.tunnels_full.load() > 0;
    }

    static void on_read(bufferevent *, void *arg)
    {
        Conn *c = static_cast<Conn *>(arg);
        while (read_frames(*c)) {
        }
    }

    // Handles the frames that are in; true when it should be called again
    // (a session was just accepted and more frames may already be waiting).
    static bool read_frames(Conn &conn)
    {
        Conn *c = &conn;
        GatewayService &svc = *c->svc;
        std::optional<HelloPayload> hello;
        Next next = Next::Continue;
        bufferevent_lock(c->bev);
        evbuffer *in = bufferevent_get_input(c->bev);
        // Channel packets of one read are sorted in under one hold of the
        // session lock, and each channel's reader is woken once.
        std::unique_lock<std::mutex> slk;
        std::uint32_t touched = 0;
        bool held = reading_held(*c);
        while (next == Next::Continue && !c->closing) {
            if (held) {
                bufferevent_disable(c->bev, EV_READ);
                break;
            }
            const std::size_t avail = evbuffer_get_length(in);
            if (avail < kFrameHeaderSize) {
                break;
            }
            std::uint8_t raw[kFrameHeaderSize];
            evbuffer_copyout(in, raw, sizeof raw);
            FrameHeader h;
            if (check_header(raw, h) != HeaderCheck::Ok) {
                next = Next::BadFrame;
                break;
            }
            if (avail < kFrameHeaderSize + h.length) {
                break;
            }
            evbuffer_drain(in, kFrameHeaderSize);
            std::string payload(h.length, '\0');
            evbuffer_remove(in, payload.data(), h.length);
            c->last_rx = Clock::now();
            const bool packet = h.type == FrameType::Reliable || h.type == FrameType::Unreliable;
            if (packet && c->kind == ConnKind::Session) {
                Session &s = *c->session;
                if (!slk.owns_lock()) {
                    slk = std::unique_lock(s.mutex);
                }
                if (deliver_locked(svc, s, h, std::move(payload))) {
                    touched |= 1u << h.channel;
                }
                held = s.read_paused || s.tunnels_full.load() > 0;
                continue;
            }
            wake_readers(c->session.get(), slk, touched);
            next = handle_frame(*c, h, std::move(payload), hello);
            held = reading_held(*c);
        }
        wake_readers(c->session.get(), slk, touched);
        bufferevent_unlock(c->bev);

        switch (next) {
        case Next::BadFrame:
            ++svc.bad_frames_;
            conn_lost(*c, kRemoteClosed);
            break;
        case Next::Ended:
            conn_lost(*c, kRemoteClosed);
            break;
        case Next::Accept:
            accept_session(*c, *hello);
            return svc.conns_.count(c) != 0 && c->kind == ConnKind::Session && !c->closing;
        default:
            break;
        }
        return false;
    }

    static Next handle_frame(Conn &c, const FrameHeader &h, std::string payload,
                             std::optional<HelloPayload> &hello)
    {
        if (h.type == FrameType::Ping) {
            return Next::Continue;
        }
        switch (c.kind) {
        case ConnKind::RelayLogin:
            if (h.type == FrameType::Invite) {
                if (auto inv = decode_invite(payload)) {
                    start_attach(c, *inv);
                    return Next::Continue;
                }
            }
            return h.type == FrameType::LoginOk ? Next::Continue : Next::BadFrame;
        case ConnKind::Pending:
            if (h.type == FrameType::Hello) {
                hello = decode_hello(payload);
                return hello ? Next::Accept : Next::BadFrame;
            }
            return Next::BadFrame;
        case ConnKind::Session:
            break;
        }
        switch (h.type) {
        case FrameType::TunnelOpen:
            open_tunnel(c, h.channel, *decode_u16(payload));
            return Next::Continue;
        case FrameType::TunnelData:
            tunnel_data(c, h.channel, payload);
            return Next::Continue;
        case FrameType::TunnelClose:
            if (auto it = c.tunnels.find(h.channel); it != c.tunnels.end()) {
                close_tunnel_after_flush(*it->second);
            }
            return Next::Continue;
        case FrameType::Bye:
            return Next::Ended;
        default:
            return Next::BadFrame;
        }
    }

    // Puts a packet on its channel's list; false when it is dropped. Called
    // with the session lock held.
    static bool deliver_locked(GatewayService &svc, Session &s, const FrameHeader &h, std::string payload)
    {
        auto &ch = s.channels[h.channel];
        const bool early = !ch.on && !ch.ever_on;
        if (s.state != SessionState::Open || (!ch.on && !early) ||
            (early && ch.packets.size() >= kEarlyPacketLimit) ||
            (h.type == FrameType::Unreliable && s.queued_bytes + payload.size() > s.buf_size)) {
            ++svc.dropped_rx_;
            return false;
        }
        s.queued_bytes += payload.size();
        ch.packets.push_back(std::move(payload));
        if (s.queued_bytes >= s.buf_size) {
            s.read_paused = true;
        }
        return true;
    }

    static void wake_readers(Session *s, std::unique_lock<std::mutex> &slk, std::uint32_t &touched)
    {
        if (s != nullptr) {
            for (int ch = 0; touched != 0; ++ch, touched >>= 1) {
                if (touched & 1u) {
                    s->channels[static_cast<std::size_t>(ch)].cv.notify_all();
                }
            }
        }
        touched = 0;
        if (slk.owns_lock()) {
            slk.unlock();
        }
    }

    static void accept_session(Conn &c, const HelloPayload &hello)
    {
        GatewayService &svc = *c.svc;
        auto s = std::make_shared<Session>();
        s->check.mode = c.mode;
        std::snprintf(s->check.remote_ip, sizeof s->check.remote_ip, "%s", c.peer_ip.c_str());
        s->check.remote_port = c.peer_port;
        int sid = -1;
        {
            std::lock_guard lk(svc.table_mutex_);
            for (int i = 0; i < svc.max_sessions_.load(); ++i) {
                if (!svc.table_[i]) {
                    sid = i;
                    svc.table_[i] = s;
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
            std::lock_guard lk(svc.cb_mutex_);
            cb = svc.info_cb_;
            arg = svc.info_arg_;
        }
        const int rc = cb != nullptr ? cb(&info, arg) : kServerNotRunning;
        if (rc < 0) {
            {
                std::lock_guard lk(svc.table_mutex_);
                if (svc.table_[sid] == s) {
                    svc.table_[sid].reset();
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
        ++svc.sessions_accepted_;
        write_frame(c.bev, FrameType::Welcome, 0, encode_welcome({sid, kTunnelVersion}));
    }

    static void refuse(Conn &c, int code)
    {
        ++c.svc->sessions_refused_;
        write_frame(c.bev, FrameType::Refused, 0, encode_u32(static_cast<std::uint32_t>(code)));
        close_after_flush(c);
    }

    // Marks a session's record dead for every thread still holding it.
    static void release_session(Session &s)
    {
        {
            std::unique_lock io(s.io);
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

    static void close_after_flush(Conn &c)
    {
        if (c.closing) {
            return;
        }
        c.closing = true;
        c.closing_since = Clock::now();
        bufferevent_disable(c.bev, EV_READ);
        if (evbuffer_get_length(bufferevent_get_output(c.bev)) == 0) {
            destroy_conn(c);
        }
    }

    static void on_write(bufferevent *, void *arg)
    {
        Conn *c = static_cast<Conn *>(arg);
        if (c->closing) {
            // A deferred call from an earlier write may come before the last frame is out.
            if (evbuffer_get_length(bufferevent_get_output(c->bev)) == 0) {
                destroy_conn(*c);
            }
            return;
        }
        for (auto &[id, t] : c->tunnels) {
            if (t->paused) {
                t->paused = false;
                bufferevent_enable(t->bev, EV_READ);
            }
        }
    }

    static void on_event(bufferevent *, short events, void *arg)
    {
        Conn *c = static_cast<Conn *>(arg);
        if (events & BEV_EVENT_CONNECTED) {
            set_nodelay(bufferevent_getfd(c->bev));
            return;
        }
        if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
            // Frames that arrived just before the end are handed on first;
            // they may end the connection themselves.
            GatewayService &svc = *c->svc;
            on_read(c->bev, c);
            if (svc.conns_.count(c) != 0) {
                conn_lost(*c, kRemoteClosed);
            }
        }
    }

    // The end of a connection that the gateway did not ask for.
    static void conn_lost(Conn &c, int code)
    {
        GatewayService &svc = *c.svc;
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
            svc.logged_in_ = false;
            svc.keeper_cv_.notify_all();
        }
        destroy_conn(c);
        if (report) {
            P2PTunnelStatusCallback cb = nullptr;
            void *arg = nullptr;
            {
                std::lock_guard lk(svc.cb_mutex_);
                cb = svc.status_cb_;
                arg = svc.status_arg_;
            }
            if (cb != nullptr) {
                cb(kTunnelDisconnected, sid, arg);
            }
        }
    }

    static void destroy_conn(Conn &c)
    {
        GatewayService &svc = *c.svc;
        c.closing = true; // freeing its tunnels must not wake its reading again
        while (!c.tunnels.empty()) {
            free_tunnel(*c.tunnels.begin()->second);
        }
        if (c.session) {
            release_session(*c.session);
            c.session.reset();
        }
        bufferevent_free(c.bev);
        svc.conns_.erase(&c);
    }

    // ---- relay ----

    static void start_attach(Conn &login, const InvitePayload &inv)
    {
        GatewayService &svc = *login.svc;
        if (pending_count(svc) >= static_cast<std::size_t>(svc.max_connections_)) {
            return; // the relay tells the app the gateway did not answer
        }
        bufferevent *bev = make_bev(svc, -1);
        if (bev == nullptr) {
            return;
        }
        Conn *c = new_conn(svc, bev, ConnKind::Pending, P2P_MODE_RELAY, inv.app_ip, inv.app_port);
        if (bufferevent_socket_connect(bev, reinterpret_cast<sockaddr *>(&login.relay_addr),
                                       sizeof login.relay_addr) < 0) {
            destroy_conn(*c);
            return;
        }
        write_frame(bev, FrameType::Attach, 0, encode_attach({svc.uid_, inv.token}));
    }

    // ---- tunnels ----

    static void open_tunnel(Conn &c, std::uint8_t id, std::uint16_t port)
    {
        GatewayService &svc = *c.svc;
        if (port == 0 || c.tunnels.count(id) != 0 || c.tunnels.size() >= kMaxTunnelsPerSession) {
            write_frame(c.bev, FrameType::TunnelClose, id, {});
            return;
        }
        auto t = std::make_unique<Tunnel>();
        t->owner = &c;
        t->id = id;
        t->bev = bufferevent_socket_new(svc.loop_.base(), -1, BEV_OPT_CLOSE_ON_FREE);
        if (t->bev == nullptr) {
            write_frame(c.bev, FrameType::TunnelClose, id, {});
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
            write_frame(c.bev, FrameType::TunnelClose, id, {});
            free_tunnel(*raw);
        }
    }

    static void tunnel_data(Conn &c, std::uint8_t id, const std::string &data)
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

    static void tunnel_read(bufferevent *bev, void *arg)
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
        if (evbuffer_get_length(bufferevent_get_output(c.bev)) > kSessionOutPauseAbove) {
            t.paused = true;
            bufferevent_disable(bev, EV_READ);
        }
    }

    static void tunnel_write(bufferevent *, void *arg)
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

    static void tunnel_event(bufferevent *bev, short events, void *arg)
    {
        Tunnel &t = *static_cast<Tunnel *>(arg);
        Conn &c = *t.owner;
        if (events & BEV_EVENT_CONNECTED) {
            set_nodelay(bufferevent_getfd(bev));
            write_frame(c.bev, FrameType::TunnelOpened, t.id, {});
            bufferevent_enable(bev, EV_READ | EV_WRITE);
            return;
        }
        if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
            tunnel_read(bev, arg);
            write_frame(c.bev, FrameType::TunnelClose, t.id, {});
            free_tunnel(t);
        }
    }

    static void close_tunnel_after_flush(Tunnel &t)
    {
        if (evbuffer_get_length(bufferevent_get_output(t.bev)) == 0) {
            free_tunnel(t);
            return;
        }
        t.closing = true;
        bufferevent_disable(t.bev, EV_READ);
    }

    static void free_tunnel(Tunnel &t)
    {
        Conn &c = *t.owner;
        const bool was_full = t.full;
        bufferevent_free(t.bev);
        c.tunnels.erase(t.id);
        if (was_full) {
            unhold_session(c);
        }
    }

    // One reason to hold the session's reading is gone; read on if none is left.
    static void unhold_session(Conn &c)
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

    // ---- keep-alive ----

    static void on_tick(evutil_socket_t, short, void *arg)
    {
        GatewayService &svc = *static_cast<GatewayService *>(arg);
        const auto now = Clock::now();
        std::vector<Conn *> all;
        all.reserve(svc.conns_.size());
        for (auto &[p, c] : svc.conns_) {
            all.push_back(p);
        }
        for (Conn *c : all) {
            if (c->closing) {
                if (now - c->closing_since > kClosingLimit) {
                    destroy_conn(*c);
                }
                continue;
            }
            if (reading_held(*c)) {
                c->last_rx = now; // a peer we do not read from cannot be judged silent
            }
            if (now - c->last_rx > svc.timing_.dead_after) {
                conn_lost(*c, kRemoteTimedOut);
            } else if (c->kind == ConnKind::Pending && now - c->created > svc.timing_.handshake_limit) {
                destroy_conn(*c);
            } else {
                write_frame(c->bev, FrameType::Ping, 0, {});
            }
        }
        std::lock_guard lk(svc.table_mutex_);
        for (auto &slot : svc.table_) {
            if (!slot) {
                continue;
            }
            std::lock_guard slk(slot->mutex);
            if (slot->state == SessionState::Ended && now - slot->ended_at > svc.timing_.ended_slot_hold) {
                slot->state = SessionState::Freed;
                for (auto &ch : slot->channels) {
                    ch.cv.notify_all();
                }
                slot.reset();
            }
        }
    }

    static void shutdown(GatewayService &svc)
    {
        while (!svc.conns_.empty()) {
            destroy_conn(*svc.conns_.begin()->second);
        }
        if (svc.listener_ != nullptr) {
            evconnlistener_free(svc.listener_);
            svc.listener_ = nullptr;
        }
        if (svc.accept_pause_ != nullptr) {
            event_free(svc.accept_pause_);
            svc.accept_pause_ = nullptr;
        }
        if (svc.tick_ != nullptr) {
            event_free(svc.tick_);
            svc.tick_ = nullptr;
        }
    }
};

// ---------------------------------------------------------------------------

GatewayService::GatewayService() = default;

GatewayService::~GatewayService()
{
    {
        std::lock_guard lk(login_mutex_);
        stopping_ = true;
    }
    keeper_cv_.notify_all();
    if (keeper_.joinable()) {
        keeper_.join();
    }
    if (initialised_) {
        std::promise<void> done;
        loop_.post([this, &done] {
            ServiceAccess::shutdown(*this);
            done.set_value();
        });
        done.get_future().wait();
        loop_.stop();
    }
}

void GatewayService::set_max_sessions(int n)
{
    if (n >= 1) {
        max_sessions_ = std::min(n, kMaxSessions);
    }
}

void GatewayService::set_status_callback(P2PTunnelStatusCallback cb, void *arg)
{
    std::lock_guard lk(cb_mutex_);
    status_cb_ = cb;
    status_arg_ = arg;
}

void GatewayService::set_info_callback(P2PTunnelSessionInfoCallback cb, void *arg)
{
    std::lock_guard lk(cb_mutex_);
    info_cb_ = cb;
    info_arg_ = arg;
}

int GatewayService::initialize(int max_connections, const ServiceSettings &settings)
{
    if (initialised_) {
        return kAlreadyInitialised;
    }
    max_connections_ = max_connections > 0 ? max_connections : 20;
    settings_ = settings;
    tick_ = event_new(loop_.base(), -1, EV_PERSIST, &ServiceAccess::on_tick, this);
    if (tick_ == nullptr || !loop_.start()) {
        return kServerNotRunning;
    }
    const auto ms = timing_.ping_every.count();
    const timeval period{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    event_add(tick_, &period);
    initialised_ = true;
    return kOk;
}

int GatewayService::start(const char *uid)
{
    if (!initialised_) {
        return kServerNotRunning;
    }
    if (uid == nullptr || !valid_uid(uid)) {
        return kBadUid;
    }
    std::unique_lock lk(login_mutex_);
    uid_ = uid;
    if (listener_ == nullptr && settings_.lan_port != 0) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(settings_.lan_port);
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        listener_ = evconnlistener_new_bind(loop_.base(), &ServiceAccess::on_accept, this,
                                            LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_THREADSAFE |
                                                LEV_OPT_CLOSE_ON_EXEC,
                                            16, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        if (listener_ != nullptr) {
            accept_pause_ = evtimer_new(loop_.base(), &ServiceAccess::on_accept_pause_over, this);
            if (accept_pause_ != nullptr) {
                evconnlistener_set_error_cb(listener_, &ServiceAccess::on_accept_error);
            }
            lan_port_bound_ = settings_.lan_port;
        } else {
            std::fprintf(stderr, "p2psvc: LAN port %u unavailable\n", settings_.lan_port);
        }
    }
    if (logged_in_) {
        return kOk;
    }
    lk.unlock();
    const int rc = try_login();
    if (rc == kOk) {
        lk.lock();
        keep_login_ = true;
        if (!keeper_.joinable()) {
            // Once logged in, the service keeps the login up by itself: the
            // session manager never calls start again.
            keeper_ = std::thread([this] {
                std::unique_lock klk(login_mutex_);
                while (!stopping_) {
                    keeper_cv_.wait_for(klk, timing_.relay_retry);
                    if (stopping_ || logged_in_ || !keep_login_) {
                        continue;
                    }
                    klk.unlock();
                    try_login();
                    klk.lock();
                }
            });
        }
    }
    return rc;
}

int GatewayService::try_login()
{
    std::string uid;
    {
        std::lock_guard lk(login_mutex_);
        uid = uid_;
    }
    UniqueFd fd = connect_tcp(settings_.relay_host, settings_.relay_port, 3000);
    if (!fd.valid()) {
        return kNoInternet;
    }
    const std::string login = encode_frame(FrameType::Login, 0, uid);
    Frame reply;
    if (!send_all(fd.get(), login.data(), login.size()) ||
        read_frame(fd.get(), reply, 5000) != ReadStatus::Ok) {
        return kNoInternet;
    }
    if (reply.header.type != FrameType::LoginOk) {
        return kBadUid;
    }
    sockaddr_in relay{};
    socklen_t len = sizeof relay;
    getpeername(fd.get(), reinterpret_cast<sockaddr *>(&relay), &len);
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    logged_in_ = true;
    const int raw = fd.release();
    loop_.post([this, raw, relay] {
        bufferevent *bev = ServiceAccess::make_bev(*this, raw);
        if (bev == nullptr) {
            ::close(raw);
            logged_in_ = false;
            return;
        }
        Conn *c = ServiceAccess::new_conn(*this, bev, ConnKind::RelayLogin, P2P_MODE_RELAY, {}, 0);
        c->relay_addr = relay;
    });
    return kOk;
}

std::shared_ptr<Session> GatewayService::find(int sid) const
{
    if (sid < 0 || sid >= kMaxSessions) {
        return nullptr;
    }
    std::lock_guard lk(table_mutex_);
    return table_[sid];
}

int GatewayService::set_buf_size(int sid, int bytes)
{
    if (sid < 0 || sid >= kMaxSessions || bytes <= 0) {
        return kBadSidOrSize;
    }
    auto s = find(sid);
    if (!s) {
        return kNoSuchSession;
    }
    std::lock_guard lk(s->mutex);
    s->buf_size = static_cast<std::size_t>(bytes);
    return kOk;
}

int GatewayService::session_check(int sid, IOTCSessionCheckInfo *record)
{
    if (!initialised_) {
        return kNotInitialised;
    }
    auto s = find(sid);
    if (!s || record == nullptr) {
        return kInvalidSession;
    }
    std::lock_guard lk(s->mutex);
    *record = s->check;
    return kOk;
}

int GatewayService::channel_on(int sid, int ch)
{
    auto s = find(sid);
    if (!s || ch < 0 || ch >= kChannelCount) {
        return kChannelOff;
    }
    std::lock_guard lk(s->mutex);
    if (s->state == SessionState::Freed) {
        return kChannelOff;
    }
    s->channels[ch].on = true;
    s->channels[ch].ever_on = true;
    return kOk;
}

int GatewayService::channel_off(int sid, int ch)
{
    auto s = find(sid);
    if (!s || ch < 0 || ch >= kChannelCount) {
        return kChannelOff;
    }
    bool resume = false;
    {
        std::lock_guard lk(s->mutex);
        if (s->state == SessionState::Freed) {
            return kChannelOff;
        }
        auto &c = s->channels[ch];
        c.on = false;
        c.ever_on = true;
        for (const auto &p : c.packets) {
            s->queued_bytes -= p.size();
        }
        c.packets.clear();
        c.cv.notify_all();
        resume = s->read_paused && s->queued_bytes < s->buf_size / 2;
    }
    if (resume) {
        resume_reading(*s);
    }
    return kOk;
}

void GatewayService::resume_reading(Session &s)
{
    std::shared_lock io(s.io);
    if (s.bev == nullptr) {
        return;
    }
    bufferevent_lock(s.bev);
    bool go = false;
    {
        std::lock_guard lk(s.mutex);
        if (s.read_paused && s.queued_bytes < s.buf_size / 2) {
            s.read_paused = false;
            go = s.tunnels_full.load() == 0;
        }
    }
    if (go) {
        bufferevent_enable(s.bev, EV_READ);
        bufferevent_trigger(s.bev, EV_READ, BEV_TRIG_IGNORE_WATERMARKS | BEV_TRIG_DEFER_CALLBACKS);
    }
    bufferevent_unlock(s.bev);
}

int GatewayService::read(int sid, char *buf, int max, unsigned int timeout_ms, int ch)
{
    if (!initialised_) {
        return kNotInitialised;
    }
    auto s = find(sid);
    if (!s) {
        return kInvalidSession;
    }
    if (ch < 0 || ch >= kChannelCount) {
        return kChannelOff;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock lk(s->mutex);
    auto &c = s->channels[ch];
    for (;;) {
        if (s->state == SessionState::Freed) {
            return kInvalidSession;
        }
        if (!c.on) {
            return kChannelOff;
        }
        if (!c.packets.empty()) {
            std::string pkt = std::move(c.packets.front());
            c.packets.pop_front();
            s->queued_bytes -= pkt.size();
            const bool resume = s->read_paused && s->queued_bytes < s->buf_size / 2;
            lk.unlock();
            const int n = static_cast<int>(std::min<std::size_t>(pkt.size(), max > 0 ? max : 0));
            if (n > 0 && buf != nullptr) {
                std::memcpy(buf, pkt.data(), static_cast<std::size_t>(n));
            }
            if (resume) {
                resume_reading(*s);
            }
            return buf != nullptr ? n : 0;
        }
        if (s->state == SessionState::Ended) {
            return s->end_code;
        }
        if (timeout_ms == 0) {
            return 0;
        }
        if (c.cv.wait_until(lk, deadline) == std::cv_status::timeout && c.packets.empty() && c.on &&
            s->state != SessionState::Freed && s->state != SessionState::Ended) {
            return kTimeout;
        }
    }
}

int GatewayService::write(int sid, const char *buf, int len, int ch, bool reliable)
{
    if (!initialised_) {
        return kNotInitialised;
    }
    const int limit =
        reliable ? static_cast<int>(kMaxReliablePayload) : static_cast<int>(kMaxUnreliablePayload);
    if (len < 0 || len > limit || (buf == nullptr && len > 0)) {
        return reliable ? kReliableTooLarge : kTooLarge;
    }
    auto s = find(sid);
    if (!s) {
        return kInvalidSession;
    }
    if (ch < 0 || ch >= kChannelCount) {
        return kChannelOff;
    }
    {
        std::lock_guard lk(s->mutex);
        switch (s->state) {
        case SessionState::Freed:
            return kInvalidSession;
        case SessionState::Ended:
            return s->end_code;
        case SessionState::Accepting:
            return kNotReady;
        case SessionState::Open:
            break;
        }
        if (!s->channels[ch].on) {
            return kChannelOff;
        }
    }
    if (len == 0) {
        return 0;
    }
    std::shared_lock io(s->io);
    if (s->bev == nullptr) {
        return kRemoteClosed;
    }
    std::uint8_t frame[kFrameHeaderSize + kMaxUnreliablePayload];
    put_header(frame, reliable ? FrameType::Reliable : FrameType::Unreliable, static_cast<std::uint8_t>(ch),
               static_cast<std::uint16_t>(len));
    std::memcpy(frame + kFrameHeaderSize, buf, static_cast<std::size_t>(len));
    bufferevent_lock(s->bev);
    const std::size_t backlog = evbuffer_get_length(bufferevent_get_output(s->bev));
    int rc = reliable ? 0 : len;
    if (!reliable && backlog > kUnreliableBacklogLimit) {
        ++unreliable_dropped_tx_;
        rc = 0;
    } else if (reliable && backlog > kSendQueueLimit) {
        rc = kQueueFull;
    } else {
        bufferevent_write(s->bev, frame, kFrameHeaderSize + static_cast<std::size_t>(len));
    }
    bufferevent_unlock(s->bev);
    return rc;
}

int GatewayService::disconnect(int sid)
{
    if (!initialised_) {
        return kServerNotRunning;
    }
    if (sid < 0 || sid >= kMaxSessions) {
        return kBadSidOrSize;
    }
    std::shared_ptr<Session> s;
    {
        std::lock_guard lk(table_mutex_);
        s.swap(table_[sid]);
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
    loop_.post([s] {
        if (s->conn != nullptr) {
            Conn &c = *s->conn;
            write_frame(c.bev, FrameType::Bye, 0, {});
            ServiceAccess::close_after_flush(c);
        }
    });
    return kOk;
}

ServiceStats GatewayService::stats() const
{
    ServiceStats st;
    st.unreliable_dropped_tx = unreliable_dropped_tx_;
    st.dropped_rx = dropped_rx_;
    st.sessions_accepted = sessions_accepted_;
    st.sessions_refused = sessions_refused_;
    st.bad_frames = bad_frames_;
    return st;
}

} // namespace p2psvc
