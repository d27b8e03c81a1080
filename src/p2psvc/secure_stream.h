// The app client's protection of one connection: up to two TLS client layers
// over a blocking socket, driven through memory buffers so that the client's
// own threads decide when the socket is read and written. In relay mode the
// outer layer is the TLS to the relay and the inner one the end-to-end TLS
// to the gateway; in LAN mode there is only the end-to-end layer.
//
// OpenSSL objects take one caller at a time: every call here holds the
// stream's lock for the en- or decryption only, never across a blocking
// send or receive. Writers keep ciphertext in order by holding their own
// send lock around seal() and the send (lock order: send lock, then this).
#pragma once

#include "p2psvc/tls_context.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

typedef struct bio_st BIO;

namespace p2psvc {

class SecureStream {
public:
    SecureStream() = default;
    SecureStream(const SecureStream &) = delete;
    SecureStream &operator=(const SecureStream &) = delete;

    bool active() const { return !layers_.empty(); }
    /// Drops the layers of an earlier connection (before a new one is made).
    void reset() { layers_.clear(); }

    /// Runs the hand-shake of ssl as client over fd through the layers in
    /// place and keeps it as the new innermost layer. early: bytes of the new
    /// layer that came with the last plaintext of the layers below. False
    /// with why (the check's verdict when the peer's certificate was refused,
    /// cert_refused set) on failure or time-out. Call before other threads
    /// use the stream.
    bool add_layer(tls::SslPtr ssl, int fd, int timeout_ms, std::string_view early, std::string &why,
                   bool &cert_refused);

    /// The innermost layer's SSL (for the peer's certificate).
    SSL *inner() const { return layers_.empty() ? nullptr : layers_.back().ssl.get(); }

    /// Encrypts plain through every layer and appends the ciphertext to out,
    /// after anything the layers made on their own while reading (alerts,
    /// key updates): the reader never writes, the next writer sends it.
    bool seal(std::string_view plain, std::string &out);

    enum class Read { Data, More, Closed, Failed };
    /// Feeds ciphertext from the socket (may be empty) and takes up to cap
    /// bytes of plaintext into dst (got). More: nothing to take yet.
    /// Plaintext beyond cap stays for the next call.
    Read open(const char *cipher, std::size_t n, char *dst, std::size_t cap, std::size_t &got);

private:
    struct Layer {
        tls::SslPtr ssl;
        BIO *in = nullptr;  // owned by ssl
        BIO *out = nullptr; // owned by ssl
    };

    // Under mutex_: plaintext of layer upto (the layers below it encrypt it)
    // down to ciphertext for the socket.
    bool down(std::string_view plain, std::size_t upto, std::string &out);
    // Under mutex_: ciphertext up through layers [0, upto); the plaintext of
    // the last of them into into (appended). False when a layer failed or
    // was closed (closed set).
    bool up(const char *cipher, std::size_t n, std::size_t upto, std::string &into, bool &closed);

    std::mutex mutex_;
    std::vector<Layer> layers_;
};

} // namespace p2psvc
