// The app end of the P2P wire protocol: what a phone app does to reach the
// gateway. Connects through the relay server by the gateway's UID or straight
// to the gateway's LAN port, authenticates with the tunnel credentials, sends
// and receives channel packets, keeps the session alive, repeats a live-check
// text on channel 3 and maps local TCP ports to loopback ports of the gateway.
// Plain blocking sockets: one reader thread, one keep-alive thread, and one
// thread per live check, tunnel listener and tunnel connection.
//
// The connection is protected by TLS (secure_stream.h): to the relay, whose
// certificate must chain to the relay CA and name the host dialled, and end
// to end to the gateway, whose device key must be the one the pin store
// holds for its UID (pin_store.h). Plain mode, without either, is for
// development and for measuring what the protection costs.
#pragma once

#include "p2psvc/net_util.h"
#include "p2psvc/secure_stream.h"
#include "p2psvc/tunnel_credentials.h"
#include "p2psvc/wire_frame.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace p2psvc {

/// Credentials and timings of an app session.
struct AppOptions {
    std::string user = kTunnelUser;
    std::string password = kTunnelPassword;
    int connect_timeout_ms = 5000;
    int ping_every_ms = 1000;
    int dead_after_ms = 5000;
    std::string ca_file;      // CA certificate(s) the relay's certificate must chain to
    std::string pin_file;     // the pin store (pin_store.h)
    bool require_pin = false; // refuse a gateway whose UID has no pinned key
    bool plain = false;       // no TLS at all
};

class AppClient {
public:
    using Options = AppOptions;

    enum class Status {
        Connected,
        Unreachable, // no TCP connection to the relay or gateway
        NotLoggedIn, // the relay knows no gateway under that UID
        NoAnswer,    // the gateway did not take the session in time
        Refused,     // the gateway refused the session; code holds its value
        Protocol,    // the other end broke the protocol
        CertificateRefused, // the relay's certificate did not pass the check (or none could be made)
        KeyChanged,  // the gateway is not the one pinned for its UID (or none is pinned and one is required)
    };

    struct ConnectResult {
        Status status = Status::Unreachable;
        int code = 0;     // Refused: the gateway's code
        int sid = -1;     // Connected: the SID the gateway gave the session
        std::string text; // a readable reason
    };

    struct Packet {
        int channel = 0;
        bool reliable = true;
        std::string data;
    };

    enum class End {
        Open,
        Closed,   // the gateway said BYE or closed the connection
        TimedOut, // nothing heard from the gateway for dead_after_ms
        Local,    // close() was called
    };

    AppClient();
    ~AppClient();
    AppClient(const AppClient &) = delete;
    AppClient &operator=(const AppClient &) = delete;

    ConnectResult connect_relay(const std::string &host, std::uint16_t port, const std::string &uid,
                                const Options &opts = Options());
    /// uid: the gateway must be this one (with TLS, the UID its certificate names).
    ConnectResult connect_lan(const std::string &host, std::uint16_t port, const Options &opts = Options(),
                              const std::string &uid = {});

    /// Packets on a channel are kept only while the app has it switched on.
    void channel_on(int ch);
    void channel_off(int ch);

    /// Sends a packet; false when it is too large, the channel is out of range,
    /// the session has ended, or (unreliable only) the socket could not take it
    /// at once and it was dropped.
    bool send(int ch, std::string_view data, bool reliable = true);

    /// Sends n unreliable packets on ch in order with as few system calls as
    /// the socket allows. What the socket cannot take at once is dropped, as
    /// by send(): a frame it took in part is finished, the rest of that call's
    /// frames are counted as dropped. Packets send() would refuse are skipped.
    /// Returns the number of packets sent.
    int send_batch(int ch, const std::string_view *pkts, int n);

    /// Next packet of any channel, or of one channel, within timeout_ms.
    std::optional<Packet> receive(int timeout_ms);
    std::optional<Packet> receive_on(int ch, int timeout_ms);

    /// Sends text on channel 3 now and every interval_ms until close().
    void start_live_check(const std::string &text, int interval_ms);

    /// Listens on 127.0.0.1:local_port (0: any free port) and carries each
    /// connection to the gateway's loopback port remote_port. Returns the
    /// local port, or 0 on failure.
    std::uint16_t open_tunnel(std::uint16_t local_port, std::uint16_t remote_port);

    /// Says BYE and closes. Idempotent.
    void close();

    End end() const { return end_.load(); }
    bool open() const { return end_.load() == End::Open; }
    /// Waits until the session ends or timeout_ms pass; returns end().
    End wait_end(int timeout_ms);
    int sid() const { return sid_; }
    std::uint64_t dropped() const { return dropped_.load(); }
    /// Called on the reader thread for every packet instead of queueing it.
    void set_packet_handler(std::function<void(Packet &&)> fn) { handler_ = std::move(fn); }

private:
    struct LocalTunnel {
        UniqueFd fd;
        std::atomic<bool> opened{false};
    };
    struct TunnelListener {
        UniqueFd fd;
        std::uint16_t remote_port = 0;
        std::thread accept_thread;
    };

    ConnectResult handshake(UniqueFd fd, const Options &opts);
    // The end-to-end TLS with the gateway and its key check; empty text when it passed.
    ConnectResult secure_gateway(int fd, const Options &opts, const std::string &uid);
    bool send_early(int fd, std::string_view bytes); // before the reader runs
    bool send_frame(FrameType type, std::uint8_t ch, std::string_view payload);
    bool send_sealed(std::string_view frames, bool unreliable); // under send_mutex_
    void reader_loop();
    // Buffered, many frames per recv: the caller's thread until the session
    // is up, the reader thread after. timeout_ms < 0: no limit.
    ReadStatus next_frame(int fd, Frame &f, int timeout_ms = -1);
    void keepalive_loop();
    void finish(End why);
    void accept_loop(TunnelListener *l);
    void pump_loop(std::uint8_t id, int fd);
    void drop_tunnel(std::uint8_t id, bool tell_gateway);

    Options opts_;
    UniqueFd fd_;
    int sid_ = -1;
    std::mutex send_mutex_;
    std::atomic<End> end_{End::Open};
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> last_rx_ms_{0};
    std::thread reader_;
    std::vector<char> rbuf_; // plaintext
    std::size_t rstart_ = 0;
    std::size_t rend_ = 0;
    std::vector<char> cbuf_; // ciphertext as received
    SecureStream tls_;
    std::string sealed_; // under send_mutex_: the plaintext of the frames, then their ciphertext
    std::string cipher_; // under send_mutex_
    std::thread keepalive_;
    std::thread live_;
    std::mutex live_mutex_;
    std::condition_variable live_cv_;

    std::mutex rx_mutex_;
    std::condition_variable rx_cv_;
    std::deque<Packet> rx_;
    std::size_t rx_bytes_ = 0;
    std::array<std::atomic<bool>, kChannelCount> on_{};
    std::atomic<std::uint64_t> dropped_{0};
    std::function<void(Packet &&)> handler_;

    std::mutex tunnel_mutex_;
    std::map<std::uint8_t, std::shared_ptr<LocalTunnel>> tunnels_;
    std::vector<std::unique_ptr<TunnelListener>> listeners_;
    std::vector<std::thread> finished_pumps_;
    std::uint8_t next_tunnel_id_ = 0;
};

} // namespace p2psvc
