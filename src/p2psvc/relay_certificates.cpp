// Makes the relay's CA and certificate (see relay_certificates.h). Used by
// the provisioning tool and by tests that need a relay of their own.
#include "p2psvc/relay_certificates.h"

#include "p2psvc/openssl_util.h"
#include "p2psvc/tls_context.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace p2psvc {

namespace {

using Pkey = ossl::PkeyPtr;
using Cert = ossl::X509Ptr;

// Accepts a name only when it parses as a dotted IPv4 address or a textual IPv6 address. The
// parsed bytes are thrown away; the 16-byte buffer just has room for either family.
bool is_ip(const std::string &name)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// Only the length, the first character and the character set are checked. For example "relay.lan"
// passes, while "-relay" and "relay_1" fail.
bool is_dns_name(const std::string &name)
{
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.front() == '-') {
        return false;
    }
    for (const char ch : name) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                        ch == '-' || ch == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Builds one X509v3 extension from OpenSSL config-style text, such as "critical,CA:TRUE", and
// appends it to cert. The issuer is set in the context so that "keyid" for the authority key
// identifier can use the issuer's subject key identifier. For that reason the CA must have its
// extensions before the leaf gets its own.
bool add_ext(X509 *cert, X509 *issuer, int nid, const std::string &value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) {
        return false;
    }
    // Passing -1 appends the extension last. The local extension is freed whether or not adding it
    // succeeded.
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// The validity runs from 2020 to the end of time: a gateway checks the relay
// before its clock may have been set, and a deployment replaces its relay
// certificate by provisioning a new one, not by letting it lapse.
Cert new_cert(EVP_PKEY *key, const std::string &cn)
{
    // Uses 128 random bits for the serial, so certificates made by separate runs are very unlikely
    // to share one.
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) {
        return {};
    }
    serial[0] &= 0x7f; // positive
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    // Each step runs only if the one before it succeeded, so any failure yields an empty Cert. The
    // BIGNUM and the ASN1_INTEGER are freed on every path.
    ASN1_INTEGER *number = bn != nullptr ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
    Cert cert = number != nullptr ? ossl::new_certificate(key, cn, number) : Cert();
    ASN1_INTEGER_free(number);
    BN_free(bn);
    return cert;
}

} // namespace

// Validates every name, then refuses if any of the four files is present. It then generates two
// Ed25519 keys, builds a self-signed CA and a leaf signed by the CA key, and writes the four PEM
// files. Every failure returns false with why set.
bool make_relay_certificates(const std::string &dir, const std::vector<std::string> &names, std::string &why)
{
    if (names.empty()) {
        why = "the relay needs at least one name";
        return false;
    }
    std::string san;
    for (const std::string &n : names) {
        if (is_ip(n)) {
            san += (san.empty() ? "IP:" : ",IP:") + n;
        } else if (is_dns_name(n)) {
            san += (san.empty() ? "DNS:" : ",DNS:") + n;
        } else {
            why = "\"" + n + "\" is neither an IP address nor a DNS name";
            return false;
        }
    }
    // An empty dir means the current directory.
    const std::string base = dir.empty() ? std::string(".") : dir;
    const std::string files[] = {base + "/" + kRelayCaFile, base + "/" + kRelayCaKeyFile,
                                 base + "/" + kRelayCertFile, base + "/" + kRelayKeyFile};
    // Uses lstat, so a symlink in a file's place counts as existing even when it dangles. All four
    // paths are checked before anything is generated.
    for (const std::string &f : files) {
        struct stat st {};
        if (::lstat(f.c_str(), &st) == 0) {
            why = f + " exists already";
            return false;
        }
    }

    // Ed25519 signs without a separate digest, which is why both X509_sign calls pass a null
    // digest.
    Pkey ca_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    Pkey relay_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!ca_key || !relay_key) {
        why = "cannot make a key: " + tls::last_error();
        return false;
    }
    // The CA is self-signed: its issuer name is its own subject, and its own key signs it. Its
    // "hash" subject key identifier is what the leaf's "keyid" authority key identifier points at.
    Cert ca = new_cert(ca_key.get(), "HUB P2P relay CA");
    bool ok = ca && X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) == 1 &&
              add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") &&
              add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
              add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash") &&
              X509_sign(ca.get(), ca_key.get(), nullptr) > 0;
    // The leaf's common name is the first name. Every name, the first one included, also goes into
    // the SAN.
    Cert leaf = ok ? new_cert(relay_key.get(), names.front()) : Cert();
    // The leaf names the CA's subject as issuer. It is limited to digital signatures for TLS
    // server authentication and is signed with the CA key, not its own.
    ok = leaf && X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get())) == 1 &&
         add_ext(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") &&
         add_ext(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature") &&
         add_ext(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth") &&
         add_ext(leaf.get(), ca.get(), NID_subject_alt_name, san) &&
         add_ext(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid") &&
         X509_sign(leaf.get(), ca_key.get(), nullptr) > 0;
    if (!ok) {
        why = "cannot make the certificates: " + tls::last_error();
        return false;
    }
    // Encoded in the same order as files: CA certificate, CA key, leaf certificate, leaf key. An
    // empty text means encoding failed.
    const std::string texts[] = {ossl::pem_of_cert(ca.get()), ossl::pem_of_key(ca_key.get()),
                                 ossl::pem_of_cert(leaf.get()), ossl::pem_of_key(relay_key.get())};
    // Certificates are readable by everyone, private keys by their owner only.
    const mode_t modes[] = {0644, 0600, 0644, 0600};
    for (std::size_t i = 0; i < 4; ++i) {
        // When write_new_file fails it has already filled in why; only an encoding failure gets
        // its message here.
        if (texts[i].empty() || !ossl::write_new_file(files[i], texts[i], modes[i], why)) {
            if (texts[i].empty()) {
                why = "cannot encode " + files[i];
            }
            // Unlinks the files this call already wrote, so a failed run does not leave a partial
            // set that would block the next run's existence check.
            for (std::size_t j = 0; j < i; ++j) {
                ::unlink(files[j].c_str());
            }
            return false;
        }
    }
    return true;
}

} // namespace p2psvc
