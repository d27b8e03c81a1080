// The app client against the real gateway service over TLS: the pin store
// takes the gateway's device key, and a session carries a steady stream both
// ways at once (the shape of a file copy through a tunnel).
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

TEST(P2pAppTlsGatewayConcurrency, LanSessionsCarryStreamsBothWays)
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
    AppClient app;
    const auto r = app.connect_lan("127.0.0.1", p.gw->settings.lan_port, o, kUid);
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
        if (std::string(buf, static_cast<std::size_t>(n)) != std::to_string(read_back) + std::string(1300, 'u')) {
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
