// The app client's TLS layers over memory buffers; see secure_stream.h.
#include "p2psvc/secure_stream.h"

#include "p2psvc/net_util.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <sys/socket.h>

namespace p2psvc {
namespace {

// Appends everything the memory BIO holds to out; if BIO_read returns fewer bytes or an error, out
// is cut back to what was actually read, so no zero-filled tail is left behind.
void drain(BIO *bio, std::string &out)
{
    const std::size_t pending = BIO_ctrl_pending(bio);
    if (pending == 0) {
        return;
    }
    const std::size_t at = out.size();
    out.resize(at + pending);
    const int n = BIO_read(bio, out.data() + at, static_cast<int>(pending));
    out.resize(at + static_cast<std::size_t>(n > 0 ? n : 0));
}

} // namespace

// Goes outward from layer upto - 1 to layer 0, and each layer's ciphertext becomes the plaintext
// of the layer below it: with two layers, seal passes upto 2, the inner layer makes records and
// the outer layer wraps them. With upto 0, plain is appended unchanged. On failure out is left as
// it was.
bool SecureStream::down(std::string_view plain, std::size_t upto, std::string &out)
{
    std::string data(plain);
    std::string next;
    // Counts i from upto - 1 down to 0; when upto is 0 the test fails at once, with no
    // wrap-around.
    for (std::size_t i = upto; i-- > 0;) {
        Layer &l = layers_[i];
        // Write until all is in: with partial writes allowed a write stops
        // after one record's worth.
        for (std::size_t done = 0; done < data.size();) {
            std::size_t written = 0;
            if (SSL_write_ex(l.ssl.get(), data.data() + done, data.size() - done, &written) != 1) {
                ERR_clear_error();
                return false;
            }
            done += written;
        }
        // Everything the layer has made goes out, answers it made while
        // reading included, in the order it made them.
        next.clear();
        drain(l.out, next);
        data.swap(next);
    }
    out += data;
    return true;
}

// Goes inward from layer 0, and each layer's plaintext becomes the next layer's input. Each layer
// is read until WANT_READ, so every complete record is taken, and a partial record waits in that
// layer's input BIO for a later call. With n 0 it still yields plaintext the layers already hold.
// into changes only on success.
bool SecureStream::up(const char *cipher, std::size_t n, std::size_t upto, std::string &into, bool &closed)
{
    std::string data(cipher, n);
    std::array<char, 16384> buf;
    for (std::size_t i = 0; i < upto; ++i) {
        Layer &l = layers_[i];
        // Skips the write for empty input, so the nullptr, 0 call from add_layer never passes a
        // null pointer to BIO_write.
        if (!data.empty()) {
            BIO_write(l.in, data.data(), static_cast<int>(data.size()));
        }
        data.clear();
        for (;;) {
            std::size_t got = 0;
            if (SSL_read_ex(l.ssl.get(), buf.data(), buf.size(), &got) == 1) {
                data.append(buf.data(), got);
                continue;
            }
            const int err = SSL_get_error(l.ssl.get(), 0);
            ERR_clear_error();
            if (err == SSL_ERROR_WANT_READ) {
                break;
            }
            // Any error other than WANT_READ ends the pass; closed is true only when the peer sent
            // its TLS close (ZERO_RETURN).
            closed = err == SSL_ERROR_ZERO_RETURN;
            return false;
        }
    }
    into += data;
    return true;
}

bool SecureStream::add_layer(tls::SslPtr ssl, int fd, int timeout_ms, std::string_view early, std::string &why,
                             bool &cert_refused)
{
    cert_refused = false;
    Layer layer;
    layer.in = BIO_new(BIO_s_mem());
    layer.out = BIO_new(BIO_s_mem());
    // Until SSL_set_bio the BIOs belong to this function and are freed here; after it, freeing the
    // SSL frees them.
    if (!ssl || layer.in == nullptr || layer.out == nullptr) {
        BIO_free(layer.in);
        BIO_free(layer.out);
        why = "no memory for TLS";
        return false;
    }
    // An empty input buffer means "more to come", not the end of the stream.
    BIO_set_mem_eof_return(layer.in, -1);
    SSL_set_bio(ssl.get(), layer.in, layer.out);
    SSL_set_connect_state(ssl.get());
    layer.ssl = std::move(ssl);
    // These bytes were already decrypted by the lower layers before this layer existed; feeding
    // them first keeps them ahead of anything read later.
    if (!early.empty()) {
        BIO_write(layer.in, early.data(), static_cast<int>(early.size()));
    }
    // The new layer is not in layers_ yet, so down and up with below touch only the layers under
    // it.
    const std::size_t below = layers_.size();
    // One deadline covers the whole hand-shake, not each wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::array<char, 16384> buf;
    // No other thread has the stream yet: no lock across the waits below.
    for (;;) {
        const int r = SSL_do_handshake(layer.ssl.get());
        const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(layer.ssl.get(), r);
        std::string made;
        drain(layer.out, made);
        std::string cipher;
        // The flight is sent before r is checked, because the call that completes the hand-shake
        // (returns 1) also makes the client's last message, and a failing call may make an alert.
        if (!made.empty() && (!down(made, below, cipher) || !send_all(fd, cipher.data(), cipher.size()))) {
            why = "connection lost during the TLS hand-shake";
            return false;
        }
        if (r == 1) {
            break;
        }
        if (err != SSL_ERROR_WANT_READ) {
            cert_refused = SSL_get_verify_result(layer.ssl.get()) != X509_V_OK;
            why = tls::handshake_failure(layer.ssl.get());
            return false;
        }
        std::string plain;
        bool closed = false;
        // The layers below may hold records of this one already.
        if (!up(nullptr, 0, below, plain, closed)) {
            why = "connection closed during the TLS hand-shake";
            return false;
        }
        // The socket is read only when the lower layers held nothing; with below 0 (LAN mode), up
        // returns the received bytes unchanged.
        if (plain.empty()) {
            if (wait_readable(fd, deadline) != Readiness::Ready) {
                why = "no TLS hand-shake in time";
                return false;
            }
            const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // n 0 means the peer closed the socket.
            if (n <= 0 || !up(buf.data(), static_cast<std::size_t>(n), below, plain, closed)) {
                why = "connection closed during the TLS hand-shake";
                return false;
            }
        }
        BIO_write(layer.in, plain.data(), static_cast<int>(plain.size()));
    }
    // The layer is added only after its hand-shake is done, so active() and inner() only ever see
    // finished layers.
    layers_.push_back(std::move(layer));
    return true;
}

bool SecureStream::seal(std::string_view plain, std::string &out)
{
    std::lock_guard lk(mutex_);
    return down(plain, layers_.size(), out);
}

// All layers but the innermost go through up; the innermost is read here directly so reading can
// stop at cap and leave the rest inside the SSL.
SecureStream::Read SecureStream::open(const char *cipher, std::size_t n, char *dst, std::size_t cap,
                                      std::size_t &got)
{
    got = 0;
    std::lock_guard lk(mutex_);
    if (layers_.empty()) {
        return Read::Failed;
    }
    Layer &inner = layers_.back();
    std::string mid;
    bool closed = false;
    if (layers_.size() > 1) {
        if (!up(cipher, n, layers_.size() - 1, mid, closed)) {
            return closed ? Read::Closed : Read::Failed;
        }
        // mid stays alive until return, so the repointed cipher remains valid.
        cipher = mid.data();
        n = mid.size();
    }
    // With n 0 nothing is fed, but plaintext already buffered is still read; with cap 0 the loop
    // does not run and More is returned.
    if (n > 0) {
        BIO_write(inner.in, cipher, static_cast<int>(n));
    }
    while (got < cap) {
        std::size_t r = 0;
        if (SSL_read_ex(inner.ssl.get(), dst + got, cap - got, &r) == 1) {
            got += r;
            continue;
        }
        const int err = SSL_get_error(inner.ssl.get(), 0);
        ERR_clear_error();
        if (err == SSL_ERROR_WANT_READ) {
            break;
        }
        if (got > 0) {
            break; // the end comes with the next call
        }
        return err == SSL_ERROR_ZERO_RETURN ? Read::Closed : Read::Failed;
    }
    return got > 0 ? Read::Data : Read::More;
}

} // namespace p2psvc
