// Small pieces the P2P service's key and certificate code shares: owners for
// OpenSSL objects, PEM texts, a certificate's common fields, and files that
// are created once and never overwritten.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <sys/types.h>

#include <memory>
#include <string>

namespace p2psvc::ossl {

template <auto Free> struct Deleter {
    template <typename T> void operator()(T *p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;

/// PEM text of a private key (PKCS#8) or of a certificate; empty on failure.
std::string pem_of_key(EVP_PKEY *key);
std::string pem_of_cert(X509 *cert);

/// A version-3 certificate of key with subject CN cn and the given serial,
/// valid from 2020 to the end of time (a board's clock may be anywhere); not
/// yet signed, without issuer or extensions. Empty on failure.
X509Ptr new_certificate(EVP_PKEY *key, const std::string &cn, ASN1_INTEGER *serial);

/// Creates path (never replacing a file) with mode whatever the umask, writes
/// data and flushes it to disk; on failure the file is removed and why says it.
bool write_new_file(const std::string &path, const std::string &data, mode_t mode, std::string &why);

} // namespace p2psvc::ossl
