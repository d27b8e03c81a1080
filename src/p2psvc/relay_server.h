// The relay server of the P2P service: gateways log in under their UID and
// keep that connection once they have proved their device key; an app asks
// for a UID, the relay invites the gateway, the gateway opens a second
// connection that the relay pairs with the app's, and from then on the relay
// forwards the bytes of the pair both ways, in order. What it forwards is the
// end-to-end TLS of app and gateway, which it cannot read. Every connection
// to the relay is TLS with the relay's certificate unless it runs plain.
// Runs on one libevent base, single-threaded; the p2prelay daemon and the
// tests drive it.
#pragma once

#include "p2psvc/tls_context.h"

#include <event2/event.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

struct evconnlistener;

namespace p2psvc {

struct RelayConn;
class DeviceRegistry;

class RelayServer {
public:
    struct Options {
        std::string bind_address = "0.0.0.0";
        std::uint16_t port = 42801; // 0: any free port
        std::chrono::milliseconds tick{1000};
        std::chrono::milliseconds dead_after{15000};   // silence that ends any connection
        std::chrono::milliseconds pair_limit{10000};   // an app waits this long for its gateway
        std::size_t forward_pause_above = 1024 * 1024; // stop reading a side while its peer lags
        bool verbose = false;
        /// The operator's device registry (see device_registry.h). Without
        /// one, no gateway can log in.
        std::string registry_path;
        /// The relay's certificate chain (leaf first) and private key, PEM.
        std::string cert_file;
        std::string key_file;
        /// No TLS at all (development and benchmarks): the connections carry
        /// the session protocol in the clear.
        bool plain = false;
        /// Sees every byte forwarded within a pair, in the order forwarded:
        /// the UID of the pair, whether the bytes came from the app, the
        /// bytes. For diagnostic relay builds; empty in a product relay.
        std::function<void(const std::string &uid, bool from_app, std::string_view bytes)> forward_hook;
    };

    struct Stats {
        std::size_t gateways = 0; // logged-in UIDs
        std::size_t waiting_apps = 0;
        std::size_t paired_sessions = 0;
        std::size_t connections = 0;
        std::uint64_t frames_rejected = 0;
        std::uint64_t logins_refused = 0;
    };

    RelayServer(event_base *base, Options opts);
    ~RelayServer();
    RelayServer(const RelayServer &) = delete;
    RelayServer &operator=(const RelayServer &) = delete;

    /// Reads the certificate (unless plain), binds and listens. False, with
    /// error() telling why, when either fails.
    bool listen();
    const std::string &error() const { return error_; }
    std::uint16_t port() const { return port_; }
    Stats stats() const;

private:
    friend struct RelayAccess;

    event_base *base_;
    Options opts_;
    evconnlistener *listener_ = nullptr;
    event *tick_ = nullptr;
    event *accept_pause_ = nullptr; // re-enables the listener after an accept error
    std::uint16_t port_ = 0;
    std::map<RelayConn *, std::unique_ptr<RelayConn>> conns_;
    std::map<std::string, RelayConn *> gateways_;  // UID -> login connection
    std::map<std::uint64_t, RelayConn *> waiting_; // token -> app connection
    std::uint64_t frames_rejected_ = 0;
    std::uint64_t logins_refused_ = 0;
    std::unique_ptr<DeviceRegistry> registry_; // none: every login is refused
    tls::CtxPtr tls_;                          // none: plain
    std::string error_;
};

} // namespace p2psvc
