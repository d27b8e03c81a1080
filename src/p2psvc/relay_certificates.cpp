// Makes the relay's CA and certificate (see relay_certificates.h). Used by
// the provisioning tool and by tests that need a relay of their own.
#include "p2psvc/relay_certificates.h"

#include "core/unique_fd.h"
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

struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;
struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};

bool is_ip(const std::string &name)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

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

bool add_ext(X509 *cert, X509 *issuer, int nid, const std::string &value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) {
        return false;
    }
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// The validity runs from 2020 to the end of time: a gateway checks the relay
// before its clock may have been set, and a deployment replaces its relay
// certificate by provisioning a new one, not by letting it lapse.
Cert new_cert(EVP_PKEY *key, const std::string &cn)
{
    Cert cert(X509_new());
    unsigned char serial[16];
    if (!cert || RAND_bytes(serial, sizeof serial) != 1) {
        return {};
    }
    serial[0] &= 0x7f; // positive
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    const bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr &&
                    X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
                    ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "20200101000000Z") == 1 &&
                    ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "99991231235959Z") == 1 &&
                    X509_NAME_add_entry_by_NID(X509_get_subject_name(cert.get()), NID_commonName, MBSTRING_ASC,
                                               reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0) == 1 &&
                    X509_set_pubkey(cert.get(), key) == 1;
    BN_free(bn);
    return ok ? std::move(cert) : Cert();
}

std::string pem_of_cert(X509 *cert)
{
    std::unique_ptr<BIO, BioFree> mem(BIO_new(BIO_s_mem()));
    if (!mem || PEM_write_bio_X509(mem.get(), cert) != 1) {
        return {};
    }
    char *data = nullptr;
    const long len = BIO_get_mem_data(mem.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

std::string pem_of_key(EVP_PKEY *key)
{
    std::unique_ptr<BIO, BioFree> mem(BIO_new(BIO_s_mem()));
    if (!mem || PEM_write_bio_PrivateKey(mem.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return {};
    }
    char *data = nullptr;
    const long len = BIO_get_mem_data(mem.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

bool write_new_file(const std::string &path, const std::string &data, mode_t mode, std::string &why)
{
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.valid()) {
        why = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    fchmod(fd.get(), mode); // whatever the umask
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            why = "cannot write " + path + ": " + std::strerror(errno);
            ::unlink(path.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) {
        why = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

} // namespace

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
    const std::string base = dir.empty() ? std::string(".") : dir;
    const std::string files[] = {base + "/" + kRelayCaFile, base + "/" + kRelayCaKeyFile, base + "/" + kRelayCertFile,
                                 base + "/" + kRelayKeyFile};
    for (const std::string &f : files) {
        struct stat st{};
        if (::lstat(f.c_str(), &st) == 0) {
            why = f + " exists already";
            return false;
        }
    }

    Pkey ca_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    Pkey relay_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!ca_key || !relay_key) {
        why = "cannot make a key: " + tls::last_error();
        return false;
    }
    Cert ca = new_cert(ca_key.get(), "HUB P2P relay CA");
    bool ok = ca && X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) == 1 &&
              add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") &&
              add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
              add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash") &&
              X509_sign(ca.get(), ca_key.get(), nullptr) > 0;
    Cert leaf = ok ? new_cert(relay_key.get(), names.front()) : Cert();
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
    const std::string texts[] = {pem_of_cert(ca.get()), pem_of_key(ca_key.get()), pem_of_cert(leaf.get()),
                                 pem_of_key(relay_key.get())};
    const mode_t modes[] = {0644, 0600, 0644, 0600};
    for (std::size_t i = 0; i < 4; ++i) {
        if (texts[i].empty() || !write_new_file(files[i], texts[i], modes[i], why)) {
            if (texts[i].empty()) {
                why = "cannot encode " + files[i];
            }
            for (std::size_t j = 0; j < i; ++j) {
                ::unlink(files[j].c_str());
            }
            return false;
        }
    }
    return true;
}

} // namespace p2psvc
