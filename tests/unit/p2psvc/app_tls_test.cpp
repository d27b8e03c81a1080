// The app client over TLS: the relay's certificate must chain to the relay
// CA and name the host dialled, the gateway's device key must be the pinned
// one, and sessions work through both layers while the client's threads
// send and receive at once. The far end is a small TLS peer in the test:
// a gateway (LAN) or a relay that pairs the app with a gateway behind it.
#include "p2psvc/app_client.h"
#include "p2psvc/device_key.h"
#include "p2psvc/pin_store.h"
#include "p2psvc/relay_certificates.h"
#include "p2psvc/tls_context.h"
#include "p2psvc/wire_frame.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

using namespace p2psvc;

namespace {

constexpr char kUid[] = "ABCDEFGHIJ0123456789";
constexpr char kOtherUid[] = "ZZZZZZZZZZ9999999999";

bool ssl_read_all(SSL *ssl, char *p, std::size_t n)
{
    while (n > 0) {
        std::size_t got = 0;
        if (SSL_read_ex(ssl, p, n, &got) != 1) {
            return false;
        }
        p += got;
        n -= got;
    }
    return true;
}

bool ssl_write_frame(SSL *ssl, FrameType type, std::uint8_t ch, std::string_view payload)
{
    const std::string f = encode_frame(type, ch, payload);
    std::size_t done = 0;
    return SSL_write_ex(ssl, f.data(), f.size(), &done) == 1;
}

// A gateway's session end: WELCOME to HELLO, reliable packets echoed on
// their channel, unreliable ones counted, until BYE or the end. While hold
// is set it reads nothing, as a gateway that has fallen behind.
void serve_session(SSL *ssl, std::atomic<int> &unreliable_seen, const std::atomic<bool> &hold)
{
    for (;;) {
        while (hold) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::uint8_t hdr[kFrameHeaderSize];
        FrameHeader h;
        if (!ssl_read_all(ssl, reinterpret_cast<char *>(hdr), sizeof hdr) || check_header(hdr, h) != HeaderCheck::Ok) {
            return;
        }
        std::string payload(h.length, '\0');
        if (!ssl_read_all(ssl, payload.data(), payload.size())) {
            return;
        }
        if (h.type == FrameType::Hello) {
            ssl_write_frame(ssl, FrameType::Welcome, 0, encode_welcome({5, 0}));
        } else if (h.type == FrameType::Reliable) {
            ssl_write_frame(ssl, FrameType::Reliable, h.channel, payload);
        } else if (h.type == FrameType::Unreliable) {
            ++unreliable_seen;
        } else if (h.type == FrameType::Bye) {
            return;
        }
    }
}

// One listening socket on loopback; each connection is served on a thread
// of its own by a gateway with device key `key` under `uid`, behind a relay
// with relay_ctx (nullptr: straight to the gateway, LAN mode).
class TlsPeer {
public:
    TlsPeer(const DeviceKey &key, const std::string &uid, SSL_CTX *relay_ctx = nullptr) : relay_ctx_(relay_ctx)
    {
        std::string why;
        gateway_ctx_ = tls::server_ctx_for_device(key.pkey(), uid, why);
        EXPECT_TRUE(gateway_ctx_) << why;
        listen_fd_ = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(listen_fd_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listen_fd_.get(), 16);
        getsockname(listen_fd_.get(), reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        accept_ = std::thread([this] { accept_loop(); });
    }
    ~TlsPeer()
    {
        ::shutdown(listen_fd_.get(), SHUT_RDWR);
        accept_.join();
        for (auto &t : sessions_) {
            t.join();
        }
    }
    std::uint16_t port() const { return port_; }
    std::atomic<int> unreliable_seen{0};
    std::atomic<bool> hold{false};

private:
    void accept_loop()
    {
        for (;;) {
            const int fd = accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            sessions_.emplace_back([this, fd] { serve(UniqueFd(fd)); });
        }
    }

    void serve(UniqueFd fd)
    {
        tls::SslPtr outer;
        BIO *below = BIO_new_socket(fd.get(), BIO_NOCLOSE);
        if (relay_ctx_ != nullptr) {
            // The relay: its own TLS, CONNECT, PAIRED; the gateway's TLS then
            // runs inside it.
            outer.reset(SSL_new(relay_ctx_));
            SSL_set_bio(outer.get(), below, below);
            char connect[kFrameHeaderSize + kUidLength];
            if (SSL_accept(outer.get()) != 1 || !ssl_read_all(outer.get(), connect, sizeof connect) ||
                !ssl_write_frame(outer.get(), FrameType::Paired, 0, {})) {
                return;
            }
            below = BIO_new(BIO_f_ssl());
            BIO_set_ssl(below, outer.get(), BIO_NOCLOSE);
        }
        tls::SslPtr inner(SSL_new(gateway_ctx_.get()));
        SSL_set_bio(inner.get(), below, below);
        if (SSL_accept(inner.get()) == 1) {
            serve_session(inner.get(), unreliable_seen, hold);
        }
    }

    SSL_CTX *relay_ctx_;
    tls::CtxPtr gateway_ctx_;
    UniqueFd listen_fd_;
    std::uint16_t port_ = 0;
    std::thread accept_;
    std::vector<std::thread> sessions_;
};

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct RelayCa {
    TempDir dir;
    tls::CtxPtr server;
    RelayCa()
    {
        std::string why;
        EXPECT_TRUE(make_relay_certificates(dir.path, {"127.0.0.1"}, why)) << why;
        server = tls::server_ctx_from_files(dir / kRelayCertFile, dir / kRelayKeyFile, why);
        EXPECT_TRUE(server) << why;
    }
};

// Fills the app's socket with unreliable packets (batches far larger than
// one TLS record among them) while the far end does not read, then lets it
// read and checks the stream survived.
void jam_and_resume(const RelayCa &relay, bool relayed)
{
    TempDir dir;
    const auto key = DeviceKey::generate();
    ASSERT_TRUE(key);
    TlsPeer peer(*key, kUid, relayed ? relay.server.get() : nullptr);
    AppOptions o;
    o.pin_file = dir / "pins";
    o.ca_file = relay.dir / kRelayCaFile;
    o.dead_after_ms = 60000;
    AppClient app;
    const auto r = relayed ? app.connect_relay("127.0.0.1", peer.port(), kUid, o)
                           : app.connect_lan("127.0.0.1", peer.port(), o);
    ASSERT_EQ(r.status, AppClient::Status::Connected) << r.text;
    app.channel_on(1);

    // The far end stops reading: the socket fills, and then unreliable
    // packets are dropped at once instead of waiting.
    peer.hold = true;
    const std::string media(1388, 'm');
    std::vector<std::string_view> batch(40, std::string_view(media));
    int sent = 0;
    for (int i = 0; i < 100000 && app.dropped() == 0; ++i) {
        sent += app.send(1, media, false) ? 1 : 0;
        sent += app.send_batch(1, batch.data(), static_cast<int>(batch.size()));
    }
    ASSERT_GT(app.dropped(), 0u);
    EXPECT_FALSE(app.send(1, media, false));

    // What was encrypted went out whole and in order: once the far end reads
    // again, every packet counted as sent arrives and the session goes on.
    peer.hold = false;
    ASSERT_TRUE(app.send(1, "after the jam"));
    const auto p = app.receive_on(1, 10000);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->data, "after the jam");
    EXPECT_EQ(peer.unreliable_seen.load(), sent);
    app.close();
}

} // namespace

TEST(P2pAppTls, LanGatewayKeyIsPinnedOnFirstUseAndHeldToAfter)
{
    TempDir dir;
    const auto key = DeviceKey::generate();
    const auto other_key = DeviceKey::generate();
    ASSERT_TRUE(key && other_key);
    TlsPeer gateway(*key, kUid);
    TlsPeer impostor(*other_key, kUid);

    AppOptions o;
    o.pin_file = dir / "pins";
    {
        AppClient app;
        const auto r = app.connect_lan("127.0.0.1", gateway.port(), o);
        ASSERT_EQ(r.status, AppClient::Status::Connected) << r.text;
        EXPECT_EQ(r.sid, 5);
        app.channel_on(4);
        ASSERT_TRUE(app.send(4, "over TLS"));
        const auto p = app.receive_on(4, 5000);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->data, "over TLS");
    }
    EXPECT_NE(slurp(o.pin_file).find(std::string(kUid) + " ed25519 " + base64_encode(key->public_key())),
              std::string::npos);

    struct Case {
        const char *what;
        const TlsPeer *peer;
        std::string pins;
        bool require_pin;
        std::string uid;
        AppClient::Status status;
        std::string text; // part of the reason
    };
    const Case cases[] = {
        {"pinned key again", &gateway, o.pin_file, false, "", AppClient::Status::Connected, ""},
        {"pinned key, the UID asked for", &gateway, o.pin_file, true, kUid, AppClient::Status::Connected, ""},
        {"another key under the pinned UID", &impostor, o.pin_file, false, "", AppClient::Status::KeyChanged,
         "gateway " + std::string(kUid) + " key changed: expected " + base64_encode(key->public_key()) +
             ", offered " + base64_encode(other_key->public_key()) +
             "; if the gateway was re-provisioned, remove its line from " + o.pin_file},
        {"another UID than asked for", &gateway, o.pin_file, false, kOtherUid, AppClient::Status::KeyChanged,
         "the gateway is " + std::string(kUid) + ", not " + kOtherUid},
        {"no pin where one is required", &gateway, dir / "empty", true, "", AppClient::Status::KeyChanged,
         "has no pinned key"},
        {"no pin store at all", &gateway, "", false, "", AppClient::Status::KeyChanged, "no pin store given"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AppOptions co = o;
        co.pin_file = c.pins;
        co.require_pin = c.require_pin;
        AppClient app;
        const auto r = app.connect_lan("127.0.0.1", c.peer->port(), co, c.uid);
        EXPECT_EQ(r.status, c.status) << r.text;
        EXPECT_NE(r.text.find(c.text), std::string::npos) << r.text;
    }
    // The refusals pinned nothing more.
    std::string why;
    EXPECT_EQ(PinStore(o.pin_file, true).check(kUid, other_key->public_key(), why), PinStore::Verdict::Changed);
}

TEST(P2pAppTls, RelayCertificateMustChainToTheGivenCa)
{
    RelayCa relay;
    RelayCa elsewhere; // another deployment's relay CA
    TempDir dir;
    const auto key = DeviceKey::generate();
    ASSERT_TRUE(key);
    TlsPeer peer(*key, kUid, relay.server.get());

    AppOptions o;
    o.pin_file = dir / "pins";
    o.ca_file = relay.dir / kRelayCaFile;
    {
        AppClient app;
        const auto r = app.connect_relay("127.0.0.1", peer.port(), kUid, o);
        ASSERT_EQ(r.status, AppClient::Status::Connected) << r.text;
        app.channel_on(2);
        ASSERT_TRUE(app.send(2, "through the relay"));
        const auto p = app.receive_on(2, 5000);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->data, "through the relay");
    }
    for (const auto &[ca, text] : {std::pair{elsewhere.dir / kRelayCaFile, std::string("relay certificate refused: ")},
                                   std::pair{std::string(), std::string("no relay CA given (--ca)")}}) {
        AppOptions wrong = o;
        wrong.ca_file = ca;
        AppClient app;
        const auto r = app.connect_relay("127.0.0.1", peer.port(), kUid, wrong);
        EXPECT_EQ(r.status, AppClient::Status::CertificateRefused) << r.text;
        EXPECT_EQ(r.text.rfind(text, 0), 0u) << r.text;
    }
    // A client that failed may try again; the pin the first session made
    // is for the UID it asked for.
    AppClient again;
    AppOptions unpinned = o;
    unpinned.pin_file = dir / "none";
    unpinned.require_pin = true;
    EXPECT_EQ(again.connect_relay("127.0.0.1", peer.port(), kUid, unpinned).status, AppClient::Status::KeyChanged);
    o.require_pin = true;
    EXPECT_EQ(again.connect_relay("127.0.0.1", peer.port(), kUid, o).status, AppClient::Status::Connected);
}

TEST(P2pAppTlsConcurrency, ThreadsShareTheSecureStream)
{
    RelayCa relay;
    TempDir dir;
    const auto key = DeviceKey::generate();
    ASSERT_TRUE(key);
    TlsPeer peer(*key, kUid, relay.server.get());
    AppOptions o;
    o.pin_file = dir / "pins";
    o.ca_file = relay.dir / kRelayCaFile;
    o.ping_every_ms = 20; // the keep-alive thread writes too
    AppClient app;
    const auto r = app.connect_relay("127.0.0.1", peer.port(), kUid, o);
    ASSERT_EQ(r.status, AppClient::Status::Connected) << r.text;
    std::atomic<int> echoed{0};
    app.set_packet_handler([&](AppClient::Packet &&) { ++echoed; });
    for (int ch = 0; ch < 4; ++ch) {
        app.channel_on(ch);
    }
    constexpr int kPerThread = 300;
    std::vector<std::thread> writers;
    std::atomic<int> reliable_sent{0};
    std::atomic<int> unreliable_sent{0};
    for (int ch = 0; ch < 4; ++ch) {
        writers.emplace_back([&, ch] {
            const std::string data(100 + 300 * ch, static_cast<char>('a' + ch));
            std::vector<std::string_view> batch(8, std::string_view(data));
            for (int i = 0; i < kPerThread; ++i) {
                if (ch % 2 == 0) {
                    reliable_sent += app.send(ch, data) ? 1 : 0;
                } else {
                    unreliable_sent += app.send_batch(ch, batch.data(), static_cast<int>(batch.size()));
                }
            }
        });
    }
    for (auto &t : writers) {
        t.join();
    }
    EXPECT_EQ(reliable_sent.load(), 2 * kPerThread);
    for (int i = 0; i < 500 && (echoed < reliable_sent || peer.unreliable_seen < unreliable_sent); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(echoed.load(), reliable_sent.load());
    // What the client counted as sent arrived whole; the rest was dropped.
    EXPECT_EQ(peer.unreliable_seen.load(), unreliable_sent.load());
    EXPECT_EQ(static_cast<std::uint64_t>(unreliable_sent) + app.dropped(), 2u * kPerThread * 8);
    EXPECT_TRUE(app.open());
    app.close();
}

TEST(P2pAppTlsConcurrency, FullSocketDropsUnreliablePacketsBeforeTheyAreEncrypted)
{
    RelayCa relay;
    for (const bool relayed : {false, true}) {
        SCOPED_TRACE(relayed ? "relay" : "LAN");
        jam_and_resume(relay, relayed);
    }
}
