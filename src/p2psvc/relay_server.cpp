// Relay server of the P2P service; see relay_server.h. Everything runs on the
// base's thread. Until a connection is paired the relay reads its frames
// (LOGIN, CONNECT, ATTACH); once paired, it moves the connection's bytes to
// the one peer it was paired with and reads nothing more of them: they are
// the end-to-end TLS of app and gateway. A pair's connections belong to one
// gateway UID and one app, so a gateway's bytes never reach another gateway's
// apps.
#include "p2psvc/relay_server.h"

#include "core/unique_fd.h"
#include "p2psvc/device_key.h"
#include "p2psvc/device_registry.h"
#include "p2psvc/net_util.h"
#include "p2psvc/wire_frame.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/listener.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace p2psvc {

using Clock = std::chrono::steady_clock;

// An app still waiting for its gateway may buffer this many bytes before it is dropped. Until
// pairing, those bytes stay unread in its input.
constexpr std::size_t kMaxEarlyAppBytes = 64 * 1024;
constexpr std::size_t kForwardWrite = 256 * 1024;

// Transitions: Fresh becomes Proving on LOGIN, WaitingApp on CONNECT, or Paired on ATTACH. Proving
// becomes Gateway on a good proof. WaitingApp becomes Paired when its gateway attaches.
enum class RelayKind {
    Fresh,      // nothing said yet
    Proving,    // said LOGIN for uid, owes the signature of challenge
    Gateway,    // logged in under uid
    WaitingApp, // asked for uid, waiting for the gateway to attach
    // Once Paired, bytes go unparsed to the peer.
    Paired,
};

// One per connection, owned by RelayServer::conns_ and keyed by its own address. gateways_ and
// waiting_ hold raw pointers to it, which unmap removes before the object is freed.
struct RelayConn {
    RelayServer *srv = nullptr;
    bufferevent *bev = nullptr;
    RelayKind kind = RelayKind::Fresh;
    std::string uid;
    std::string challenge; // Proving: what the gateway must sign
    std::string key;       // Gateway: the registered key it proved
    // Set only on a waiting app; it is the app's key in waiting_.
    std::uint64_t token = 0;
    // Stays true after pairing; forward passes it to the hook as from_app.
    bool app = false; // asked for a gateway (CONNECT)
    // Set on both sides only while paired. unmap clears both sides, so neither keeps pointing at a
    // freed connection.
    RelayConn *peer = nullptr;
    std::string ip;
    std::uint16_t port = 0;
    Clock::time_point created{};
    // Updated on each complete frame and each forward. on_tick frees a connection that stays
    // silent longer than dead_after.
    Clock::time_point last_rx{};
    // Once set, reading is off and the connection lives only until its output drains or two
    // seconds pass.
    bool closing = false;
    Clock::time_point closing_since{};
    bool held = false; // reading stopped while the peer's output drains
};

// Holds every libevent callback and state change as static functions; as a friend it reaches
// RelayServer's private maps and counters.
struct RelayAccess {
    static void log(const RelayServer &srv, const char *fmt, const std::string &a, const std::string &b = {})
    {
        // Both strings are always passed, so a format with a trailing %s and no second argument
        // prints the empty default.
        if (srv.opts_.verbose) {
            std::printf(fmt, a.c_str(), b.c_str());
            std::fflush(stdout);
        }
    }

    static std::string where(const RelayConn &c) { return c.ip + ":" + std::to_string(c.port); }

    // Wraps each accepted socket in a TLS-server or plain bufferevent that closes it on free,
    // registers a new RelayConn, and enables reading and writing. UniqueFd closes the fd on each
    // early return; release hands it to the bufferevent.
    static void on_accept(evconnlistener *, evutil_socket_t fd, sockaddr *addr, int, void *arg)
    {
        auto &srv = *static_cast<RelayServer *>(arg);
        UniqueFd owned(fd);
        set_nodelay(fd);
        bufferevent *bev = nullptr;
        if (srv.tls_) {
            // Each connection gets its own SSL from the shared context. The handshake runs inside
            // the bufferevent in accepting mode.
            SSL *ssl = SSL_new(srv.tls_.get());
            if (ssl == nullptr) {
                return;
            }
            bev = bufferevent_openssl_socket_new(srv.base_, fd, ssl, BUFFEREVENT_SSL_ACCEPTING, BEV_OPT_CLOSE_ON_FREE);
            if (bev != nullptr) {
                // A peer that goes without a TLS close is just gone, like a plain one.
                bufferevent_openssl_set_allow_dirty_shutdown(bev, 1);
            }
        } else {
            bev = bufferevent_socket_new(srv.base_, fd, BEV_OPT_CLOSE_ON_FREE);
        }
        if (bev == nullptr) {
            return;
        }
        owned.release();
        auto conn = std::make_unique<RelayConn>();
        RelayConn *c = conn.get();
        c->srv = &srv;
        c->bev = bev;
        char ip[INET_ADDRSTRLEN] = {};
        // listen binds IPv4 only, so the peer address is read as sockaddr_in.
        const auto *in = reinterpret_cast<sockaddr_in *>(addr);
        inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
        c->ip = ip;
        c->port = ntohs(in->sin_port);
        c->created = c->last_rx = Clock::now();
        srv.conns_.emplace(c, std::move(conn));
        // Caps a single read at 256 KiB.
        bufferevent_set_max_single_read(bev, 256 * 1024);
        bufferevent_setcb(bev, &on_read, &on_write, &on_event, c);
        bufferevent_enable(bev, EV_READ | EV_WRITE);
    }

    // Queues one encoded frame. close_after_flush relies on this queue to deliver a final frame
    // before freeing.
    static void send(RelayConn &c, FrameType type, std::string_view payload)
    {
        const std::string f = encode_frame(type, 0, payload);
        bufferevent_write(c.bev, f.data(), f.size());
    }

    // Handles as many complete frames as are buffered, choosing by kind. A partial frame stays
    // buffered for the next call. Fresh connections may send LOGIN, CONNECT or ATTACH; later
    // states accept only Ping, or LoginProof while Proving.
    static void on_read(bufferevent *, void *arg)
    {
        RelayConn *c = static_cast<RelayConn *>(arg);
        RelayServer &srv = *c->srv;
        evbuffer *in = bufferevent_get_input(c->bev);
        while (!c->closing) {
            // Reached right after ATTACH in this same loop, or on any later read of a paired
            // connection.
            if (c->kind == RelayKind::Paired) {
                forward(*c);
                return;
            }
            if (c->kind == RelayKind::WaitingApp) {
                // An app starts its end-to-end hand-shake (or says HELLO)
                // before it hears PAIRED; it goes to the gateway once the pair
                // is made.
                if (evbuffer_get_length(in) > kMaxEarlyAppBytes) {
                    // reject has freed c, so the function must return without touching it.
                    reject(*c);
                }
                return;
            }
            const std::size_t avail = evbuffer_get_length(in);
            // Waits for a full header; a header that check_header refuses drops the connection.
            if (avail < kFrameHeaderSize) {
                return;
            }
            std::uint8_t raw[kFrameHeaderSize];
            evbuffer_copyout(in, raw, sizeof raw);
            FrameHeader h;
            if (check_header(raw, h) != HeaderCheck::Ok) {
                reject(*c);
                return;
            }
            // Nothing is drained until the whole frame is present. For example, if the header
            // announces 40 bytes and only 30 have arrived, the function waits, leaving the header
            // in place.
            if (avail < kFrameHeaderSize + h.length) {
                return;
            }
            evbuffer_drain(in, kFrameHeaderSize);
            std::string payload(h.length, '\0');
            evbuffer_remove(in, payload.data(), h.length);
            c->last_rx = Clock::now();
            // Ping counts only as activity once a connection has spoken. As a first frame it
            // reaches the switch and is rejected.
            if (h.type == FrameType::Ping && c->kind != RelayKind::Fresh) {
                continue;
            }
            if (c->kind == RelayKind::Proving && h.type == FrameType::LoginProof) {
                prove(srv, *c, payload);
                continue;
            }
            // Any other frame past Fresh breaks the protocol, for example a second LOGIN or a
            // gateway sending CONNECT.
            if (c->kind != RelayKind::Fresh) {
                reject(*c);
                return;
            }
            switch (h.type) {
            case FrameType::Login:
                login(srv, *c, payload);
                break;
            case FrameType::Connect:
                connect_app(srv, *c, payload);
                break;
            case FrameType::Attach:
                // attach returns false when c has been freed, so the loop must stop.
                if (!attach(srv, *c, payload)) {
                    return;
                }
                break;
            default:
                reject(*c);
                return;
            }
        }
    }

    // Counts the refusal, sends the reason, and closes once that frame has been written.
    static void refuse_login(RelayServer &srv, RelayConn &c, std::string_view why)
    {
        ++srv.logins_refused_;
        log(srv, "login %s refused from %s\n", c.uid, where(c) + ": " + std::string(why));
        send(c, FrameType::LoginRefused, why);
        close_after_flush(c);
    }

    // LOGIN names the UID; the relay answers with a fresh challenge that only
    // the holder of a registered key of that UID can sign. Nothing changes for
    // a gateway already logged in under the UID until the proof has passed.
    static void login(RelayServer &srv, RelayConn &c, const std::string &uid)
    {
        // A malformed UID is refused without adding to logins_refused_.
        if (!valid_uid(uid)) {
            send(c, FrameType::LoginRefused, "UID must be 20 capital letters and digits");
            close_after_flush(c);
            return;
        }
        c.uid = uid;
        // Refreshes the registry before the lookup rather than waiting for the next tick.
        if (srv.registry_) {
            srv.registry_->refresh();
        }
        if (!srv.registry_ || !srv.registry_->registered(uid)) {
            refuse_login(srv, c, "UID not registered");
            return;
        }
        // Draws a new random challenge for every LOGIN; a short read from getrandom refuses the
        // login.
        std::string challenge(kLoginChallengeSize, '\0');
        if (getrandom(challenge.data(), challenge.size(), 0) != static_cast<ssize_t>(challenge.size())) {
            refuse_login(srv, c, "relay cannot draw a challenge");
            return;
        }
        // From now on on_read accepts a LoginProof on this connection.
        c.kind = RelayKind::Proving;
        c.challenge = challenge;
        send(c, FrameType::LoginChallenge, challenge);
    }

    static void prove(RelayServer &srv, RelayConn &c, const std::string &signature)
    {
        // The signed message binds the UID to this challenge. The challenge is erased before
        // checking, so each one gets a single attempt.
        const std::string msg = login_proof_message(c.uid, c.challenge);
        c.challenge.clear();
        c.challenge.shrink_to_fit();
        std::string key = srv.registry_ ? srv.registry_->key_that_signed(c.uid, msg, signature) : std::string();
        // A failed proof ends the connection after LoginRefused.
        if (key.empty()) {
            c.kind = RelayKind::Fresh;
            refuse_login(srv, c, "signature does not match the registered key");
            return;
        }
        // The old entry is erased before close_after_flush, so the old connection's unmap finds
        // nothing to remove and cannot touch the new entry.
        if (auto it = srv.gateways_.find(c.uid); it != srv.gateways_.end()) {
            // The gateway came back on a new connection; the old one is stale.
            RelayConn *old = it->second;
            srv.gateways_.erase(it);
            close_after_flush(*old);
        }
        c.kind = RelayKind::Gateway;
        c.key = std::move(key);
        // Keeps one login connection per UID; the latest proved login wins.
        srv.gateways_[c.uid] = &c;
        send(c, FrameType::LoginOk, {});
        log(srv, "login %s from %s\n", c.uid, where(c));
    }

    // The registry changed: gateways whose key was taken out are logged out.
    static void drop_revoked(RelayServer &srv)
    {
        // Collects the revoked connections first, because close_after_flush erases from gateways_
        // and would invalidate the loop's iterator.
        std::vector<RelayConn *> revoked;
        for (auto &[uid, c] : srv.gateways_) {
            if (!srv.registry_->holds(uid, c->key)) {
                revoked.push_back(c);
            }
        }
        for (RelayConn *c : revoked) {
            log(srv, "login %s revoked%s\n", c->uid);
            close_after_flush(*c);
        }
    }

    // The payload is the failure code as an encoded u32 followed by the text.
    static void connect_failed(RelayConn &c, ConnectFailure why, std::string_view text)
    {
        std::string payload = encode_u32(static_cast<std::uint32_t>(why));
        payload += text;
        send(c, FrameType::ConnectFailed, payload);
        close_after_flush(c);
    }

    static void connect_app(RelayServer &srv, RelayConn &c, const std::string &uid)
    {
        if (!valid_uid(uid)) {
            connect_failed(c, ConnectFailure::BadRequest, "UID must be 20 capital letters and digits");
            return;
        }
        auto it = srv.gateways_.find(uid);
        if (it == srv.gateways_.end()) {
            log(srv, "connect %s from %s: not logged in\n", uid, where(c));
            connect_failed(c, ConnectFailure::NotLoggedIn, "UID not logged in");
            return;
        }
        // Tokens come from the kernel's generator: a gateway sees the tokens
        // of its own apps and must not be able to guess another gateway's.
        std::uint64_t token = 0;
        // Zero is never used as a token, and a token already waiting is drawn again, so the loop
        // usually runs once.
        while (token == 0 || srv.waiting_.count(token) != 0) {
            if (getrandom(&token, sizeof token, 0) != static_cast<ssize_t>(sizeof token)) {
                token = 0;
                connect_failed(c, ConnectFailure::NoAnswer, "relay cannot draw a token");
                return;
            }
        }
        // The gateway receives the token and the app's address in INVITE. It is expected to answer
        // with ATTACH on a new connection.
        c.kind = RelayKind::WaitingApp;
        c.app = true;
        c.uid = uid;
        c.token = token;
        srv.waiting_[token] = &c;
        send(*it->second, FrameType::Invite, encode_invite({token, c.ip, c.port}));
    }

    // False when c was closed (also when the app's early bytes broke the
    // protocol: dropping the app closes its new peer c with it).
    static bool attach(RelayServer &srv, RelayConn &c, const std::string &payload)
    {
        // Pairing needs a waiting token, a matching UID and a still logged-in gateway for that
        // UID. A mismatch drops this attaching connection, not the app.
        const auto a = decode_attach(payload);
        auto it = a ? srv.waiting_.find(a->token) : srv.waiting_.end();
        if (it == srv.waiting_.end() || it->second->uid != a->uid || srv.gateways_.count(a->uid) == 0) {
            reject(c);
            return false;
        }
        RelayConn &app = *it->second;
        // Erasing the token makes it single-use; a second ATTACH with it is rejected.
        srv.waiting_.erase(it);
        app.kind = c.kind = RelayKind::Paired;
        app.peer = &c;
        c.peer = &app;
        c.uid = app.uid;
        // A side's writes wake the other side's reading once they drain to a quarter.
        const std::size_t low = srv.opts_.forward_pause_above / 4;
        // With the default forward_pause_above of 1 MiB, a side stops reading when its peer's
        // output passes 1 MiB. The peer's on_write fires once that output drains to 256 KiB, which
        // lets the held side read again.
        bufferevent_setwatermark(app.bev, EV_WRITE, low, 0);
        bufferevent_setwatermark(c.bev, EV_WRITE, low, 0);
        // Forwarded frames go out in as few system calls as the socket allows.
        bufferevent_set_max_single_write(app.bev, kForwardWrite);
        bufferevent_set_max_single_write(c.bev, kForwardWrite);
        // PAIRED is queued to the app; then the bytes it sent while waiting go to the gateway.
        send(app, FrameType::Paired, {});
        log(srv, "paired %s with app %s\n", c.uid, where(app));
        forward(app);
        // Tells on_read whether c still exists.
        return srv.conns_.count(&c) != 0;
    }

    // Moves everything in c's input to its peer's output, as it came.
    static void forward(RelayConn &c)
    {
        RelayServer &srv = *c.srv;
        if (c.peer == nullptr || c.closing) {
            return;
        }
        evbuffer *in = bufferevent_get_input(c.bev);
        const std::size_t avail = evbuffer_get_length(in);
        if (avail == 0) {
            return;
        }
        c.last_rx = Clock::now();
        // The hook sees the bytes before they move, in buffer order.
        if (srv.opts_.forward_hook) {
            const bool from_app = c.app;
            evbuffer_iovec parts[16];
            evbuffer_ptr pos;
            evbuffer_ptr_set(in, &pos, 0, EVBUFFER_PTR_SET);
            std::size_t seen = 0;
            while (seen < avail) {
                // evbuffer_peek describes at most 16 chunks from pos. pos then advances by what
                // the hook received, so a buffer with more chunks is still seen whole; the min
                // clips the last chunk to avail.
                const int n = evbuffer_peek(in, static_cast<ev_ssize_t>(avail - seen), &pos, parts, 16);
                std::size_t step = 0;
                for (int i = 0; i < n && i < 16; ++i) {
                    const std::size_t len = std::min(parts[i].iov_len, avail - seen - step);
                    srv.opts_.forward_hook(c.uid, from_app,
                                           std::string_view(static_cast<const char *>(parts[i].iov_base), len));
                    step += len;
                }
                if (step == 0 || evbuffer_ptr_set(in, &pos, step, EVBUFFER_PTR_ADD) < 0) {
                    break;
                }
                seen += step;
            }
        }
        evbuffer *out = bufferevent_get_output(c.peer->bev);
        // Moves all avail bytes, in order, to the end of the peer's output.
        evbuffer_remove_buffer(in, out, avail);
        // Applies backpressure: this side stays unread until the peer's output falls to the write
        // low watermark set in attach.
        if (evbuffer_get_length(out) > srv.opts_.forward_pause_above) {
            c.held = true;
            bufferevent_disable(c.bev, EV_READ);
        }
    }

    // Runs when output falls to the low watermark. A closing connection has watermark 0 and is
    // freed once its output is empty. Otherwise a held peer is resumed, and the input it already
    // holds is forwarded at once.
    static void on_write(bufferevent *, void *arg)
    {
        RelayConn *c = static_cast<RelayConn *>(arg);
        if (c->closing) {
            if (evbuffer_get_length(bufferevent_get_output(c->bev)) == 0) {
                free_conn(*c);
            }
            return;
        }
        if (c->peer != nullptr && c->peer->held) {
            RelayConn &p = *c->peer;
            p.held = false;
            bufferevent_enable(p.bev, EV_READ);
            forward(p);
        }
    }

    // On EOF or error, a paired side first forwards its remaining input. A failure is logged if
    // the connection never sent a frame, and the connection is then freed if it still exists.
    static void on_event(bufferevent *, short events, void *arg)
    {
        RelayConn *c = static_cast<RelayConn *>(arg);
        if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
            RelayServer &srv = *c->srv;
            if (c->kind == RelayKind::Paired && !c->closing) {
                forward(*c); // what came just before the end still goes on
            }
            // Only connections that have sent no frame get the OpenSSL error logged.
            if (srv.tls_ && c->kind == RelayKind::Fresh && (events & BEV_EVENT_ERROR)) {
                const unsigned long e = bufferevent_get_openssl_error(c->bev);
                if (e != 0) {
                    char why[256];
                    ERR_error_string_n(e, why, sizeof why);
                    log(srv, "TLS with %s failed: %s\n", where(*c), why);
                }
            }
            if (srv.conns_.count(c) != 0) {
                free_conn(*c);
            }
        }
    }

    // Frees at once without flushing, so anything queued for c is dropped.
    static void reject(RelayConn &c)
    {
        ++c.srv->frames_rejected_;
        free_conn(c);
    }

    // Unmaps at once, so the connection can no longer be invited or paired, and stops reading. It
    // is freed now if nothing is queued. Otherwise the zero watermark makes on_write fire when
    // output is empty, and on_tick frees it after two seconds.
    static void close_after_flush(RelayConn &c)
    {
        if (c.closing) {
            return;
        }
        unmap(c);
        c.closing = true;
        c.closing_since = Clock::now();
        bufferevent_disable(c.bev, EV_READ);
        if (evbuffer_get_length(bufferevent_get_output(c.bev)) == 0) {
            free_conn(c);
        } else {
            bufferevent_setwatermark(c.bev, EV_WRITE, 0, 0);
        }
    }

    // The gateway entry is erased only while it still points at c, so a replaced login cannot
    // remove its successor. Both peer pointers are cleared before the peer closes, so the peer's
    // unmap does not come back to c.
    static void unmap(RelayConn &c)
    {
        RelayServer &srv = *c.srv;
        if (c.kind == RelayKind::Gateway) {
            auto it = srv.gateways_.find(c.uid);
            if (it != srv.gateways_.end() && it->second == &c) {
                srv.gateways_.erase(it);
                log(srv, "logout %s%s\n", c.uid);
            }
        } else if (c.kind == RelayKind::WaitingApp) {
            srv.waiting_.erase(c.token);
        }
        if (c.peer != nullptr) {
            log(srv, "session of %s with %s ended\n", c.uid, where(c));
            RelayConn *p = c.peer;
            c.peer = nullptr;
            p->peer = nullptr;
            close_after_flush(*p);
        }
    }

    // unmap runs first because it may close the peer. Erasing from conns_ destroys the RelayConn,
    // so c must not be used after this call.
    static void free_conn(RelayConn &c)
    {
        unmap(c);
        bufferevent_free(c.bev);
        c.srv->conns_.erase(&c);
    }

    // Out of descriptors (or another accept error): stop accepting for a
    // moment instead of spinning on a listener that stays readable.
    static void on_accept_error(evconnlistener *listener, void *arg)
    {
        auto &srv = *static_cast<RelayServer *>(arg);
        evconnlistener_disable(listener);
        // Re-enables the listener after one second.
        const timeval pause{1, 0};
        event_add(srv.accept_pause_, &pause);
    }

    static void on_accept_pause_over(evutil_socket_t, short, void *arg)
    {
        evconnlistener_enable(static_cast<RelayServer *>(arg)->listener_);
    }

    // Each tick refreshes the registry and logs out revoked gateways. It then frees connections
    // that stayed closing too long, went silent, or stayed unpaired too long, and pings logged-in
    // gateways.
    static void on_tick(evutil_socket_t, short, void *arg)
    {
        RelayServer &srv = *static_cast<RelayServer *>(arg);
        const auto now = Clock::now();
        if (srv.registry_ && srv.registry_->refresh()) {
            drop_revoked(srv);
        }
        // Works on a snapshot, because free_conn erases from conns_ and closing one side can free
        // its peer.
        std::vector<RelayConn *> all;
        all.reserve(srv.conns_.size());
        for (auto &[p, c] : srv.conns_) {
            all.push_back(p);
        }
        for (RelayConn *c : all) {
            if (srv.conns_.count(c) == 0) {
                continue; // closed together with its peer earlier in this round
            }
            if (c->closing) {
                if (now - c->closing_since > std::chrono::seconds(2)) {
                    free_conn(*c);
                }
                continue;
            }
            // A held side, or one whose peer is held, is waiting on backpressure, not silent, so
            // dead_after does not end it.
            if (c->held || (c->peer != nullptr && c->peer->held)) {
                c->last_rx = now;
            }
            // The first matching case wins. With defaults, a WaitingApp created 11 s ago that last
            // read 3 s ago gets ConnectFailed with NoAnswer.
            if (now - c->last_rx > srv.opts_.dead_after) {
                free_conn(*c);
            } else if (c->kind == RelayKind::WaitingApp && now - c->created > srv.opts_.pair_limit) {
                connect_failed(*c, ConnectFailure::NoAnswer, "gateway did not answer");
            } else if ((c->kind == RelayKind::Fresh || c->kind == RelayKind::Proving) &&
                       now - c->created > srv.opts_.pair_limit) {
                free_conn(*c);
            } else if (c->kind == RelayKind::Gateway) {
                // Only logged-in gateways are pinged.
                send(*c, FrameType::Ping, {});
            }
        }
    }
};

// The registry is loaded once here. Without a path registry_ stays null and every login is
// refused.
RelayServer::RelayServer(event_base *base, Options opts) : base_(base), opts_(std::move(opts))
{
    if (!opts_.registry_path.empty()) {
        registry_ = std::make_unique<DeviceRegistry>(opts_.registry_path);
        registry_->refresh();
    }
}

RelayServer::~RelayServer()
{
    // The peer is cleared before each free, so freeing one side does not start a graceful close of
    // the other during destruction.
    while (!conns_.empty()) {
        RelayConn &c = *conns_.begin()->second;
        c.peer = nullptr;
        RelayAccess::free_conn(c);
    }
    if (listener_ != nullptr) {
        evconnlistener_free(listener_);
    }
    if (tick_ != nullptr) {
        event_free(tick_);
    }
    if (accept_pause_ != nullptr) {
        event_free(accept_pause_);
    }
}

bool RelayServer::listen()
{
    if (!opts_.plain) {
        if (opts_.cert_file.empty() || opts_.key_file.empty()) {
            error_ = "no certificate and key given";
            return false;
        }
        tls_ = tls::server_ctx_from_files(opts_.cert_file, opts_.key_file, error_);
        if (!tls_) {
            return false;
        }
        // An idle TLS connection then holds no record buffers: the relay
        // keeps many sessions that send a ping a second.
        SSL_CTX_set_mode(tls_.get(), SSL_MODE_RELEASE_BUFFERS);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(opts_.port);
    // Accepts only an IPv4 literal.
    if (inet_pton(AF_INET, opts_.bind_address.c_str(), &addr.sin_addr) != 1) {
        error_ = "not an IPv4 address: " + opts_.bind_address;
        return false;
    }
    // The listen backlog is 512.
    listener_ = evconnlistener_new_bind(base_, &RelayAccess::on_accept, this,
                                        LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_EXEC,
                                        512, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    if (listener_ == nullptr) {
        error_ = "cannot listen on " + opts_.bind_address + ":" + std::to_string(opts_.port);
        return false;
    }
    accept_pause_ = evtimer_new(base_, &RelayAccess::on_accept_pause_over, this);
    evconnlistener_set_error_cb(listener_, &RelayAccess::on_accept_error);
    socklen_t len = sizeof addr;
    // With port 0 the kernel picks a port; reading it back lets port() report the real one.
    getsockname(evconnlistener_get_fd(listener_), reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    tick_ = event_new(base_, -1, EV_PERSIST, &RelayAccess::on_tick, this);
    const auto ms = opts_.tick.count();
    // Splits the tick into seconds and microseconds; for example, 1500 ms becomes {1, 500000}.
    const timeval period{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    event_add(tick_, &period);
    return true;
}

RelayServer::Stats RelayServer::stats() const
{
    Stats st;
    st.gateways = gateways_.size();
    st.waiting_apps = waiting_.size();
    st.connections = conns_.size();
    // Each session has two Paired connections with peers set, so it is counted twice and then
    // halved.
    for (const auto &[p, c] : conns_) {
        st.paired_sessions += (c->kind == RelayKind::Paired && c->peer != nullptr) ? 1 : 0;
    }
    st.paired_sessions /= 2;
    st.frames_rejected = frames_rejected_;
    st.logins_refused = logins_refused_;
    return st;
}

} // namespace p2psvc
