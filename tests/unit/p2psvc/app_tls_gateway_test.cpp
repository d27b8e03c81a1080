// The app client against the real gateway service over TLS: the pin store
// takes the gateway's device key, and a session, on the LAN and through the
// relay, carries a steady stream both ways at once (the shape of a file copy
// through a tunnel).
#include "p2psvc/relay_certificates.h"
#include "session_fixture.h"

#include <atomic>
#include <thread>

using namespace p2ptest;

namespace {

struct TlsPlatform {
    std::string dir;
    EventLoop loop;
    std::unique_ptr<RelayServer> relay;
    std::unique_ptr<TestGateway> gw;

    TlsPlatform()
    {
        char tmpl[] = "/tmp/p2psvc-appgw-XXXXXX";
        dir = mkdtemp(tmpl);
        std::string why;
        EXPECT_TRUE(make_relay_certificates(dir, {"127.0.0.1"}, why)) << why;
        RelayServer::Options o = test_relay_options();
        o.plain = false;
        o.cert_file = dir + "/" + kRelayCertFile;
        o.key_file = dir + "/" + kRelayKeyFile;
        relay = std::make_unique<RelayServer>(loop.base(), o);
        EXPECT_TRUE(relay->listen());
        loop.start();
        gw = std::make_unique<TestGateway>(relay->port());
        gw->settings.plain = false;
        gw->settings.relay_ca = ca();
    }
    ~TlsPlatform()
    {
        gw.reset();
        loop.stop();
        relay.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string ca() const { return dir + "/" + kRelayCaFile; }
};

} // namespace

TEST(P2pAppTlsGatewayConcurrency, LanAndRelaySessionsCarryStreamsBothWays)
{
    TlsPlatform p;
    ASSERT_EQ(p.gw->init(), kOk);
    ASSERT_EQ(p.gw->svc.start(kUid), kOk);
    AppOptions o;
    o.ca_file = p.ca();
    o.pin_file = p.dir + "/pins";
    o.require_pin = false;

    {
        AppClient first; // pins the gateway's key
        const auto r = first.connect_lan("127.0.0.1", p.gw->settings.lan_port, o);
        ASSERT_EQ(r.status, AppClient::Status::Connected) << r.text;
    }
    o.require_pin = true;
    // Through the relay the gateway's records travel inside the relay's own
    // TLS, both ways at once: the two layers must keep each other's order.
    for (const bool relayed : {false, true}) {
        SCOPED_TRACE(relayed ? "relay" : "LAN");
        AppClient app;
        const auto r = relayed ? app.connect_relay("127.0.0.1", p.relay->port(), kUid, o)
                               : app.connect_lan("127.0.0.1", p.gw->settings.lan_port, o, kUid);
        ASSERT_EQ(r.status, AppClient::Status::Connected) << r.text;
        ASSERT_EQ(p.gw->svc.channel_on(r.sid, 7), kOk);
        std::atomic<int> got{0};
        std::atomic<bool> in_order{true};
        app.set_packet_handler([&](AppClient::Packet &&pk) {
            if (pk.channel == 7 && pk.data != std::to_string(got.load()) + std::string(1000, 'd')) {
                in_order = false;
            }
            ++got;
        });
        app.channel_on(7);

        constexpr int kPackets = 3000;
        std::thread down([&] {
            for (int i = 0; i < kPackets; ++i) {
                const std::string pk = std::to_string(i) + std::string(1000, 'd');
                while (p.gw->svc.write(r.sid, pk.data(), static_cast<int>(pk.size()), 7, true) == kQueueFull) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
        int up_ok = 0;
        for (int i = 0; i < kPackets; ++i) {
            up_ok += app.send(7, std::to_string(i) + std::string(1300, 'u')) ? 1 : 0;
        }
        int read_back = 0;
        char buf[1388];
        while (read_back < up_ok) {
            const int n = p.gw->svc.read(r.sid, buf, sizeof buf, 10000, 7);
            if (n <= 0) {
                break;
            }
            if (std::string(buf, static_cast<std::size_t>(n)) !=
                std::to_string(read_back) + std::string(1300, 'u')) {
                break;
            }
            ++read_back;
        }
        down.join();
        for (int i = 0; i < 500 && got < kPackets; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(up_ok, kPackets);
        EXPECT_EQ(read_back, kPackets);
        EXPECT_EQ(got.load(), kPackets);
        EXPECT_TRUE(in_order);
        EXPECT_TRUE(app.open());
        app.close();
        EXPECT_TRUE(p.gw->wait_status(r.sid));
    }
}

TEST(P2pAppTlsGatewayConcurrency, TunnelCarriesFullFramesBothWays)
{
    TlsPlatform p;
    ASSERT_EQ(p.gw->init(), kOk);
    ASSERT_EQ(p.gw->svc.start(kUid), kOk);
    LoopbackEcho echo;

    AppOptions o;
    o.pin_file = p.dir + "/pins";
    AppClient app;
    const auto r = app.connect_lan("127.0.0.1", p.gw->settings.lan_port, o);
    ASSERT_EQ(r.status, AppClient::Status::Connected) << r.text;
    const std::uint16_t local = app.open_tunnel(0, echo.port);
    ASSERT_NE(local, 0);
    UniqueFd c = raw_connect(local);
    ASSERT_TRUE(c.valid());
    const timeval patience{10, 0}; // a stream that lost bytes stalls: fail instead of waiting
    setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    // Written in big pieces, the tunnel's frames are as large as they come:
    // each one more than a TLS record.
    const std::string data = tunnel_pattern();
    const std::string back = echo_round_trip(c, data);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
    app.close(); // the gateway closes the tunnel: the echo server ends
    c.reset();
}
