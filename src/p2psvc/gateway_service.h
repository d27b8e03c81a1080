// The gateway side of the P2P service: the relay login under the gateway's
// UID, the LAN listener, app sessions with their 32 channels, keep-alives and
// tunnels to loopback ports. All sockets live on one event thread of its own;
// the operations of p2p_service.h reach it through the per-session tables
// below, which any thread may use. One instance backs the global operations;
// tests make their own.
#pragma once

#include "p2psvc/p2p_service.h"
#include "p2psvc/event_loop.h"
#include "p2psvc/service_settings.h"
#include "p2psvc/wire_frame.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

struct bufferevent;
struct evconnlistener;
struct event;

namespace p2psvc {

inline constexpr std::size_t kDefaultReceiveBuffer = 1024 * 1024;
inline constexpr std::size_t kSendQueueLimit = 8 * 1024 * 1024;
inline constexpr std::size_t kUnreliableBacklogLimit = 256 * 1024;

/// Counters of one gateway service, for tests, benchmarks and diagnostics.
struct ServiceStats {
    std::uint64_t unreliable_dropped_tx = 0; ///< unreliable writes the connection could not take
    std::uint64_t dropped_rx = 0;            ///< packets dropped on arrival (channel off, buffer full)
    std::uint64_t sessions_accepted = 0;
    std::uint64_t sessions_refused = 0;
    std::uint64_t bad_frames = 0; ///< connections closed for a frame that broke the protocol
};

struct Conn;

class GatewayService {
public:
    /// Timings of keep-alives and hand-shakes; tests shorten them.
    struct Timing {
        std::chrono::milliseconds ping_every{1000};
        std::chrono::milliseconds dead_after{5000};
        std::chrono::milliseconds handshake_limit{10000};
        std::chrono::milliseconds ended_slot_hold{30000};
        std::chrono::milliseconds relay_retry{5000};
    };

    GatewayService();
    ~GatewayService();
    GatewayService(const GatewayService &) = delete;
    GatewayService &operator=(const GatewayService &) = delete;

    void set_max_sessions(int n);
    void set_status_callback(P2PTunnelStatusCallback cb, void *arg);
    void set_info_callback(P2PTunnelSessionInfoCallback cb, void *arg);
    void set_timing(const Timing &t) { timing_ = t; }

    /// Starts the event thread with these settings.
    int initialize(int max_connections, const ServiceSettings &settings);
    int start(const char *uid);
    int set_buf_size(int sid, int bytes);
    int session_check(int sid, IOTCSessionCheckInfo *record);
    int channel_on(int sid, int ch);
    int channel_off(int sid, int ch);
    int read(int sid, char *buf, int max, unsigned int timeout_ms, int ch);
    int write(int sid, const char *buf, int len, int ch, bool reliable);
    int disconnect(int sid);

    ServiceStats stats() const;
    /// Port the LAN listener is bound to (useful when the settings ask for port 0... never: 0 is off).
    std::uint16_t lan_port() const { return lan_port_bound_.load(); }
    bool logged_in() const { return logged_in_.load(); }

    // Below: used by the event-thread code in gateway_service.cpp.
    struct Channel {
        bool on = false;
        bool ever_on = false; // packets that arrive before the first ON wait for it
        std::deque<std::string> packets;
        std::condition_variable cv;
    };

    enum class SessionState {
        Accepting, // callback running, WELCOME not yet sent
        Open,
        Ended, // the app closed or timed out; slot held until Disconnect
        Freed, // Disconnect called; the SID may already serve a new session
    };

    struct Session {
        int sid = 0;
        std::mutex mutex;
        SessionState state = SessionState::Accepting;
        int end_code = 0;
        std::array<Channel, 32> channels;
        std::size_t queued_bytes = 0;
        std::size_t buf_size = kDefaultReceiveBuffer;
        bool read_paused = false;
        std::chrono::steady_clock::time_point ended_at{};
        IOTCSessionCheckInfo check{};

        // Guards bev for threads other than the event thread; the event thread
        // takes it exclusively only to clear bev.
        std::shared_mutex io;
        bufferevent *bev = nullptr;
        std::atomic<int> tunnels_full{0};

        Conn *conn = nullptr; // event thread only
    };

private:
    friend struct Conn;
    friend struct ServiceAccess;

    std::shared_ptr<Session> find(int sid) const;
    void resume_reading(Session &s);

    EventLoop loop_;
    Timing timing_;
    mutable std::mutex table_mutex_;
    std::array<std::shared_ptr<Session>, kMaxSessions> table_{};
    std::atomic<int> max_sessions_{kMaxSessions};
    std::atomic<bool> initialised_{false};
    int max_connections_ = 20;
    ServiceSettings settings_;

    std::mutex cb_mutex_;
    P2PTunnelStatusCallback status_cb_ = nullptr;
    void *status_arg_ = nullptr;
    P2PTunnelSessionInfoCallback info_cb_ = nullptr;
    void *info_arg_ = nullptr;

    // Relay login, kept up by the keeper thread once a login has succeeded.
    std::mutex login_mutex_;
    std::string uid_;
    std::atomic<bool> logged_in_{false};
    bool keep_login_ = false;
    bool stopping_ = false;
    std::condition_variable keeper_cv_;
    std::thread keeper_;
    int try_login(); // blocking, any thread but the event thread

    evconnlistener *listener_ = nullptr;
    event *accept_pause_ = nullptr; // re-enables the listener after an accept error
    std::atomic<std::uint16_t> lan_port_bound_{0};
    event *tick_ = nullptr;

    std::map<Conn *, std::unique_ptr<Conn>> conns_; // event thread only
    std::atomic<std::uint64_t> unreliable_dropped_tx_{0};
    std::atomic<std::uint64_t> dropped_rx_{0};
    std::atomic<std::uint64_t> sessions_accepted_{0};
    std::atomic<std::uint64_t> sessions_refused_{0};
    std::atomic<std::uint64_t> bad_frames_{0};
};

} // namespace p2psvc
