// TLS set-up shared by the three ends of the platform: the relay (transport
// TLS server), the gateway (transport TLS client to the relay, end-to-end TLS
// server for apps) and the app client (both client roles). Every context is
// TLS 1.3 only, hands out no session tickets and never renegotiates; the
// callers drive the SSL objects themselves (libevent bufferevents on the
// gateway and relay, memory BIOs in the app client).
#pragma once

#include <memory>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct evp_pkey_st EVP_PKEY;

namespace p2psvc::tls {

struct SslCtxFree {
    void operator()(SSL_CTX *ctx) const;
};
using CtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
struct SslFree {
    void operator()(SSL *ssl) const;
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

/// TLS 1.3-only client context that verifies the peer's chain against the CA
/// certificate(s) in ca_file (PEM). Empty, with why filled, on failure.
CtxPtr client_ctx_with_ca(const std::string &ca_file, std::string &why);

/// TLS 1.3-only client context that checks no chain: the caller compares the
/// peer's key with its pin after the hand-shake. The hand-shake itself still
/// proves that the peer holds the private half of the key it offers.
CtxPtr client_ctx_for_pinning(std::string &why);

/// TLS 1.3-only server context with a certificate chain (leaf first) and its
/// private key from PEM files: the relay.
CtxPtr server_ctx_from_files(const std::string &chain_file, const std::string &key_file, std::string &why);

/// TLS 1.3-only server context with a self-signed certificate for uid made
/// in memory from the gateway's device key (Ed25519): subject CN = uid,
/// serial 1, valid from 2020-01-01 to 9999-12-31 because the board's clock
/// may be anywhere.
CtxPtr server_ctx_for_device(EVP_PKEY *device_key, const std::string &uid, std::string &why);

/// A client SSL of ctx that accepts only a certificate naming host: an IPv4
/// address text is matched against the IP address entries, anything else
/// against the DNS names (and sent as the server name).
SslPtr client_ssl_for_host(SSL_CTX *ctx, const std::string &host, std::string &why);

/// After the hand-shake: the raw 32-byte Ed25519 public key of the peer's
/// certificate and the certificate's subject CN (empty when it has none).
/// False when there is no peer certificate or its key is not Ed25519.
bool peer_device_key(SSL *ssl, std::string &raw_key, std::string &cn);

/// OpenSSL's error queue (of this thread) as one line; the queue is cleared.
std::string last_error();

/// The certificate check's verdict in words after a failed hand-shake of a
/// client SSL ("certificate has expired", "hostname mismatch", ...); the
/// error queue's text when the check itself passed.
std::string handshake_failure(SSL *ssl);

} // namespace p2psvc::tls
