// Test bench for the P2P service on loopback: a relay server on its own event
// thread, a gateway service logged in to it with a LAN port, callbacks that
// check the tunnel credentials the way the session manager does, and helpers
// for app clients and hand-made raw connections.
#pragma once

#include "p2psvc/app_client.h"
#include "p2psvc/device_key.h"
#include "p2psvc/device_registry.h"
#include "p2psvc/event_loop.h"
#include "p2psvc/gateway_service.h"
#include "p2psvc/net_util.h"
#include "p2psvc/relay_server.h"
#include "p2psvc/result_codes.h"
#include "p2psvc/tunnel_credentials.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace p2ptest {

using namespace p2psvc;

inline constexpr char kUid[] = "ABCDEFGHIJ0123456789";
inline constexpr char kOtherUid[] = "ZZZZZZZZZZ9999999999";

inline std::uint16_t free_port()
{
    UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd.get(), reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

/// A provisioned device key for the test gateways and the relay's registry
/// that lists it for kUid and kOtherUid; made once per test program.
struct TestIdentity {
    std::string dir;
    std::string key;      // the gateways' private key file
    std::string registry; // the relay's device registry

    TestIdentity()
    {
        char tmpl[] = "/tmp/p2psvc-test-XXXXXX";
        dir = mkdtemp(tmpl);
        key = dir + "/p2psvc.key";
        registry = dir + "/devices";
        std::string error;
        auto k = DeviceKey::generate();
        if (!k || !k->save(key, error)) {
            ADD_FAILURE() << "cannot provision a test key: " << error;
            return;
        }
        std::ofstream(registry) << registry_line(kUid, k->public_key()) << "\n"
                                << registry_line(kOtherUid, k->public_key()) << "\n";
    }
    ~TestIdentity()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

inline const TestIdentity &test_identity()
{
    static const TestIdentity id;
    return id;
}

/// What the test apps connect with: the test gateways and relay speak the
/// platform without TLS.
inline AppOptions app_options()
{
    AppOptions o;
    o.plain = true;
    return o;
}

/// A relay on loopback that knows the test gateways' key.
inline RelayServer::Options test_relay_options(std::uint16_t port = 0)
{
    RelayServer::Options o;
    o.bind_address = "127.0.0.1";
    o.port = port;
    o.registry_path = test_identity().registry;
    o.plain = true; // the TLS layers have tests of their own
    return o;
}

struct SeenSession {
    int sid;
    int mode;
    std::string user;
    std::string password;
    std::uint32_t auth_len;
};

/// One gateway service with its callbacks and what they saw.
class TestGateway {
public:
    explicit TestGateway(std::uint16_t relay_port, GatewayService::Timing timing = {})
    {
        settings.relay_port = relay_port;
        settings.lan_port = free_port();
        settings.key_file = test_identity().key;
        settings.plain = true;
        svc.set_timing(timing);
        // The sessions here tunnel to test servers on any loopback port;
        // the gateway's own rule has a test of its own.
        svc.set_tunnel_rule([](int, std::uint16_t) { return true; });
        svc.set_status_callback(&TestGateway::on_status, this);
        svc.set_info_callback(&TestGateway::on_info, this);
    }

    int init() { return svc.initialize(20, settings); }

    static int on_info(P2PTunnelSessionInfo *info, void *arg)
    {
        auto *self = static_cast<TestGateway *>(arg);
        SeenSession s{info->sid, info->mode, {}, {}, info->auth_data_len};
        int rc = 0;
        if (info->auth_data_len == 0 || info->auth_data == nullptr) {
            rc = -777;
        } else {
            s.user = std::string(info->auth_data, strnlen(info->auth_data, 64));
            s.password = std::string(info->auth_data + 64, strnlen(info->auth_data + 64, 64));
            rc = (s.user == kTunnelUser && s.password == kTunnelPassword) ? 0 : -888;
        }
        if (rc == 0) {
            self->svc.set_buf_size(info->sid, self->buf_size);
        }
        std::lock_guard lk(self->mutex);
        self->seen.push_back(s);
        self->cv.notify_all();
        return rc;
    }

    static void on_status(int code, int sid, void *arg)
    {
        auto *self = static_cast<TestGateway *>(arg);
        std::lock_guard lk(self->mutex);
        self->statuses.emplace_back(code, sid);
        self->cv.notify_all();
    }

    bool wait_status(int sid, int timeout_ms = 8000)
    {
        std::unique_lock lk(mutex);
        return cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
            for (auto &[code, s] : statuses) {
                if (s == sid && code == kTunnelDisconnected) {
                    return true;
                }
            }
            return false;
        });
    }

    std::string read_text(int sid, int ch, unsigned timeout_ms = 5000)
    {
        char buf[1388];
        const int n = svc.read(sid, buf, sizeof buf, timeout_ms, ch);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "<" + std::to_string(n) + ">";
    }

    ServiceSettings settings;
    int buf_size = 5120000;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<SeenSession> seen;
    std::vector<std::pair<int, int>> statuses;
    GatewayService svc; // last: its event thread calls back into the members above until it stops
};

class RelayHost {
public:
    explicit RelayHost(const RelayServer::Options &options = test_relay_options())
    {
        server = std::make_unique<RelayServer>(loop.base(), options);
        listening = server->listen();
        loop.start();
    }
    ~RelayHost()
    {
        loop.stop();
        server.reset();
    }
    RelayServer::Stats stats()
    {
        std::promise<RelayServer::Stats> p;
        loop.post([&] { p.set_value(server->stats()); });
        return p.get_future().get();
    }
    std::uint16_t port() const { return server->port(); }

    EventLoop loop;
    std::unique_ptr<RelayServer> server;
    bool listening = false;
};

/// A connection made by hand, for peers that break the protocol.
inline UniqueFd raw_connect(std::uint16_t port)
{
    return connect_tcp("127.0.0.1", port, 2000);
}

/// An echo server on a loopback port of the "gateway" for one tunnelled
/// connection; it ends when that connection closes.
struct LoopbackEcho {
    UniqueFd listener{socket(AF_INET, SOCK_STREAM, 0)};
    std::uint16_t port = 0;
    std::thread thread;

    LoopbackEcho()
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(listener.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listener.get(), 4);
        getsockname(listener.get(), reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            UniqueFd c(accept(listener.get(), nullptr, nullptr));
            char buf[65536];
            ssize_t n;
            while ((n = recv(c.get(), buf, sizeof buf, 0)) > 0) {
                send_all(c.get(), buf, static_cast<std::size_t>(n));
            }
        });
    }
    ~LoopbackEcho()
    {
        ::shutdown(listener.get(), SHUT_RDWR); // a test that never connected frees the accept
        thread.join();
    }
    LoopbackEcho(const LoopbackEcho &) = delete;
    LoopbackEcho &operator=(const LoopbackEcho &) = delete;
};

/// 3 MB whose bytes a lost, doubled or reordered piece would change.
inline std::string tunnel_pattern()
{
    std::string data(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7 + i / 4096);
    }
    return data;
}

/// Writes data into a tunnel's local connection c while reading back what the
/// echo server returns; stops at the first error or end.
inline std::string echo_round_trip(const UniqueFd &c, const std::string &data)
{
    std::thread writer([&] { send_all(c.get(), data.data(), data.size()); });
    std::string back;
    char buf[65536];
    while (back.size() < data.size()) {
        const ssize_t n = recv(c.get(), buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        back.append(buf, static_cast<std::size_t>(n));
    }
    ::shutdown(c.get(), SHUT_RDWR); // frees a writer that is stuck
    writer.join();
    return back;
}

inline bool raw_send(const UniqueFd &fd, const std::string &bytes)
{
    return send_all(fd.get(), bytes.data(), bytes.size());
}

/// Sends HELLO with the given authentication data; returns the answer.
inline Frame raw_hello(const UniqueFd &fd, const std::string &auth)
{
    raw_send(fd, encode_frame(FrameType::Hello, 0, encode_hello({kTunnelVersion, auth})));
    Frame f;
    while (read_frame(fd.get(), f, 5000) == ReadStatus::Ok && f.header.type == FrameType::Ping) {
    }
    return f;
}

/// True once the other end has closed the connection (pings are skipped).
inline bool closed_by_peer(const UniqueFd &fd, int timeout_ms = 5000)
{
    Frame f;
    for (;;) {
        const ReadStatus st = read_frame(fd.get(), f, timeout_ms);
        if (st == ReadStatus::Closed) {
            return true;
        }
        if (st != ReadStatus::Ok) {
            return false;
        }
    }
}

} // namespace p2ptest
