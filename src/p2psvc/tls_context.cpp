// TLS contexts of the platform (see tls_context.h). Contexts are made once at
// start-up and then only read, which OpenSSL allows from any thread; SSL
// objects belong to one connection and are used by one thread at a time.
#include "p2psvc/tls_context.h"

#include "p2psvc/openssl_util.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

namespace p2psvc::tls {

namespace {

// What every context of ours shares: TLS 1.3 and nothing older, no session
// tickets (a resumed session would skip the certificate the apps pin), no
// renegotiation. The default TLS 1.3 cipher suites stay.
CtxPtr new_ctx(const SSL_METHOD *method, std::string &why)
{
    CtxPtr ctx(SSL_CTX_new(method));
    if (!ctx) {
        why = "cannot make a TLS context: " + last_error();
        return {};
    }
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
        why = "TLS 1.3 not available: " + last_error();
        return {};
    }
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_num_tickets(ctx.get(), 0);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    // A write that could not finish is retried from wherever the caller's
    // buffer has moved to (libevent's buffers move). No partial writes:
    // libevent's TLS bufferevents count a short SSL_write as the whole
    // chunk and would send the rest of their buffer out of order.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

bool is_ip_address(const std::string &host)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Self-signed certificate of the device key; Ed25519 signs without a
// separate digest, so none is named.
ossl::X509Ptr device_certificate(EVP_PKEY *key, const std::string &uid, std::string &why)
{
    ASN1_INTEGER *one = ASN1_INTEGER_new();
    ossl::X509Ptr cert = one != nullptr && ASN1_INTEGER_set(one, 1) == 1
                             ? ossl::new_certificate(key, uid, one)
                             : ossl::X509Ptr();
    ASN1_INTEGER_free(one);
    const bool ok = cert && X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) == 1 &&
                    X509_sign(cert.get(), key, nullptr) > 0;
    if (!ok) {
        why = "cannot make the device certificate: " + last_error();
        return {};
    }
    return cert;
}

} // namespace

void SslCtxFree::operator()(SSL_CTX *ctx) const
{
    SSL_CTX_free(ctx);
}

void SslFree::operator()(SSL *ssl) const
{
    SSL_free(ssl);
}

CtxPtr client_ctx_with_ca(const std::string &ca_file, std::string &why)
{
    CtxPtr ctx = new_ctx(TLS_client_method(), why);
    if (!ctx) {
        return {};
    }
    if (SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr) != 1) {
        why = "cannot read CA certificates from " + ca_file + ": " + last_error();
        return {};
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    return ctx;
}

CtxPtr client_ctx_for_pinning(std::string &why)
{
    CtxPtr ctx = new_ctx(TLS_client_method(), why);
    if (ctx) {
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    }
    return ctx;
}

CtxPtr server_ctx_from_files(const std::string &chain_file, const std::string &key_file, std::string &why)
{
    CtxPtr ctx = new_ctx(TLS_server_method(), why);
    if (!ctx) {
        return {};
    }
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), chain_file.c_str()) != 1) {
        why = "cannot read the certificate chain " + chain_file + ": " + last_error();
        return {};
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        why = "cannot read the private key " + key_file + ": " + last_error();
        return {};
    }
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
        why = key_file + " is not the key of " + chain_file + ": " + last_error();
        return {};
    }
    return ctx;
}

CtxPtr server_ctx_for_device(EVP_PKEY *device_key, const std::string &uid, std::string &why)
{
    if (device_key == nullptr || EVP_PKEY_get_id(device_key) != EVP_PKEY_ED25519) {
        why = "the device key is not Ed25519";
        return {};
    }
    CtxPtr ctx = new_ctx(TLS_server_method(), why);
    if (!ctx) {
        return {};
    }
    ossl::X509Ptr cert = device_certificate(device_key, uid, why);
    if (!cert) {
        return {};
    }
    if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), device_key) != 1) {
        why = "cannot use the device certificate: " + last_error();
        return {};
    }
    return ctx;
}

SslPtr client_ssl_for_host(SSL_CTX *ctx, const std::string &host, std::string &why)
{
    SslPtr ssl(SSL_new(ctx));
    if (!ssl) {
        why = "cannot make a TLS connection: " + last_error();
        return {};
    }
    bool ok = true;
    if (is_ip_address(host)) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) == 1;
    } else {
        ok = SSL_set1_host(ssl.get(), host.c_str()) == 1 &&
             SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1;
    }
    if (!ok) {
        why = "cannot check the certificate for " + host + ": " + last_error();
        return {};
    }
    return ssl;
}

bool peer_device_key(SSL *ssl, std::string &raw_key, std::string &cn)
{
    X509 *cert = SSL_get0_peer_certificate(ssl);
    if (cert == nullptr) {
        return false;
    }
    EVP_PKEY *key = X509_get0_pubkey(cert);
    if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        return false;
    }
    std::string raw(32, '\0');
    std::size_t len = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char *>(raw.data()), &len) != 1 ||
        len != raw.size()) {
        return false;
    }
    raw_key = std::move(raw);
    cn.clear();
    const X509_NAME *subject = X509_get_subject_name(cert);
    const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at >= 0) {
        const ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
        cn.assign(reinterpret_cast<const char *>(ASN1_STRING_get0_data(data)),
                  static_cast<std::size_t>(ASN1_STRING_length(data)));
    }
    return true;
}

std::string last_error()
{
    std::string text;
    char buf[256];
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) {
            text += "; ";
        }
        text += buf;
    }
    return text.empty() ? std::string("no further detail") : text;
}

std::string handshake_failure(SSL *ssl)
{
    const long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK) {
        ERR_clear_error();
        return X509_verify_cert_error_string(verdict);
    }
    return last_error();
}

} // namespace p2psvc::tls
