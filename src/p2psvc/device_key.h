// The gateway's device key: an Ed25519 key pair made once when the gateway is
// provisioned. The private half stays in a file beside the service settings
// (owner-only), the public half goes into the relay's device registry. A relay
// login proves possession of the key by signing the relay's challenge.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace p2psvc {

inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kChallengeSize = 32;

class DeviceKey {
public:
    /// A new random key pair; none when the crypto library fails.
    static std::optional<DeviceKey> generate();
    /// Reads a PEM private key; error tells why when there is none.
    static std::optional<DeviceKey> load(const std::string &path, std::string &error);

    /// Writes the private key to a new file readable by its owner only; an
    /// existing file is never overwritten.
    bool save(const std::string &path, std::string &error) const;
    /// The 64-byte signature of msg; empty on failure.
    std::string sign(std::string_view msg) const;
    /// The 32 raw bytes of the public key.
    std::string public_key() const;
    /// The key for the TLS library (the gateway's end-to-end certificate);
    /// owned by this object.
    EVP_PKEY *pkey() const { return key_.get(); }

private:
    struct Free {
        void operator()(EVP_PKEY *k) const;
    };
    explicit DeviceKey(EVP_PKEY *k) : key_(k) {}
    std::unique_ptr<EVP_PKEY, Free> key_;
};

/// True when sig is a valid signature of msg by the raw 32-byte public key.
bool verify_signature(std::string_view public_key, std::string_view msg, std::string_view sig);

/// What a gateway signs to log in: a fixed context text, its UID and the
/// relay's challenge. The context keeps a login signature from being usable
/// for anything else.
std::string login_proof_message(std::string_view uid, std::string_view challenge);

std::string base64_encode(std::string_view bytes);
/// Strict: only whole groups of the standard alphabet with '=' padding.
std::optional<std::string> base64_decode(std::string_view text);

} // namespace p2psvc
