// Ed25519 through OpenSSL's one-shot EVP_DigestSign/EVP_DigestVerify (the
// scheme hashes internally, so no digest is named).
#include "p2psvc/device_key.h"

#include "p2psvc/openssl_util.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace p2psvc {

namespace {

// Deleter so that an EVP_MD_CTX is freed on every return path of sign and verify_signature, the
// early failures included.
struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Signed ahead of every login proof, so the signer and the verifier must build the message from
// this exact text.
constexpr std::string_view kLoginContext = "HUB-P2P login v1";

} // namespace

void DeviceKey::Free::operator()(EVP_PKEY *k) const
{
    EVP_PKEY_free(k);
}

// The new key's ownership passes to the DeviceKey. A failed keygen gives no object, so a DeviceKey
// always holds a key.
std::optional<DeviceKey> DeviceKey::generate()
{
    EVP_PKEY *k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (k == nullptr) {
        return std::nullopt;
    }
    return DeviceKey(k);
}

std::optional<DeviceKey> DeviceKey::load(const std::string &path, std::string &error)
{
    ossl::BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) {
        // errno is read right after the failed open, before any other call can change it.
        error = std::string("cannot read ") + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    EVP_PKEY *k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (k == nullptr) {
        error = path + " holds no private key";
        return std::nullopt;
    }
    // A key of another algorithm is freed here, because no DeviceKey owns it yet.
    if (EVP_PKEY_get_id(k) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(k);
        error = path + " holds a key that is not Ed25519";
        return std::nullopt;
    }
    return DeviceKey(k);
}

bool DeviceKey::save(const std::string &path, std::string &error) const
{
    // An empty PEM string is how a failed encoding shows up here. Mode 0600 keeps the private key
    // readable by its owner only.
    const std::string pem = ossl::pem_of_key(key_.get());
    if (pem.empty()) {
        error = "cannot encode the key";
        return false;
    }
    return ossl::write_new_file(path, pem, 0600, error);
}

std::string DeviceKey::sign(std::string_view msg) const
{
    MdCtx ctx(EVP_MD_CTX_new());
    // The buffer is sized for the 64-byte signature. len goes in as the capacity and comes back as
    // the bytes written, so any length other than 64 counts as failure and gives the empty string.
    std::string sig(kSignatureSize, '\0');
    std::size_t len = sig.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(sig.data()), &len,
                       reinterpret_cast<const unsigned char *>(msg.data()), msg.size()) != 1 ||
        len != kSignatureSize) {
        return {};
    }
    return sig;
}

std::string DeviceKey::public_key() const
{
    std::string pub(kPublicKeySize, '\0');
    std::size_t len = pub.size();
    // The same capacity-in, length-out pattern as sign, here with the 32-byte raw public key.
    if (EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char *>(pub.data()), &len) != 1 ||
        len != kPublicKeySize) {
        return {};
    }
    return pub;
}

bool verify_signature(std::string_view public_key, std::string_view msg, std::string_view sig)
{
    // Wrong lengths are rejected before OpenSSL is called, so they give false and never an OpenSSL
    // error.
    if (public_key.size() != kPublicKeySize || sig.size() != kSignatureSize) {
        return false;
    }
    EVP_PKEY *raw = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char *>(public_key.data()),
                                                public_key.size());
    if (raw == nullptr) {
        return false;
    }
    // Owns the parsed key so it is freed on both the false and the true return.
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> key(raw, &EVP_PKEY_free);
    MdCtx ctx(EVP_MD_CTX_new());
    // Only a return of exactly 1 counts. A bad signature gives 0 and other errors give negative
    // values, and both yield false.
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char *>(msg.data()), msg.size()) == 1;
}

std::string login_proof_message(std::string_view uid, std::string_view challenge)
{
    // The NUL ends the context unambiguously. For example, uid "ABC" yields "HUB-P2P login v1", a
    // NUL, "ABC", then the challenge bytes, with no separator before the challenge.
    std::string m(kLoginContext);
    m += '\0';
    m += uid;
    m += challenge;
    return m;
}

std::string base64_encode(std::string_view bytes)
{
    // Every 3 input bytes become 4 characters, rounded up, plus one for the NUL that
    // EVP_EncodeBlock writes. For example, 32 bytes give 44 characters plus 1. The resize to n
    // drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> base64_decode(std::string_view text)
{
    if (text.empty() || text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t pad = 0;
    // Once an '=' has been seen, any later non-'=' fails, and an '=' may only sit in the last two
    // places. So "QQ==" passes with pad 2, while "Q=Q=" fails at its first '='.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        const bool alpha = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                           ch == '+' || ch == '/';
        if (ch == '=') {
            if (i + 2 < text.size()) {
                return std::nullopt; // padding only in the last two places
            }
            ++pad;
        } else if (!alpha || pad != 0) {
            return std::nullopt;
        }
    }
    // EVP_DecodeBlock counts 3 bytes for every group, zero bytes from '=' included, so pad is
    // subtracted afterwards. For example, 44 characters ending in one '=' decode to 33 bytes,
    // which are trimmed to 32.
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (n < 0 || static_cast<std::size_t>(n) < pad) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

} // namespace p2psvc
