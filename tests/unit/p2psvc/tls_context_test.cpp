// TLS contexts of the platform: a relay certificate is accepted only when it
// chains to the configured CA and names the host dialled; the gateway's
// device certificate carries its device key and UID for the app's pin check;
// nothing older than TLS 1.3 and no resumable sessions.
#include "p2psvc/device_key.h"
#include "p2psvc/relay_certificates.h"
#include "p2psvc/tls_context.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

using namespace p2psvc;

namespace {

// Runs the hand-shake of two SSLs joined by a BIO pair; true when both ends
// finished it.
bool handshake(SSL *client, SSL *server)
{
    BIO *cb = nullptr;
    BIO *sb = nullptr;
    BIO_new_bio_pair(&cb, 0, &sb, 0);
    SSL_set_bio(client, cb, cb);
    SSL_set_bio(server, sb, sb);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    bool client_done = false;
    bool server_done = false;
    for (int round = 0; round < 50 && !(client_done && server_done); ++round) {
        if (!client_done) {
            const int r = SSL_do_handshake(client);
            client_done = r == 1;
            if (r <= 0 && SSL_get_error(client, r) != SSL_ERROR_WANT_READ) {
                return false;
            }
        }
        if (!server_done) {
            const int r = SSL_do_handshake(server);
            server_done = r == 1;
            if (r <= 0 && SSL_get_error(server, r) != SSL_ERROR_WANT_READ) {
                return false;
            }
        }
    }
    return client_done && server_done;
}

// Sends one message each way so that anything the server would send after
// the hand-shake (session tickets) has been read by the client.
bool exchange(SSL *client, SSL *server)
{
    char buf[16];
    return SSL_write(client, "ping", 4) == 4 && SSL_read(server, buf, sizeof buf) == 4 &&
           SSL_write(server, "pong", 4) == 4 && SSL_read(client, buf, sizeof buf) == 4;
}

struct RelayCerts {
    TempDir dir;
    RelayCerts()
    {
        std::string why;
        EXPECT_TRUE(make_relay_certificates(dir.path, {"127.0.0.1", "relay.test"}, why)) << why;
    }
};

} // namespace

TEST(P2pTls, RelayCertificateMustChainToTheCaAndNameTheHost)
{
    RelayCerts relay;
    RelayCerts other; // a second deployment: its CA must not vouch for our relay
    std::string why;
    tls::CtxPtr server = tls::server_ctx_from_files(relay.dir / kRelayCertFile, relay.dir / kRelayKeyFile, why);
    ASSERT_TRUE(server) << why;

    struct Case {
        const char *what;
        const RelayCerts *ca;
        const char *host;
        bool accepted;
        const char *failure; // part of the verdict text when refused
    };
    const Case cases[] = {
        {"IP address it names", &relay, "127.0.0.1", true, ""},
        {"DNS name it names", &relay, "relay.test", true, ""},
        {"another address", &relay, "10.1.2.3", false, "mismatch"},
        {"another name", &relay, "relay2.test", false, "mismatch"},
        {"a name that ends like it", &relay, "evil-relay.test", false, "mismatch"},
        {"a CA of another deployment", &other, "127.0.0.1", false, "issuer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tls::CtxPtr client = tls::client_ctx_with_ca(c.ca->dir / kRelayCaFile, why);
        ASSERT_TRUE(client) << why;
        tls::SslPtr cs = tls::client_ssl_for_host(client.get(), c.host, why);
        ASSERT_TRUE(cs) << why;
        tls::SslPtr ss(SSL_new(server.get()));
        const bool ok = handshake(cs.get(), ss.get());
        EXPECT_EQ(ok, c.accepted);
        if (ok) {
            EXPECT_EQ(SSL_version(cs.get()), TLS1_3_VERSION);
        } else {
            EXPECT_NE(tls::handshake_failure(cs.get()).find(c.failure), std::string::npos)
                << tls::handshake_failure(cs.get());
        }
    }
}

TEST(P2pTls, DeviceCertificateCarriesTheDeviceKeyAndUid)
{
    auto key = DeviceKey::generate();
    ASSERT_TRUE(key);
    std::string why;
    tls::CtxPtr server = tls::server_ctx_for_device(key->pkey(), "ABCDEFGHIJ0123456789", why);
    ASSERT_TRUE(server) << why;
    tls::CtxPtr client = tls::client_ctx_for_pinning(why);
    ASSERT_TRUE(client) << why;
    tls::SslPtr cs(SSL_new(client.get()));
    tls::SslPtr ss(SSL_new(server.get()));
    ASSERT_TRUE(handshake(cs.get(), ss.get())) << tls::last_error();
    ASSERT_TRUE(exchange(cs.get(), ss.get()));

    std::string raw;
    std::string cn;
    ASSERT_TRUE(tls::peer_device_key(cs.get(), raw, cn));
    EXPECT_EQ(raw, key->public_key());
    EXPECT_EQ(cn, "ABCDEFGHIJ0123456789");
    // A session that could be resumed would skip the certificate next time.
    EXPECT_FALSE(SSL_SESSION_is_resumable(SSL_get0_session(cs.get())));

    // The relay's certificate is not a device certificate.
    RelayCerts relay;
    tls::CtxPtr relay_server = tls::server_ctx_from_files(relay.dir / kRelayCertFile, relay.dir / kRelayKeyFile, why);
    ASSERT_TRUE(relay_server) << why;
    tls::SslPtr cs2(SSL_new(client.get()));
    tls::SslPtr ss2(SSL_new(relay_server.get()));
    ASSERT_TRUE(handshake(cs2.get(), ss2.get()));
    EXPECT_TRUE(tls::peer_device_key(cs2.get(), raw, cn)); // Ed25519 too, but another key and name
    EXPECT_NE(raw, key->public_key());
    EXPECT_EQ(cn, "127.0.0.1");
}

TEST(P2pTls, OlderProtocolVersionsAreRefused)
{
    auto key = DeviceKey::generate();
    ASSERT_TRUE(key);
    std::string why;
    tls::CtxPtr server = tls::server_ctx_for_device(key->pkey(), "ABCDEFGHIJ0123456789", why);
    ASSERT_TRUE(server) << why;
    tls::CtxPtr old(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_max_proto_version(old.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(old.get(), SSL_VERIFY_NONE, nullptr);
    tls::SslPtr cs(SSL_new(old.get()));
    tls::SslPtr ss(SSL_new(server.get()));
    EXPECT_FALSE(handshake(cs.get(), ss.get()));
    tls::last_error();
}

TEST(P2pTls, BadFilesAndKeysAreReportedNotUsed)
{
    RelayCerts relay;
    RelayCerts other;
    std::string why;
    EXPECT_FALSE(tls::client_ctx_with_ca(relay.dir / "missing.pem", why));
    EXPECT_NE(why.find("missing.pem"), std::string::npos) << why;
    EXPECT_FALSE(tls::client_ctx_with_ca(relay.dir / kRelayKeyFile, why)); // a key is no CA certificate
    EXPECT_FALSE(tls::server_ctx_from_files(relay.dir / kRelayCertFile, other.dir / kRelayKeyFile, why));
    EXPECT_NE(why.find(other.dir / kRelayKeyFile), std::string::npos) << why;
    EXPECT_FALSE(tls::server_ctx_from_files(relay.dir / "missing.pem", relay.dir / kRelayKeyFile, why));
    EXPECT_FALSE(tls::server_ctx_for_device(nullptr, "ABCDEFGHIJ0123456789", why));
}

TEST(P2pTls, RelayCertificatesAreMadeOnceWithPrivateKeys)
{
    RelayCerts relay;
    struct stat st{};
    ASSERT_EQ(stat((relay.dir / kRelayKeyFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((relay.dir / kRelayCaKeyFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::ifstream in(relay.dir / kRelayCertFile);
    const std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string why;
    EXPECT_FALSE(make_relay_certificates(relay.dir.path, {"127.0.0.1"}, why));
    EXPECT_NE(why.find("exists already"), std::string::npos) << why;
    std::ifstream again(relay.dir / kRelayCertFile);
    EXPECT_EQ(before, std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()));

    TempDir empty;
    for (const std::vector<std::string> &names :
         {std::vector<std::string>{}, {"relay.test,IP:10.0.0.1"}, {""}, {"relay test"}}) {
        EXPECT_FALSE(make_relay_certificates(empty.path, names, why));
    }
    EXPECT_TRUE(std::filesystem::is_empty(empty.path));
}
