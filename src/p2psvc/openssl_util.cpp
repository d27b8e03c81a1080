// See openssl_util.h.
#include "p2psvc/openssl_util.h"

#include "core/unique_fd.h"

#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace p2psvc::ossl {
namespace {

// Copies the memory BIO's bytes by pointer and length, because that data has no terminating zero.
std::string mem_text(BIO *mem)
{
    char *data = nullptr;
    const long len = BIO_get_mem_data(mem, &data);
    return std::string(data, static_cast<std::size_t>(len));
}

} // namespace

std::string pem_of_key(EVP_PKEY *key)
{
    BioPtr mem(BIO_new(BIO_s_mem()));
    // With no cipher the key is written unencrypted; an allocation or write failure yields an
    // empty string.
    if (!mem || PEM_write_bio_PrivateKey(mem.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return {};
    }
    return mem_text(mem.get());
}

std::string pem_of_cert(X509 *cert)
{
    BioPtr mem(BIO_new(BIO_s_mem()));
    if (!mem || PEM_write_bio_X509(mem.get(), cert) != 1) {
        return {};
    }
    return mem_text(mem.get());
}

// The steps are joined with &&, so the first one that fails skips the rest, and the partly built
// certificate is freed when its owner is dropped.
X509Ptr new_certificate(EVP_PKEY *key, const std::string &cn, ASN1_INTEGER *serial)
{
    X509Ptr cert(X509_new());
    const bool ok =
        cert && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
        X509_set_serialNumber(cert.get(), serial) == 1 &&
        ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "20200101000000Z") == 1 &&
        ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "99991231235959Z") == 1 &&
        X509_NAME_add_entry_by_NID(X509_get_subject_name(cert.get()), NID_commonName, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0) == 1 &&
        X509_set_pubkey(cert.get(), key) == 1;
    return ok ? std::move(cert) : X509Ptr();
}

bool write_new_file(const std::string &path, const std::string &data, mode_t mode, std::string &why)
{
    // O_EXCL makes the open fail when path already exists, so an existing file is never replaced
    // or removed here.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.valid()) {
        why = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    // The mode given to open is reduced by the umask; fchmod sets it exactly.
    fchmod(fd.get(), mode); // whatever the umask
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of 0 bytes counts as an error, so the loop cannot spin; the half-written file is
        // removed.
        if (n <= 0) {
            why = "cannot write " + path + ": " + std::strerror(errno);
            ::unlink(path.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // The data is flushed to disk before success is reported; a failed flush also removes the
    // file.
    if (::fsync(fd.get()) != 0) {
        why = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

} // namespace p2psvc::ossl
