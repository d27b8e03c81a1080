// App end of the P2P wire protocol; see app_client.h. The reader thread owns
// the receive side of the socket and writes tunnel data to local sockets; all
// other threads send whole frames under send_mutex_. With TLS, writers
// encrypt under send_mutex_ (the stream's own lock inside it) and the reader
// decrypts what it received; neither holds the stream's lock while waiting
// on the socket.
#include "p2psvc/app_client.h"

#include "p2psvc/pin_store.h"
#include "p2psvc/tls_context.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace p2psvc {
namespace {

// Upper bound on the payload bytes waiting in rx_ when no packet handler is set; reader_loop drops
// and counts a packet that would push rx_bytes_ past it. For example, with 16,777,000 bytes
// queued, a 300-byte packet is dropped, since 16,777,300 is more than 16,777,216.
constexpr std::size_t kReceiveQueueLimit = 16 * 1024 * 1024;
// Used for each TLS handshake, for the relay's answer to CONNECT and for each wait on the gateway
// in handshake(); every call starts its own 12 s deadline.
constexpr int kPairWaitMs = 12000;
// Size of rbuf_, the plaintext buffer that next_frame fills and compacts; it holds many frames at
// once.
constexpr std::size_t kReadBuffer = 256 * 1024;

// True when the socket takes more bytes at once: unreliable packets are
// dropped rather than encrypted when it does not, as a record once made
// must go out whole and in order.
bool writable_now(int fd)
{
    // A zero timeout makes this a check, not a wait: false when the send buffer is full or poll
    // fails.
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

std::int64_t now_ms()
{
    // A steady clock, so the gap keepalive_loop measures from last_rx_ms_ does not jump when the
    // wall clock is changed.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A product build always protects the connection.
#ifdef HUB_PRODUCT_BUILD
constexpr bool kPlainAllowed = false;
#else
constexpr bool kPlainAllowed = true;
#endif

// Both connect functions return this before any socket is opened.
AppClient::ConnectResult plain_refused()
{
    return {AppClient::Status::Protocol, 0, -1, "plain mode is not available in a product build"};
}

} // namespace

AppClient::AppClient() = default;

AppClient::~AppClient()
{
    // close() joins every thread this object started; a std::thread still joinable when destroyed
    // would end the program.
    close();
}

// Order: TCP to the relay, TLS to the relay, CONNECT with the UID, then PAIRED or CONNECT_FAILED,
// then an end-to-end TLS layer to the gateway carried inside the first one, then the HELLO/WELCOME
// handshake.
AppClient::ConnectResult AppClient::connect_relay(const std::string &host, std::uint16_t port,
                                                  const std::string &uid, const Options &opts)
{
    if (opts.plain && !kPlainAllowed) {
        return plain_refused();
    }
    // Without a CA the relay's certificate cannot be checked, so the attempt stops before any
    // connection is made.
    if (!opts.plain && opts.ca_file.empty()) {
        return {Status::CertificateRefused, 0, -1, "no relay CA given (--ca)"};
    }
    tls_.reset(); // a client may try again after a failed connect
    UniqueFd fd = connect_tcp(host.c_str(), port, opts.connect_timeout_ms);
    if (!fd.valid()) {
        return {Status::Unreachable, 0, -1, "relay server unreachable"};
    }
    set_nodelay(fd.get());
    // A fresh buffer, so bytes left by an earlier failed attempt are never parsed as frames.
    rbuf_.assign(kReadBuffer, '\0');
    rstart_ = rend_ = 0;
    if (!opts.plain) {
        std::string why;
        tls::CtxPtr ctx = tls::client_ctx_with_ca(opts.ca_file, why);
        tls::SslPtr ssl = ctx ? tls::client_ssl_for_host(ctx.get(), host, why) : nullptr;
        if (!ssl) {
            return {Status::CertificateRefused, 0, -1, "relay certificate refused: " + why};
        }
        bool cert_refused = false;
        // cert_refused tells a failed certificate check apart from a transport failure, which
        // picks the status below.
        if (!tls_.add_layer(std::move(ssl), fd.get(), kPairWaitMs, {}, why, cert_refused)) {
            return {cert_refused ? Status::CertificateRefused : Status::Unreachable, 0, -1,
                    cert_refused ? "relay certificate refused: " + why : "relay TLS failed: " + why};
        }
    }
    // The UID is encoded first, but the length test runs before send_early, so a UID of the wrong
    // length is never sent.
    const std::string req = encode_frame(FrameType::Connect, 0, uid.substr(0, kUidLength));
    if (uid.size() != kUidLength || !send_early(fd.get(), req)) {
        return {Status::Protocol, 0, -1, "bad UID"};
    }
    Frame f;
    // Bytes that arrive after this answer stay in rbuf_ between rstart_ and rend_; secure_gateway
    // passes them on to the gateway's TLS layer.
    const ReadStatus st = next_frame(fd.get(), f, kPairWaitMs);
    if (st != ReadStatus::Ok) {
        return {Status::NoAnswer, 0, -1, "relay did not answer"};
    }
    if (f.header.type == FrameType::ConnectFailed) {
        // The payload is a 4-byte code and then text; a code that does not decode counts as 0.
        const auto code = decode_u32(f.payload).value_or(0);
        const std::string text = f.payload.substr(4);
        switch (static_cast<ConnectFailure>(code)) {
        case ConnectFailure::NotLoggedIn:
            return {Status::NotLoggedIn, 0, -1, text};
        case ConnectFailure::NoAnswer:
            return {Status::NoAnswer, 0, -1, text};
        default:
            return {Status::Protocol, 0, -1, text};
        }
    }
    if (f.header.type != FrameType::Paired) {
        return {Status::Protocol, 0, -1, "unexpected frame from relay"};
    }
    // secure_gateway returns empty text when it passed; any text means the connection is refused.
    if (!opts.plain) {
        if (ConnectResult r = secure_gateway(fd.get(), opts, uid); !r.text.empty()) {
            return r;
        }
    }
    // handshake takes the socket; on failure it is closed when fd goes out of scope.
    return handshake(std::move(fd), opts);
}

// No relay here: the only TLS layer is the one to the gateway, checked against the pin store.
AppClient::ConnectResult AppClient::connect_lan(const std::string &host, std::uint16_t port,
                                                const Options &opts, const std::string &uid)
{
    if (opts.plain && !kPlainAllowed) {
        return plain_refused();
    }
    tls_.reset();
    UniqueFd fd = connect_tcp(host.c_str(), port, opts.connect_timeout_ms);
    if (!fd.valid()) {
        return {Status::Unreachable, 0, -1, "gateway unreachable"};
    }
    set_nodelay(fd.get());
    rbuf_.assign(kReadBuffer, '\0');
    rstart_ = rend_ = 0;
    if (!opts.plain) {
        if (ConnectResult r = secure_gateway(fd.get(), opts, uid); !r.text.empty()) {
            return r;
        }
    }
    return handshake(std::move(fd), opts);
}

AppClient::ConnectResult AppClient::secure_gateway(int fd, const Options &opts, const std::string &uid)
{
    // A pin file is needed even when require_pin is false, since the device key is always checked
    // against it.
    if (opts.pin_file.empty()) {
        return {Status::KeyChanged, 0, -1, "no pin store given (--pins)"};
    }
    std::string why;
    tls::CtxPtr ctx = tls::client_ctx_for_pinning(why);
    tls::SslPtr ssl(ctx ? SSL_new(ctx.get()) : nullptr);
    // What came after PAIRED is the gateway's already.
    const std::string early(rbuf_.data() + rstart_, rend_ - rstart_);
    // From here rbuf_ must hold only plaintext of the new layer, so the bytes passed in as early
    // are cleared from it.
    rstart_ = rend_ = 0;
    bool cert_refused = false;
    if (!ssl || !tls_.add_layer(std::move(ssl), fd, kPairWaitMs, early, why, cert_refused)) {
        return {Status::Protocol, 0, -1, "gateway TLS failed: " + (why.empty() ? tls::last_error() : why)};
    }
    std::string key;
    std::string cn;
    if (!tls::peer_device_key(tls_.inner(), key, cn) || !valid_uid(cn)) {
        return {Status::KeyChanged, 0, -1, "the gateway offered no device key"};
    }
    // An empty uid, the connect_lan default, accepts any gateway UID; its identity then rests on
    // the pin store alone.
    if (!uid.empty() && cn != uid) {
        return {Status::KeyChanged, 0, -1, "the gateway is " + cn + ", not " + uid};
    }
    if (!PinStore::accepted(PinStore(opts.pin_file, opts.require_pin).check(cn, key, why))) {
        return {Status::KeyChanged, 0, -1, why};
    }
    return {};
}

// Used only before the reader and keep-alive threads exist, so it sends without send_mutex_; with
// TLS it seals through every layer added so far.
bool AppClient::send_early(int fd, std::string_view bytes)
{
    if (!tls_.active()) {
        return send_all(fd, bytes.data(), bytes.size());
    }
    std::string cipher;
    return tls_.seal(bytes, cipher) && send_all(fd, cipher.data(), cipher.size());
}

AppClient::ConnectResult AppClient::handshake(UniqueFd fd, const Options &opts)
{
    // Set before the threads start, as keepalive_loop reads opts_ without a lock.
    opts_ = opts;
    const std::string hello = encode_frame(
        FrameType::Hello, 0, encode_hello({kTunnelVersion, make_auth_data(opts.user, opts.password)}));
    if (!send_early(fd.get(), hello)) {
        return {Status::Unreachable, 0, -1, "connection lost"};
    }
    Frame f;
    // PING frames are skipped; each next_frame call starts a fresh 12 s wait, so a gateway that
    // keeps pinging keeps this loop going.
    for (;;) {
        const ReadStatus st = next_frame(fd.get(), f, kPairWaitMs);
        if (st != ReadStatus::Ok) {
            return {Status::NoAnswer, 0, -1, "gateway did not answer"};
        }
        if (f.header.type != FrameType::Ping) {
            break;
        }
    }
    if (f.header.type == FrameType::Refused) {
        const int code = static_cast<int>(decode_u32(f.payload).value_or(0));
        return {Status::Refused, code, -1, "refused by the gateway"};
    }
    const auto welcome = f.header.type == FrameType::Welcome ? decode_welcome(f.payload) : std::nullopt;
    if (!welcome) {
        return {Status::Protocol, 0, -1, "unexpected frame from gateway"};
    }
    // fd_ is set before the threads start because both of them use it.
    sid_ = welcome->sid;
    fd_ = std::move(fd);
    // Without this, last_rx_ms_ would still be 0 and the first keep-alive check would find the
    // session dead at once.
    last_rx_ms_ = now_ms();
    reader_ = std::thread([this] { reader_loop(); });
    keepalive_ = std::thread([this] { keepalive_loop(); });
    return {Status::Connected, 0, sid_, "connected"};
}

void AppClient::channel_on(int ch)
{
    // Out-of-range channels are ignored; on_ is atomic because the reader thread reads it without
    // a lock.
    if (ch >= 0 && ch < kChannelCount) {
        on_[static_cast<std::size_t>(ch)] = true;
    }
}

void AppClient::channel_off(int ch)
{
    if (ch >= 0 && ch < kChannelCount) {
        on_[static_cast<std::size_t>(ch)] = false;
    }
}

// The header is built outside the lock; send_mutex_ keeps the frames of different threads from
// interleaving on the stream.
bool AppClient::send_frame(FrameType type, std::uint8_t ch, std::string_view payload)
{
    std::uint8_t hdr[kFrameHeaderSize];
    put_header(hdr, type, ch, static_cast<std::uint16_t>(payload.size()));
    std::lock_guard lk(send_mutex_);
    // Once finish() has set stop_, no more frames go out; close() sends its BYE before that
    // happens.
    if (!fd_.valid() || stop_) {
        return false;
    }
    // With TLS the header and payload become one plaintext and are sealed together.
    if (tls_.active()) {
        sealed_.assign(reinterpret_cast<const char *>(hdr), sizeof hdr);
        sealed_.append(payload);
        return send_sealed(sealed_, type == FrameType::Unreliable);
    }
    iovec iov[2] = {{hdr, sizeof hdr}, {const_cast<char *>(payload.data()), payload.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    // A frame with no payload (PING, BYE, TUNNEL_CLOSE) is sent as its header alone.
    msg.msg_iovlen = payload.empty() ? 1 : 2;
    const bool unreliable = type == FrameType::Unreliable;
    // Reliable frames block until the socket takes them; unreliable ones must not wait.
    // MSG_NOSIGNAL makes a closed peer give an error rather than SIGPIPE.
    ssize_t n = sendmsg(fd_.get(), &msg, MSG_NOSIGNAL | (unreliable ? MSG_DONTWAIT : 0));
    // The socket took nothing, so dropping the frame leaves the stream whole.
    if (n < 0 && unreliable && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ++dropped_;
        return false;
    }
    if (n < 0) {
        return false;
    }
    // A frame the socket took in part must be finished, or the stream breaks.
    std::size_t sent = static_cast<std::size_t>(n);
    // For a 100-byte payload, if sendmsg took the whole header and 30 payload bytes, body_sent is
    // 30 and send_all blocks until it has sent the last 70.
    if (sent < sizeof hdr) {
        if (!send_all(fd_.get(), hdr + sent, sizeof hdr - sent)) {
            return false;
        }
        sent = sizeof hdr;
    }
    const std::size_t body_sent = sent - sizeof hdr;
    return send_all(fd_.get(), payload.data() + body_sent, payload.size() - body_sent);
}

bool AppClient::send_sealed(std::string_view frames, bool unreliable)
{
    // Checked before sealing: a sealed record has to be sent in full, even when it must block to
    // finish.
    if (unreliable && !writable_now(fd_.get())) {
        ++dropped_;
        return false;
    }
    cipher_.clear();
    // A record the socket takes in part is finished, like a frame in plain mode.
    return tls_.seal(frames, cipher_) && send_all(fd_.get(), cipher_.data(), cipher_.size());
}

bool AppClient::send(int ch, std::string_view data, bool reliable)
{
    // An empty packet is refused as well as one over the limit for its kind.
    const std::size_t limit = reliable ? kMaxReliablePayload : kMaxUnreliablePayload;
    if (ch < 0 || ch >= kChannelCount || data.empty() || data.size() > limit || !open()) {
        return false;
    }
    return send_frame(reliable ? FrameType::Reliable : FrameType::Unreliable, static_cast<std::uint8_t>(ch),
                      data);
}

int AppClient::send_batch(int ch, const std::string_view *pkts, int n)
{
    if (ch < 0 || ch >= kChannelCount || pkts == nullptr || n <= 0 || !open()) {
        return 0;
    }
    // One sendmsg per chunk: a header and a payload vector per frame.
    constexpr int kChunk = 64;
    // Storage for a single chunk of up to 64 frames, with two iovec entries (header, then payload)
    // per frame.
    std::array<std::array<std::uint8_t, kFrameHeaderSize>, kChunk> hdrs;
    std::array<iovec, 2 * kChunk> iov;
    std::array<std::size_t, kChunk> frame_size{};
    std::array<int, kChunk> index{};
    int sent = 0;
    std::lock_guard lk(send_mutex_);
    // The loop stops early once the session ends; the packets not yet reached count neither as
    // sent nor as dropped.
    for (int first = 0; first < n && fd_.valid() && !stop_; first += kChunk) {
        int k = 0;
        std::size_t total = 0;
        for (int i = first; i < std::min(n, first + kChunk); ++i) {
            const std::string_view p = pkts[i];
            // Packets send() would refuse are skipped here and not counted as sent or dropped.
            if (p.empty() || p.size() > kMaxUnreliablePayload) {
                continue;
            }
            const auto j = static_cast<std::size_t>(k);
            put_header(hdrs[j].data(), FrameType::Unreliable, static_cast<std::uint8_t>(ch),
                       static_cast<std::uint16_t>(p.size()));
            iov[2 * j] = {hdrs[j].data(), kFrameHeaderSize};
            iov[2 * j + 1] = {const_cast<char *>(p.data()), p.size()};
            frame_size[j] = kFrameHeaderSize + p.size();
            // Maps a place in the chunk back to pkts; when pkts[0] is skipped, slot 0 holds
            // pkts[1].
            index[j] = i;
            total += frame_size[j];
            ++k;
        }
        if (k == 0) {
            continue;
        }
        // In TLS mode all k frames of the chunk go into one plaintext and are sealed together.
        if (tls_.active()) {
            // The chunk is one plaintext, encrypted in as few records as it
            // fills; once encrypted it goes out whole.
            if (!writable_now(fd_.get())) {
                dropped_ += static_cast<std::uint64_t>(k);
                continue;
            }
            sealed_.clear();
            for (int j = 0; j < k; ++j) {
                const auto u = static_cast<std::size_t>(j);
                sealed_.append(static_cast<const char *>(iov[2 * u].iov_base), iov[2 * u].iov_len);
                sealed_.append(static_cast<const char *>(iov[2 * u + 1].iov_base), iov[2 * u + 1].iov_len);
            }
            // Writability was checked just above, so send_sealed is told the frames are reliable
            // and does not check it again.
            if (!send_sealed(sealed_, false)) {
                return sent;
            }
            sent += k;
            continue;
        }
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = static_cast<std::size_t>(2 * k);
        const ssize_t r = sendmsg(fd_.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        // EAGAIN means the socket took nothing: the whole chunk is dropped and the next chunk is
        // tried. Any other error ends the call.
        if (r < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return sent;
            }
            dropped_ += static_cast<std::uint64_t>(k);
            continue;
        }
        auto done = static_cast<std::size_t>(r);
        if (done == total) {
            sent += k;
            continue;
        }
        // The socket took the first frames and part of one more: that one is
        // finished, or the stream breaks; the frames after it are dropped.
        int j = 0;
        // Worked case: frame sizes 100, 200 and 150 (total 450) with r = 250. The first frame
        // fits, so done becomes 150 and j becomes 1; 150 is less than 200, so the loop stops.
        // Because done is less than total, it always stops before k.
        while (done >= frame_size[static_cast<std::size_t>(j)]) {
            done -= frame_size[static_cast<std::size_t>(j++)];
        }
        sent += j;
        if (done > 0) {
            const auto cut = static_cast<std::size_t>(j);
            const std::string_view p = pkts[index[cut]];
            // If the socket took less than the header, the payload offset below is 0; otherwise
            // the rest of the header is empty and the payload resumes at done minus the header
            // size.
            std::size_t hdr_done = std::min(done, kFrameHeaderSize);
            if (!send_all(fd_.get(), hdrs[cut].data() + hdr_done, kFrameHeaderSize - hdr_done) ||
                !send_all(fd_.get(), p.data() + (done - hdr_done), p.size() - (done - hdr_done))) {
                return sent;
            }
            ++sent;
            ++j;
        }
        // In the case above the cut frame is finished, so j becomes 2 and the one frame after it
        // is counted as dropped.
        dropped_ += static_cast<std::uint64_t>(k - j);
    }
    return sent;
}

std::optional<AppClient::Packet> AppClient::receive(int timeout_ms)
{
    return receive_on(-1, timeout_ms);
}

std::optional<AppClient::Packet> AppClient::receive_on(int ch, int timeout_ms)
{
    // Takes the oldest queued packet that matches; packets of other channels stay queued in their
    // order.
    std::unique_lock lk(rx_mutex_);
    // A timeout of 0 or less sets a deadline already past, so the queue is looked at twice and
    // then nullopt is returned.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (bool last_look = false;;) {
        for (auto it = rx_.begin(); it != rx_.end(); ++it) {
            if (ch < 0 || it->channel == ch) {
                Packet p = std::move(*it);
                rx_.erase(it);
                rx_bytes_ -= p.data.size();
                return p;
            }
        }
        if (last_look)
            return std::nullopt;
        // Closed or out of time: one last look, the packet may have come with the wake-up.
        last_look = !open() || rx_cv_.wait_until(lk, deadline) == std::cv_status::timeout;
    }
}

// Reads from rbuf_[rstart_, rend_); what is left after a frame stays there for the next call.
ReadStatus AppClient::next_frame(int fd, Frame &f, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    for (;;) {
        const std::size_t avail = rend_ - rstart_;
        if (avail >= kFrameHeaderSize) {
            const auto *raw = reinterpret_cast<const std::uint8_t *>(rbuf_.data() + rstart_);
            // The header is checked as soon as it is complete, before its payload has come, so a
            // bad stream fails early.
            if (check_header(raw, f.header) != HeaderCheck::Ok) {
                return ReadStatus::BadFrame;
            }
            if (avail >= kFrameHeaderSize + f.header.length) {
                f.payload.assign(rbuf_.data() + rstart_ + kFrameHeaderSize, f.header.length);
                rstart_ += kFrameHeaderSize + f.header.length;
                return ReadStatus::Ok;
            }
        }
        // Compaction happens only when the buffer end is reached. For example, with rstart_ 250000
        // and rend_ 262144, the 12144 unread bytes move to the front.
        if (rend_ == rbuf_.size()) {
            std::memmove(rbuf_.data(), rbuf_.data() + rstart_, avail);
            rstart_ = 0;
            rend_ = avail;
        }
        std::size_t got = 0;
        if (tls_.active()) {
            // Plaintext the stream holds already comes first.
            const auto r = tls_.open(nullptr, 0, rbuf_.data() + rend_, rbuf_.size() - rend_, got);
            if (r == SecureStream::Read::Data) {
                rend_ += got;
                continue;
            }
            // More means the stream needs more ciphertext; any other answer ends the read.
            if (r != SecureStream::Read::More) {
                return ReadStatus::Closed;
            }
        }
        // With no limit (the reader thread) recv blocks directly; finish() wakes it with
        // shutdown().
        if (timeout_ms >= 0) {
            const Readiness ready = wait_readable(fd, deadline);
            if (ready == Readiness::Timeout) {
                return ReadStatus::Timeout;
            }
            if (ready == Readiness::Error) {
                return ReadStatus::Closed;
            }
        }
        if (!tls_.active()) {
            const ssize_t n = recv(fd, rbuf_.data() + rend_, rbuf_.size() - rend_, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return ReadStatus::Closed;
            }
            rend_ += static_cast<std::size_t>(n);
            continue;
        }
        if (cbuf_.empty()) {
            // Sized on first use, so plain mode never allocates it.
            cbuf_.resize(64 * 1024);
        }
        const ssize_t n = recv(fd, cbuf_.data(), cbuf_.size(), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return ReadStatus::Closed;
        }
        const auto r = tls_.open(cbuf_.data(), static_cast<std::size_t>(n), rbuf_.data() + rend_,
                                 rbuf_.size() - rend_, got);
        if (r == SecureStream::Read::Closed || r == SecureStream::Read::Failed) {
            return ReadStatus::Closed;
        }
        // got may be 0 when a whole record has not arrived yet; the loop then reads again.
        rend_ += got;
    }
}

void AppClient::reader_loop()
{
    // rbuf_ has room for many frames per recv; the largest frame is far smaller.
    Frame f;
    for (;;) {
        // Every non-Ok status, including a bad frame, ends the session as Closed.
        const ReadStatus st = next_frame(fd_.get(), f);
        if (st != ReadStatus::Ok) {
            finish(End::Closed);
            return;
        }
        // Any frame, PING included, counts as proof that the gateway is alive.
        last_rx_ms_ = now_ms();
        const FrameType t = f.header.type;
        const std::uint8_t ch = f.header.channel;
        if (t == FrameType::Reliable || t == FrameType::Unreliable) {
            // A channel the app has not switched on has its packets dropped and counted.
            if (!on_[ch]) {
                ++dropped_;
                continue;
            }
            Packet p{ch, t == FrameType::Reliable, std::move(f.payload)};
            // A handler takes each packet on this thread and bypasses both the queue and its byte
            // limit.
            if (handler_) {
                handler_(std::move(p));
                continue;
            }
            std::lock_guard lk(rx_mutex_);
            if (rx_bytes_ + p.data.size() > kReceiveQueueLimit) {
                ++dropped_;
                continue;
            }
            rx_bytes_ += p.data.size();
            rx_.push_back(std::move(p));
            rx_cv_.notify_all();
        } else if (t == FrameType::TunnelOpened) {
            std::lock_guard lk(tunnel_mutex_);
            if (auto it = tunnels_.find(ch); it != tunnels_.end()) {
                it->second->opened = true;
            }
        } else if (t == FrameType::TunnelData) {
            // The shared_ptr keeps the tunnel alive during the write even if drop_tunnel erases
            // it; the write runs outside tunnel_mutex_.
            std::shared_ptr<LocalTunnel> tun;
            {
                std::lock_guard lk(tunnel_mutex_);
                if (auto it = tunnels_.find(ch); it != tunnels_.end()) {
                    tun = it->second;
                }
            }
            // When the local connection cannot take the data, the tunnel is dropped and the
            // gateway is told.
            if (tun && !send_all(tun->fd.get(), f.payload.data(), f.payload.size())) {
                drop_tunnel(ch, true);
            }
        } else if (t == FrameType::TunnelClose) {
            // The gateway closed this tunnel, so no TUNNEL_CLOSE is sent back.
            drop_tunnel(ch, false);
        } else if (t == FrameType::Bye) {
            finish(End::Closed);
            return;
        } else if (t != FrameType::Ping) {
            finish(End::Closed);
            return;
        }
    }
}

void AppClient::keepalive_loop()
{
    std::unique_lock lk(live_mutex_);
    while (!stop_) {
        // Wakes every ping_every_ms, or at once when stop_ is set.
        live_cv_.wait_for(lk, std::chrono::milliseconds(opts_.ping_every_ms),
                          [this] { return stop_.load(); });
        if (stop_) {
            return;
        }
        // With ping_every_ms 1000 and dead_after_ms 5000, a session silent since t is seen as dead
        // at the first wake after t+5000, up to a second late.
        if (now_ms() - last_rx_ms_.load() > opts_.dead_after_ms) {
            // finish() takes live_mutex_, which is not recursive, so it has to be released first.
            lk.unlock();
            finish(End::TimedOut);
            return;
        }
        // Released around the send, so a blocking ping does not keep finish() from setting stop_.
        lk.unlock();
        send_frame(FrameType::Ping, 0, {});
        lk.lock();
    }
}

void AppClient::start_live_check(const std::string &text, int interval_ms)
{
    // Only one live check per session; a second call does nothing.
    if (live_.joinable() || !open()) {
        return;
    }
    live_ = std::thread([this, text, interval_ms] {
        std::unique_lock lk(live_mutex_);
        while (!stop_) {
            lk.unlock();
            // Reliable, on channel 3; once the session ends send() returns false and the loop ends
            // on stop_.
            send(3, text, true);
            lk.lock();
            live_cv_.wait_for(lk, std::chrono::milliseconds(interval_ms), [this] { return stop_.load(); });
        }
    });
}

void AppClient::finish(End why)
{
    End expected = End::Open;
    // The first reason given wins; later calls still do the wake-ups below.
    end_.compare_exchange_strong(expected, why);
    {
        std::lock_guard lk(live_mutex_);
        // Set under live_mutex_ so a thread between its predicate check and its wait cannot miss
        // it.
        stop_ = true;
    }
    live_cv_.notify_all();
    // shutdown() rather than close(): blocked recv and accept calls return, while the descriptor
    // number stays owned, so no thread can hit a number reused by another socket.
    if (fd_.valid()) {
        ::shutdown(fd_.get(), SHUT_RDWR);
    }
    {
        // Taking rx_mutex_ first keeps a waiter from missing this wake-up between its check of
        // open() and its wait.
        std::lock_guard lk(rx_mutex_);
        rx_cv_.notify_all();
    }
    std::lock_guard lk(tunnel_mutex_);
    // Makes each accept4 fail, ending its accept_loop, and each pump's recv return, ending its
    // pump_loop.
    for (auto &l : listeners_) {
        ::shutdown(l->fd.get(), SHUT_RDWR);
    }
    for (auto &[id, t] : tunnels_) {
        ::shutdown(t->fd.get(), SHUT_RDWR);
    }
}

void AppClient::close()
{
    // The session is ours to end from here on: the gateway's answer to BYE
    // (its close) must not count as the gateway ending it.
    End expected = End::Open;
    if (end_.compare_exchange_strong(expected, End::Local) && fd_.valid()) {
        send_frame(FrameType::Bye, 0, {});
    }
    // Joining comes after finish(), which has woken every thread that could be blocked.
    finish(End::Local);
    for (std::thread *t : {&reader_, &keepalive_, &live_}) {
        if (t->joinable()) {
            t->join();
        }
    }
    std::vector<std::unique_ptr<TunnelListener>> listeners;
    {
        std::lock_guard lk(tunnel_mutex_);
        // Moved out under the lock and joined outside it, as accept_loop takes tunnel_mutex_ and
        // would deadlock a join made under it.
        listeners.swap(listeners_);
    }
    for (auto &l : listeners) {
        if (l->accept_thread.joinable()) {
            l->accept_thread.join();
        }
    }
    std::vector<std::thread> pumps;
    {
        std::lock_guard lk(tunnel_mutex_);
        pumps.swap(finished_pumps_);
        // Pumps end in drop_tunnel, which also takes tunnel_mutex_; they too are joined after the
        // lock is released.
        tunnels_.clear();
    }
    for (auto &t : pumps) {
        t.join();
    }
}

AppClient::End AppClient::wait_end(int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock lk(rx_mutex_);
    // The 20 ms cap also catches a change of end_ made without a notify, as in close() while its
    // BYE is sent.
    while (open() && std::chrono::steady_clock::now() < deadline) {
        rx_cv_.wait_until(
            lk, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    }
    return end();
}

std::uint16_t AppClient::open_tunnel(std::uint16_t local_port, std::uint16_t remote_port)
{
    if (!open()) {
        return 0;
    }
    auto l = std::make_unique<TunnelListener>();
    // Loopback only; port 0 lets the kernel choose, and getsockname then reads the port it chose.
    l->fd = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    setsockopt(l->fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(local_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!l->fd.valid() || bind(l->fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
        listen(l->fd.get(), 16) < 0 ||
        getsockname(l->fd.get(), reinterpret_cast<sockaddr *>(&addr), &len) < 0) {
        // On failure l is destroyed here and its socket is closed with it.
        return 0;
    }
    l->remote_port = remote_port;
    TunnelListener *raw = l.get();
    // raw stays valid: listeners_ owns the listener until close() has joined this thread.
    l->accept_thread = std::thread([this, raw] { accept_loop(raw); });
    std::lock_guard lk(tunnel_mutex_);
    listeners_.push_back(std::move(l));
    return ntohs(addr.sin_port);
}

void AppClient::accept_loop(TunnelListener *l)
{
    while (!stop_) {
        const int fd = accept4(l->fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        auto tun = std::make_shared<LocalTunnel>();
        tun->fd = UniqueFd(fd);
        std::uint8_t id = 0;
        {
            std::lock_guard lk(tunnel_mutex_);
            // At most 64 tunnels at once.
            if (stop_ || tunnels_.size() >= 64) {
                continue; // tun closes the connection
            }
            // next_tunnel_id_ wraps past 255; ids in use are skipped, e.g. with 5 and 6 taken and
            // the next at 5, the id is 7.
            while (tunnels_.count(next_tunnel_id_) != 0) {
                ++next_tunnel_id_;
            }
            id = next_tunnel_id_++;
            tunnels_.emplace(id, tun);
        }
        // The gateway drops data of a tunnel it does not know yet: it must
        // have the TUNNEL_OPEN before the pump can send the first bytes.
        send_frame(FrameType::TunnelOpen, id, encode_u16(l->remote_port));
        std::lock_guard lk(tunnel_mutex_);
        if (!stop_) {
            // The lambda holds tun, so the descriptor stays open for the pump's whole life even
            // after drop_tunnel erases the entry; close() joins these threads.
            finished_pumps_.emplace_back([this, id, tun] { pump_loop(id, tun->fd.get()); });
        }
    }
}

void AppClient::pump_loop(std::uint8_t id, int fd)
{
    // Each read becomes at most one TUNNEL_DATA frame.
    std::string buf(kMaxTunnelPayload, '\0');
    for (;;) {
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        if (!send_frame(FrameType::TunnelData, id,
                        std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
            break;
        }
    }
    // If the gateway has already closed the tunnel, drop_tunnel finds no entry and sends nothing.
    drop_tunnel(id, true);
}

void AppClient::drop_tunnel(std::uint8_t id, bool tell_gateway)
{
    std::shared_ptr<LocalTunnel> tun;
    {
        std::lock_guard lk(tunnel_mutex_);
        // Erasing under the lock makes this happen once per id; a second call, from the reader or
        // the pump, returns here.
        auto it = tunnels_.find(id);
        if (it == tunnels_.end()) {
            return;
        }
        tun = it->second;
        tunnels_.erase(it);
    }
    ::shutdown(tun->fd.get(), SHUT_RDWR);
    if (tell_gateway) {
        send_frame(FrameType::TunnelClose, id, {});
    }
}

} // namespace p2psvc
