// Sessions over the secured platform: the gateway logs in to the relay over
// transport TLS that checks the relay's certificate, and serves apps over
// end-to-end TLS with its device key, on the LAN directly and through the
// relay, which forwards bytes it cannot read. The app here is a small
// blocking client written against OpenSSL alone, so the gateway and relay are
// checked by a peer that shares none of their code.
#include "p2psvc/relay_certificates.h"
#include "p2psvc/tls_context.h"
#include "session_fixture.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <atomic>
#include <thread>

using namespace p2ptest;

namespace {

struct CertDir {
    std::string path;
    explicit CertDir(std::vector<std::string> names = {"127.0.0.1"})
    {
        char tmpl[] = "/tmp/p2psvc-tlss-XXXXXX";
        path = mkdtemp(tmpl);
        std::string why;
        // A failed generation is reported but does not stop the test here; the tests that use the
        // files then fail at their own checks.
        EXPECT_TRUE(make_relay_certificates(path, names, why)) << why;
    }
    ~CertDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    // Joins the directory and a file name, such as kRelayCaFile, into the path handed to the
    // gateway, the relay or the app.
    std::string file(const char *name) const { return path + "/" + name; }
};

/// An app speaking the secured protocol: end-to-end TLS over the LAN
/// connection, or over transport TLS to the relay after CONNECT. The
/// end-to-end TLS runs on memory BIOs so that its hand-shake can start before
/// the relay's PAIRED, as real apps do.
class TlsTestApp {
public:
    // The pinning context accepts the gateway's own device certificate; the peer is identified
    // afterwards by comparing the key and UID read from that certificate.
    TlsTestApp()
    {
        std::string why;
        pin_ctx_ = tls::client_ctx_for_pinning(why);
    }

    // Over the LAN, outer_ stays empty and paired_ stays true, so the end-to-end TLS runs straight
    // over the raw socket and no PAIRED frame is awaited.
    bool connect_lan(std::uint16_t port)
    {
        fd_ = raw_connect(port);
        return fd_.valid() && start_inner();
    }

    /// Empty on success, else what failed.
    std::string connect_relay(std::uint16_t port, const std::string &ca, const std::string &uid)
    {
        std::string why;
        // The transport TLS trusts only the given CA file; a missing or unreadable file ends the
        // attempt here, with the reason returned.
        ca_ctx_ = tls::client_ctx_with_ca(ca, why);
        if (!ca_ctx_) {
            return why;
        }
        fd_ = raw_connect(port);
        // The certificate the relay presents must name this host, so a certificate made for
        // another address fails the hand-shake below.
        outer_ = tls::client_ssl_for_host(ca_ctx_.get(), "127.0.0.1", why);
        if (!fd_.valid() || !outer_) {
            return "no connection " + why;
        }
        // SSL_connect blocks on the socket, so the time-out keeps a silent relay from hanging the
        // test.
        set_timeout(5000);
        SSL_set_fd(outer_.get(), fd_.get());
        if (SSL_connect(outer_.get()) != 1) {
            return "relay certificate refused: " + tls::handshake_failure(outer_.get());
        }
        // From here on, the first bytes pump reads are the relay's own frame, which must be PAIRED
        // before anything reaches the end-to-end TLS.
        paired_ = false;
        // CONNECT with the gateway's UID travels inside the transport TLS, and the end-to-end
        // hand-shake starts right after it without waiting for the relay's answer.
        if (!transport_write(encode_frame(FrameType::Connect, 0, uid))) {
            return "CONNECT not sent";
        }
        return start_inner() ? std::string() : "end-to-end hand-shake failed: " + failure_;
    }

    bool send(FrameType type, std::uint8_t ch, std::string_view payload)
    {
        // The whole frame, header and payload, is encrypted in one SSL_write into the memory BIO,
        // which holds the ciphertext until flush_inner passes it to the transport.
        const std::string f = encode_frame(type, ch, payload);
        return SSL_write(inner_.get(), f.data(), static_cast<int>(f.size())) == static_cast<int>(f.size()) &&
               flush_inner();
    }

    /// The next frame other than PING.
    ReadStatus read(Frame &f, int timeout_ms = 5000)
    {
        // Frames already decrypted into plain_ are served first; only when plain_ holds no
        // complete frame does the loop read the TLS and, failing that, the socket.
        set_timeout(timeout_ms);
        for (;;) {
            if (plain_.size() >= kFrameHeaderSize) {
                // A header is checked as soon as its bytes are there, so a bad type, channel or
                // length ends the read without waiting for a payload.
                if (check_header(reinterpret_cast<const std::uint8_t *>(plain_.data()), f.header) !=
                    HeaderCheck::Ok) {
                    return ReadStatus::BadFrame;
                }
                if (plain_.size() >= kFrameHeaderSize + f.header.length) {
                    f.payload = plain_.substr(kFrameHeaderSize, f.header.length);
                    plain_.erase(0, kFrameHeaderSize + f.header.length);
                    // PING frames are dropped and the loop goes on, so callers see only the frames
                    // they test.
                    if (f.header.type == FrameType::Ping) {
                        continue;
                    }
                    return ReadStatus::Ok;
                }
            }
            char buf[16384];
            const int n = SSL_read(inner_.get(), buf, sizeof buf);
            if (n > 0) {
                plain_.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            // An empty read BIO makes SSL_read report WANT_READ because of
            // BIO_set_mem_eof_return(-1); any other error means the end-to-end TLS is over.
            if (SSL_get_error(inner_.get(), n) != SSL_ERROR_WANT_READ) {
                return ReadStatus::Closed;
            }
            // The result of pump sets the status: 0 means the connection ended, -1 means a receive
            // time-out, and a positive count means new ciphertext to decrypt on the next turn.
            const int got = pump();
            if (got <= 0) {
                return got == 0 ? ReadStatus::Closed : ReadStatus::Timeout;
            }
        }
    }

    /// HELLO with the built-in credentials; the SID of WELCOME, or the code of REFUSED (negative).
    int hello()
    {
        // The values -9999, -9998 and -9997 mark a failed send, no frame, and a frame that is
        // neither WELCOME nor REFUSED, so a test that requires a SID of at least zero fails on
        // them.
        if (!send(FrameType::Hello, 0, encode_hello({kTunnelVersion, make_auth_data(kTunnelUser, kTunnelPassword)}))) {
            return -9999;
        }
        Frame f;
        if (read(f) != ReadStatus::Ok) {
            return -9998;
        }
        if (f.header.type == FrameType::Welcome) {
            return decode_welcome(f.payload)->sid;
        }
        // The REFUSED code travels as an unsigned 32-bit value and is cast back to int, so a
        // negative code such as kTooManySessions comes out as it was sent.
        return f.header.type == FrameType::Refused ? static_cast<int>(decode_u32(f.payload).value_or(0)) : -9997;
    }

    // Filled in by start_inner from the gateway's certificate, the public key and the common name,
    // which the tests compare with the device key and the UID.
    std::string peer_key;
    std::string peer_cn;

private:
    void set_timeout(int ms)
    {
        // Splits milliseconds into a timeval: 5000 gives 5 s and 0 µs, and 1500 gives 1 s and
        // 500000 µs. Once the time runs out, recv and the transport's SSL_read fail with EAGAIN.
        const timeval tv{ms / 1000, (ms % 1000) * 1000};
        setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    bool start_inner()
    {
        // Each call builds a new end-to-end SSL from the pinning context on two new memory BIOs.
        inner_.reset(SSL_new(pin_ctx_.get()));
        rbio_ = BIO_new(BIO_s_mem());
        wbio_ = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(rbio_, -1);
        // SSL_set_bio hands both BIOs to inner_, which frees them; rbio_ and wbio_ stay behind as
        // borrowed pointers for feeding and draining them.
        SSL_set_bio(inner_.get(), rbio_, wbio_);
        SSL_set_connect_state(inner_.get());
        set_timeout(5000);
        // Each round sends whatever the hand-shake produced and then reads more from the
        // transport; the limit of 100 rounds stops a peer that keeps answering without finishing.
        for (int round = 0; round < 100; ++round) {
            const int r = SSL_do_handshake(inner_.get());
            // Output is flushed even on the round that finishes, so the client's last hand-shake
            // message still reaches the gateway.
            if (!flush_inner()) {
                failure_ = "cannot send";
                return false;
            }
            if (r == 1) {
                // A finished hand-shake counts only if a device key and a name can be read from
                // the peer's certificate.
                return tls::peer_device_key(inner_.get(), peer_key, peer_cn);
            }
            if (SSL_get_error(inner_.get(), r) != SSL_ERROR_WANT_READ) {
                failure_ = tls::last_error();
                return false;
            }
            if (pump() <= 0) {
                failure_ = "no answer";
                return false;
            }
        }
        return false;
    }

    bool flush_inner()
    {
        char buf[16384];
        int n;
        // Drains the write BIO chunk by chunk and stops at the first transport write that fails.
        while ((n = BIO_read(wbio_, buf, sizeof buf)) > 0) {
            if (!transport_write(std::string_view(buf, static_cast<std::size_t>(n)))) {
                return false;
            }
        }
        return true;
    }

    bool transport_write(std::string_view bytes)
    {
        // With transport TLS, the end-to-end ciphertext is encrypted a second time for the relay;
        // over the LAN it goes to the socket unchanged.
        if (outer_) {
            return SSL_write(outer_.get(), bytes.data(), static_cast<int>(bytes.size())) ==
                   static_cast<int>(bytes.size());
        }
        return send_all(fd_.get(), bytes.data(), bytes.size());
    }

    // Reads from the transport into the end-to-end TLS; before PAIRED the
    // relay's own frame comes first. Bytes moved, 0 at the end, -1 on time-out.
    int pump()
    {
        char buf[16384];
        int n;
        if (outer_) {
            n = SSL_read(outer_.get(), buf, sizeof buf);
            if (n <= 0) {
                // A receive time-out comes out of SSL_read as a system-call error with errno
                // EAGAIN. Clearing the error queue keeps that entry out of later readings such as
                // tls::last_error.
                const bool timeout = SSL_get_error(outer_.get(), n) == SSL_ERROR_SYSCALL && errno == EAGAIN;
                ERR_clear_error();
                return timeout ? -1 : 0;
            }
        } else {
            n = static_cast<int>(::recv(fd_.get(), buf, sizeof buf, 0));
            if (n <= 0) {
                return n < 0 && errno == EAGAIN ? -1 : 0;
            }
        }
        std::string_view data(buf, static_cast<std::size_t>(n));
        // Before PAIRED, bytes gather in relay_in_ until a whole header has arrived; returning n
        // makes the caller read again without touching the TLS.
        if (!paired_) {
            relay_in_.append(data);
            if (relay_in_.size() < kFrameHeaderSize) {
                return n;
            }
            FrameHeader h;
            // Any frame other than PAIRED ends the pump with 0, which callers treat as a closed
            // connection; failure_ keeps the frame's type number for the message.
            if (check_header(reinterpret_cast<const std::uint8_t *>(relay_in_.data()), h) != HeaderCheck::Ok ||
                h.type != FrameType::Paired) {
                failure_ = "relay said " + std::to_string(static_cast<int>(h.type));
                return 0;
            }
            paired_ = true;
            // Bytes after the PAIRED header that came in the same read are taken as the gateway's
            // first TLS bytes and go straight into the read BIO.
            const std::string rest = relay_in_.substr(kFrameHeaderSize);
            BIO_write(rbio_, rest.data(), static_cast<int>(rest.size()));
            return n;
        }
        BIO_write(rbio_, data.data(), static_cast<int>(data.size()));
        return n;
    }

    // Members are destroyed in reverse order, so both SSLs are freed before the socket closes and
    // before the contexts they were made from.
    tls::CtxPtr pin_ctx_;
    tls::CtxPtr ca_ctx_;
    UniqueFd fd_;
    tls::SslPtr outer_;
    tls::SslPtr inner_;
    BIO *rbio_ = nullptr; // owned by inner_
    BIO *wbio_ = nullptr;
    // True means no relay sits in between; connect_relay sets it to false until PAIRED has been
    // seen.
    bool paired_ = true;
    std::string relay_in_;
    std::string plain_;
    std::string failure_;
};

/// A relay with TLS and a forward hook that keeps what it forwards.
class TlsRelayHost : public RelayHost {
public:
    // The shared buffer is made before the base relay is built, because the hook in the relay's
    // options must already hold it when RelayHost is constructed.
    explicit TlsRelayHost(const CertDir &certs) : TlsRelayHost(certs, std::make_shared<Forwarded>()) {}
    std::string seen()
    {
        // The hook and seen share the buffer under the mutex, and seen returns a copy so the test
        // can search it without holding the lock.
        std::lock_guard lk(forwarded_->mutex);
        return forwarded_->bytes;
    }

private:
    struct Forwarded {
        std::mutex mutex;
        std::string bytes;
    };
    TlsRelayHost(const CertDir &certs, std::shared_ptr<Forwarded> forwarded)
        : RelayHost(options(certs, forwarded)), forwarded_(std::move(forwarded))
    {
    }
    static RelayServer::Options options(const CertDir &certs, std::shared_ptr<Forwarded> forwarded)
    {
        RelayServer::Options o = test_relay_options();
        // With plain set to false, the relay serves TLS with the generated certificate; without
        // both files it refuses to listen, as the last login test shows.
        o.plain = false;
        o.cert_file = certs.file(kRelayCertFile);
        o.key_file = certs.file(kRelayKeyFile);
        // Every forwarded chunk is appended whatever its direction; the hook ignores its first two
        // arguments.
        o.forward_hook = [forwarded](const std::string &, bool, std::string_view bytes) {
            std::lock_guard lk(forwarded->mutex);
            forwarded->bytes.append(bytes);
        };
        return o;
    }
    std::shared_ptr<Forwarded> forwarded_;
};

// Public key of the test identity the gateway runs with; it is empty if the key cannot be loaded,
// which makes the key comparisons fail.
std::string device_public_key()
{
    std::string error;
    auto k = DeviceKey::load(test_identity().key, error);
    return k ? k->public_key() : std::string();
}

class P2pTlsSessionConcurrency : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(relay.listening) << relay.server->error();
        gw = std::make_unique<TestGateway>(relay.server->port());
        gw->settings.plain = false;
        gw->settings.relay_ca = certs.file(kRelayCaFile);
        // With at most two sessions, the third app in the refusal test is answered with
        // kTooManySessions.
        gw->svc.set_max_sessions(2);
        ASSERT_EQ(gw->init(), kOk);
        ASSERT_EQ(gw->svc.start(kUid), kOk);
    }

    // certs is declared before relay, so the certificates exist when TlsRelayHost reads their
    // paths and are removed only after the relay is gone.
    CertDir certs;
    TlsRelayHost relay{certs};
    std::unique_ptr<TestGateway> gw;
};

} // namespace

TEST_F(P2pTlsSessionConcurrency, SessionsRunInsideEndToEndTlsThatTheRelayCannotRead)
{
    TlsTestApp lan;
    ASSERT_TRUE(lan.connect_lan(gw->settings.lan_port));
    TlsTestApp far;
    // The app dials the relay, checks it against the CA in certs, and then names kUid in CONNECT
    // to be paired with this gateway.
    ASSERT_EQ(far.connect_relay(relay.server->port(), certs.file(kRelayCaFile), kUid), "");
    // Both meet the gateway's own key under its UID, the key the registry lists.
    for (TlsTestApp *app : {&lan, &far}) {
        EXPECT_EQ(app->peer_key, device_public_key());
        EXPECT_EQ(app->peer_cn, kUid);
    }
    const int lan_sid = lan.hello();
    const int far_sid = far.hello();
    ASSERT_GE(lan_sid, 0);
    ASSERT_GE(far_sid, 0);

    const std::string secret = "open the door 4711";
    // Each path carries one message from the app to the gateway on channel 3 and one answer back,
    // which exercises both directions inside the end-to-end TLS.
    for (auto [app, sid] : {std::pair{&lan, lan_sid}, std::pair{&far, far_sid}}) {
        ASSERT_EQ(gw->svc.channel_on(sid, 3), kOk);
        ASSERT_TRUE(app->send(FrameType::Reliable, 3, secret));
        EXPECT_EQ(gw->read_text(sid, 3), secret);
        ASSERT_EQ(gw->svc.write(sid, "door open", 9, 3, true), kOk);
        Frame f;
        ASSERT_EQ(app->read(f), ReadStatus::Ok);
        EXPECT_EQ(f.header.type, FrameType::Reliable);
        EXPECT_EQ(f.payload, "door open");
    }
    // The relay forwarded the whole relay session, yet saw none of it.
    const std::string seen = relay.seen();
    // More than 1000 bytes shows that the relay did forward the sessions, hand-shakes included, so
    // a miss on each plaintext below does not come from an empty capture.
    EXPECT_GT(seen.size(), 1000u);
    for (const std::string &plain : {std::string(kTunnelPassword), std::string(kTunnelUser), secret,
                                     std::string("door open")}) {
        EXPECT_EQ(seen.find(plain), std::string::npos) << plain;
    }
}

TEST_F(P2pTlsSessionConcurrency, RefusalReachesTheRelayedAppBeforeTheClose)
{
    // Two SIDs: the third app is refused, and the refusal must leave through
    // both TLS layers before the gateway lets the connection go.
    TlsTestApp a;
    TlsTestApp b;
    TlsTestApp c;
    for (TlsTestApp *app : {&a, &b}) {
        ASSERT_EQ(app->connect_relay(relay.server->port(), certs.file(kRelayCaFile), kUid), "");
        ASSERT_GE(app->hello(), 0);
    }
    ASSERT_EQ(c.connect_relay(relay.server->port(), certs.file(kRelayCaFile), kUid), "");
    EXPECT_EQ(c.hello(), kTooManySessions);
    Frame f;
    // Closed after REFUSED shows the frame was delivered before the connection ended.
    EXPECT_EQ(c.read(f), ReadStatus::Closed);
}

TEST_F(P2pTlsSessionConcurrency, WritersOnManyThreadsAndTheAppKeepEachChannelInOrder)
{
    TlsTestApp far;
    ASSERT_EQ(far.connect_relay(relay.server->port(), certs.file(kRelayCaFile), kUid), "");
    const int sid = far.hello();
    ASSERT_GE(sid, 0);
    // Each payload is the index in decimal followed by 1000 filler bytes, at most 1003 bytes in
    // all, within the reliable limit of 1384 from the wire tests.
    constexpr int kThreads = 4;
    constexpr int kPackets = 1000;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(gw->svc.channel_on(sid, t), kOk);
        writers.emplace_back([&, t] {
            for (int i = 0; i < kPackets; ++i) {
                const std::string p = std::to_string(i) + std::string(1000, 'x');
                // kQueueFull means wait, not fail: the writer yields and retries the same packet,
                // so no index is skipped and each channel keeps its order.
                while (gw->svc.write(sid, p.data(), static_cast<int>(p.size()), t, true) == kQueueFull) {
                    std::this_thread::yield();
                }
            }
        });
    }
    // Meanwhile the app talks too: the gateway's event thread decrypts while
    // the writers encrypt on the same end-to-end connection.
    ASSERT_EQ(gw->svc.channel_on(sid, 9), kOk);
    // The gateway side of channel 9 is read on its own thread while the main thread sends on that
    // channel and reads the writers' packets; every message must arrive in order within 10 s.
    std::thread listener([&] {
        for (int i = 0; i < kPackets; ++i) {
            ASSERT_EQ(gw->read_text(sid, 9, 10000), std::to_string(i) + std::string(1000, 'a'));
        }
    });
    for (int i = 0; i < kPackets; ++i) {
        ASSERT_TRUE(far.send(FrameType::Reliable, 9, std::to_string(i) + std::string(1000, 'a')));
    }
    std::array<int, kThreads> next{};
    int got = 0;
    Frame f;
    while (got < kThreads * kPackets && far.read(f, 10000) == ReadStatus::Ok) {
        ASSERT_EQ(f.header.type, FrameType::Reliable);
        // std::stoi reads the leading digits and stops at the first x, so "17xxx…" gives 17, which
        // must equal the number of packets already counted on that channel.
        ASSERT_EQ(std::stoi(f.payload), next[f.header.channel]) << "channel " << int(f.header.channel);
        ++next[f.header.channel];
        ++got;
    }
    // The writers are joined only after the reads, so a writer still retrying on kQueueFull can
    // finish while the app drains the connection.
    for (auto &w : writers) {
        w.join();
    }
    listener.join();
    EXPECT_EQ(got, kThreads * kPackets);
}

TEST(P2pTlsLogin, GatewayRefusesARelayItCannotVerify)
{
    CertDir good;
    CertDir other;                     // another deployment's CA
    CertDir misnamed({"10.9.9.9"});    // right CA, certificate for another address
    struct Case {
        const char *what;
        const CertDir *served; // the relay's certificate
        const CertDir *ca;     // the CA the gateway trusts
        std::string ca_file;
        int start;
        const char *line; // on the gateway's standard error
    };
    const Case cases[] = {
        {"trusted", &good, &good, good.file(kRelayCaFile), kOk, ""},
        {"another CA", &good, &other, other.file(kRelayCaFile), kNoInternet,
         "p2psvc: relay certificate refused: unable to get local issuer certificate"},
        {"another name", &misnamed, &misnamed, misnamed.file(kRelayCaFile), kNoInternet,
         "p2psvc: relay certificate refused: IP address mismatch"},
        {"no CA file", &good, &good, good.file("missing.pem"), kNoInternet, "p2psvc: no relay CA: cannot read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TlsRelayHost relay(*c.served);
        ASSERT_TRUE(relay.listening);
        TestGateway gw(relay.server->port());
        gw.settings.plain = false;
        gw.settings.relay_ca = c.ca_file;
        ASSERT_EQ(gw.init(), kOk);
        // The verdict appears only on standard error, so stderr is captured around start alone.
        testing::internal::CaptureStderr();
        const int rc = gw.svc.start(kUid);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.start);
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        // A refused relay must not count the gateway as logged in; only the trusted case adds one.
        EXPECT_EQ(relay.stats().gateways, c.start == kOk ? 1u : 0u);
    }
}

TEST(P2pTlsLogin, PlainAndTlsEndsDoNotMix)
{
    CertDir certs;
    TlsRelayHost tls_relay(certs);
    ASSERT_TRUE(tls_relay.listening);
    TestGateway plain_gw(tls_relay.server->port()); // the fixture's gateways run plain
    ASSERT_EQ(plain_gw.init(), kOk);
    // A plain gateway cannot start against the TLS relay; the exact code it returns is not checked
    // here.
    EXPECT_NE(plain_gw.svc.start(kUid), kOk);

    RelayHost plain_relay;
    TestGateway tls_gw(plain_relay.port());
    tls_gw.settings.plain = false;
    tls_gw.settings.relay_ca = certs.file(kRelayCaFile);
    ASSERT_EQ(tls_gw.init(), kOk);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tls_gw.svc.start(kUid), kNoInternet);
    // The reverse also fails with kNoInternet, and the log line places the failure in the TLS with
    // the relay.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("p2psvc: TLS with the relay failed: "), std::string::npos);

    // A relay needs its certificate unless told to run plain.
    EventLoop loop;
    RelayServer::Options o = test_relay_options();
    o.plain = false;
    RelayServer bare(loop.base(), o);
    EXPECT_FALSE(bare.listen());
    EXPECT_EQ(bare.error(), "no certificate and key given");
}
