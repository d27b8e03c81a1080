// Private to the gateway side of the P2P service (never included outside
// src/p2psvc): the session records that the operations share with the event
// thread, the event thread's connections and tunnels, and what each file of
// the gateway offers the others.
//
//   gateway_service.cpp      the service object: set-up, start of the event thread, counters
//   gateway_login.cpp        relay login and the thread that keeps it up
//   gateway_accept.cpp       LAN listener, relay invitations, HELLO and the session callback
//   gateway_frames.cpp       frames read from a connection, packets sorted onto channels
//   gateway_channels.cpp     the channel operations other threads call (read, write, on, off)
//   gateway_connections.cpp  connection life: close, loss, keep-alive tick, disconnect
//   gateway_tunnels.cpp      tunnels from a session to loopback ports
//   gateway_tls.cpp          transport TLS to the relay, end-to-end TLS with apps
//
// The event thread owns every socket: the listener, the relay login
// connection, one connection per app (direct on the LAN or through the relay)
// and one per tunnel. Other threads reach a session only through the SID table
// and the session's own locks.
//
// Lock order: Session::io -> bufferevent lock -> Session::mutex.
// Buffered-connection callbacks run without the bufferevent lock
// (BEV_OPT_UNLOCK_CALLBACKS), so the event thread can take Session::io when it
// drops a connection.
#pragma once

#include "core/unique_fd.h"
#include "p2psvc/device_key.h"
#include "p2psvc/event_loop.h"
#include "p2psvc/gateway_service.h"
#include "p2psvc/net_util.h"
#include "p2psvc/p2p_service.h"
#include "p2psvc/packet_queue.h"
#include "p2psvc/service_settings.h"
#include "p2psvc/tls_context.h"
#include "p2psvc/wire_frame.h"

#include <event2/util.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <netinet/in.h>

struct bufferevent;
struct evconnlistener;
struct event;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace p2psvc::gateway {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kDefaultReceiveBuffer = 1024 * 1024;
inline constexpr std::size_t kSendQueueLimit = 8 * 1024 * 1024;
inline constexpr std::size_t kUnreliableBacklogLimit = 256 * 1024;

struct Channel {
    bool on = false;
    bool ever_on = false; // packets that arrive before the first ON wait for it
    PacketQueue packets;
    std::condition_variable cv;
};

enum class SessionState {
    Accepting, // callback running, WELCOME not yet sent
    Open,
    Ended, // the app closed or timed out; slot held until Disconnect
    Freed, // Disconnect called; the SID may already serve a new session
};

struct Conn;

/// One app session as the operations see it. Held by the SID table and by
/// its connection; a thread that found it keeps it alive while it works.
struct Session {
    int sid = 0;
    std::mutex mutex; // everything below up to io
    SessionState state = SessionState::Accepting;
    int end_code = 0;
    std::array<Channel, kChannelCount> channels;
    std::size_t queued_bytes = 0;
    std::size_t buf_size = kDefaultReceiveBuffer;
    bool read_paused = false;
    Clock::time_point ended_at{};
    IOTCSessionCheckInfo check{};

    // Guards bev for the threads that write to the session; the event thread
    // takes it only to clear bev when the connection goes.
    std::mutex io;
    bufferevent *bev = nullptr;
    std::atomic<int> tunnels_full{0};

    Conn *conn = nullptr; // event thread only
};

enum class ConnKind {
    RelayLogin,
    Pending, // waiting for the app's HELLO
    Session,
};

struct GatewayState;

struct Tunnel {
    Conn *owner = nullptr;
    std::uint8_t id = 0;
    bufferevent *bev = nullptr;
    bool full = false;   // its output is over the limit; the session's reading waits
    bool paused = false; // the session's output is over the limit; this tunnel's reading waits
    bool closing = false;
    bool opened = false; // the loopback connection was made
};

/// One connection of the event thread: the relay login, an app that has not
/// said HELLO yet, or an app session.
struct Conn {
    GatewayState *svc = nullptr;
    ConnKind kind = ConnKind::Pending;
    bufferevent *bev = nullptr;
    std::uint8_t mode = P2P_MODE_LAN;
    std::string peer_ip;
    std::uint16_t peer_port = 0;
    Clock::time_point created{};
    Clock::time_point last_rx{};
    bool closing = false;
    Clock::time_point closing_since{};
    event *close_check = nullptr; // looks again whether a closing connection has drained
    sockaddr_in relay_addr{}; // RelayLogin: where ATTACH connections go
    std::shared_ptr<Session> session;
    std::map<std::uint8_t, std::unique_ptr<Tunnel>> tunnels;
};

/// Everything one gateway service holds. Members marked "event thread" are
/// touched by the event thread only (or before it starts / after it stops).
struct GatewayState {
    // First, so that it goes last: its end releases what is still queued on the base.
    EventLoop loop;
    GatewayService::Timing timing;
    mutable std::mutex table_mutex;
    std::array<std::shared_ptr<Session>, kMaxSessions> table{};
    std::atomic<int> max_sessions{kMaxSessions};
    std::atomic<bool> initialised{false};
    int max_connections = 20;
    ServiceSettings settings;
    GatewayService::TunnelRule tunnel_rule; // set before the event thread starts

    std::mutex cb_mutex;
    P2PTunnelStatusCallback status_cb = nullptr;
    void *status_arg = nullptr;
    P2PTunnelSessionInfoCallback info_cb = nullptr;
    void *info_arg = nullptr;

    // Relay login, kept up by the keeper thread once a login has succeeded.
    std::mutex login_mutex;
    std::string uid;
    std::string key_problem;  // last device-key problem told, so it is told once
    std::string refusal_told; // likewise the relay's last reason for refusing
    std::atomic<bool> logged_in{false};
    bool keep_login = false;
    bool stopping = false;
    std::condition_variable keeper_cv;
    std::thread keeper;

    // TLS contexts: made on the login's thread, taken by the event thread for
    // each new connection (an SSL keeps its context alive by itself).
    std::mutex tls_mutex;
    std::shared_ptr<SSL_CTX> device_tls; // end-to-end server context; none without a device key
    std::string device_tls_key;          // the public key and UID it was made for
    std::string device_tls_uid;
    std::shared_ptr<SSL_CTX> relay_tls; // transport client context of the last login
    std::string device_tls_problem;     // problems told once until they change
    std::string relay_tls_problem;
    std::string relay_refused_told;

    evconnlistener *listener = nullptr; // guarded by login_mutex while it is made
    event *accept_pause = nullptr;      // re-enables the listener after an accept error
    std::atomic<std::uint16_t> lan_port_bound{0};
    event *tick = nullptr;

    std::map<Conn *, std::unique_ptr<Conn>> conns; // event thread
    std::atomic<std::uint64_t> unreliable_dropped_tx{0};
    std::atomic<std::uint64_t> dropped_rx{0};
    std::atomic<std::uint64_t> sessions_accepted{0};
    std::atomic<std::uint64_t> sessions_refused{0};
    std::atomic<std::uint64_t> bad_frames{0};

    /// The session on sid, or none; any thread.
    std::shared_ptr<Session> find(int sid) const;
};

// ---- gateway_connections.cpp: connection life (event thread) ----

/// A buffered connection on fd (-1: one that will connect) for the event thread.
bufferevent *make_bev(GatewayState &svc, evutil_socket_t fd);
/// Registers a connection and starts reading it; the service owns it from then on.
Conn *new_conn(GatewayState &svc, bufferevent *bev, ConnKind kind, std::uint8_t mode, std::string ip,
               std::uint16_t port);
/// Appends one whole frame to a buffered connection.
void write_frame(bufferevent *bev, FrameType type, std::uint8_t ch, std::string_view payload);
/// Stops reading and frees the connection once its output is written.
void close_after_flush(Conn &c);
/// The end of a connection that the gateway did not ask for: the session ends
/// with code and the status callback hears of it.
void conn_lost(Conn &c, int code);
/// Frees a connection, its tunnels and its hold on the session at once.
void destroy_conn(Conn &c);
/// Marks a session's record dead for every thread still holding it.
void release_session(Session &s);
/// Keep-alive: pings, silence and hand-shake limits, ended sessions' slots.
void on_tick(evutil_socket_t, short, void *arg);
/// Frees every connection, the listener and the tick.
void shutdown(GatewayState &svc);

// ---- gateway_frames.cpp: frames from a connection (event thread) ----

void on_read(bufferevent *, void *arg);
/// True while the session's receive buffer or one of its tunnels is full.
bool reading_held(const Conn &c);

// ---- gateway_accept.cpp: accept and hand-shake (event thread, except the listener) ----

/// Opens the LAN listener when the settings ask for one; called with login_mutex held.
void open_lan_listener(GatewayState &svc);
/// The relay invited the gateway: open the second connection it pairs with the app.
void start_attach(Conn &login, const InvitePayload &inv);
/// HELLO arrived: take a SID, ask the session-information callback, answer.
void accept_session(Conn &c, const HelloPayload &hello);

// ---- gateway_tunnels.cpp: tunnels to loopback ports (event thread) ----

void open_tunnel(Conn &c, std::uint8_t id, std::uint16_t port);
void tunnel_data(Conn &c, std::uint8_t id, const std::string &data);
/// Closes a tunnel once what it holds for the loopback side is written.
void close_tunnel_after_flush(Tunnel &t);
void free_tunnel(Tunnel &t);
/// The session's connection has drained: tunnels paused for it read again.
void resume_tunnels(Conn &c);

// ---- gateway_tls.cpp: the TLS layers ----

/// Prints "p2psvc: WHAT: WHY" on standard error unless told already holds
/// why (guarded by tls_mutex); told then holds it.
void tell_once(GatewayState &svc, std::string &told, const char *what, const std::string &why);

/// Makes the end-to-end server context for key and uid unless it is current.
void set_device_tls(GatewayState &svc, const DeviceKey &key, const std::string &uid);
/// A new end-to-end server SSL; none while there is no device key.
SSL *new_device_ssl(GatewayState &svc);
/// A new transport client context from the CA file of the settings, kept for
/// the ATTACH connections; none (told once) when the file is unusable.
std::shared_ptr<SSL_CTX> relay_tls(GatewayState &svc);
/// An OpenSSL bufferevent on fd that owns ssl (server: accepting side;
/// transport: one an end-to-end filter will sit on).
bufferevent *make_tls_bev(GatewayState &svc, evutil_socket_t fd, SSL *ssl, bool server, bool transport = false);
/// The ATTACH connection: transport TLS to the relay carrying attach (the
/// ATTACH frame) and then the end-to-end TLS, whose plaintext bufferevent is
/// returned. Takes fd in every case.
bufferevent *make_attach_bev(GatewayState &svc, evutil_socket_t fd, const sockaddr_in &relay, std::string_view attach);
/// Before bev (from make_attach_bev) is freed: its transport no longer wakes it.
void release_transport(bufferevent *bev);
/// Bytes written to bev that have not reached the socket yet (an end-to-end
/// filter's and its transport's).
std::size_t unsent(bufferevent *bev);

/// The blocking login connection to the relay, plain or with transport TLS.
class RelayLink {
public:
    enum class Start { Ok, Refused, Failed };

    explicit RelayLink(UniqueFd fd);
    ~RelayLink();
    /// The TLS hand-shake; Refused when the relay's certificate failed the
    /// check (why tells how), Failed for any other end.
    Start start_tls(SSL_CTX *ctx, const std::string &host, int timeout_ms, std::string &why);
    bool send(std::string_view bytes, int timeout_ms);
    ReadStatus read_frame(Frame &out, int timeout_ms);
    /// The connection as a bufferevent of the event thread, holding any bytes
    /// read past the last frame; the link is empty afterwards.
    bufferevent *hand_over(GatewayState &svc);

private:
    bool wait(short events, Clock::time_point deadline);
    template <typename Op> int drive(Op op, Clock::time_point deadline, int &error);

    UniqueFd fd_;
    std::unique_ptr<SSL, tls::SslFree> ssl_;
    std::string in_; // decrypted bytes not yet taken as a frame
};

// ---- gateway_channels.cpp ----

/// Reads the session's connection again once its receive buffer is half empty; any thread.
void resume_reading(Session &s);

} // namespace p2psvc::gateway
