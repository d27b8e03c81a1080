// Frames read from a connection on the event thread. Each header is checked
// before its payload is taken; a frame that breaks the protocol closes the
// connection. Channel packets of a session are sorted onto its 32 channel
// lists, where the session manager's reader threads take them with read();
// the other frames go to the connection's kind: the relay's invitations,
// an app's HELLO, tunnel frames and BYE.
#include "p2psvc/gateway_service_internal.h"

#include "p2psvc/result_codes.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>

#include <optional>

namespace p2psvc::gateway {
namespace {

constexpr std::size_t kEarlyPacketLimit = 64; // per channel, before its first ON

enum class Next {
    Continue,
    Accept,   // a HELLO arrived
    BadFrame, // close at once
    Ended,    // the app said BYE
};

// Makes room for a packet on its channel's queue and returns where its bytes
// go, or null when it is dropped. Called with the session lock held.
std::uint8_t *deliver_locked(GatewayState &svc, Session &s, const FrameHeader &h)
{
    auto &ch = s.channels[h.channel];
    const bool early = !ch.on && !ch.ever_on;
    if (s.state != SessionState::Open || (!ch.on && !early) || (early && ch.packets.size() >= kEarlyPacketLimit) ||
        (h.type == FrameType::Unreliable && s.queued_bytes + h.length > s.buf_size)) {
        ++svc.dropped_rx;
        return nullptr;
    }
    s.queued_bytes += h.length;
    std::uint8_t *room = ch.packets.push(h.length);
    if (s.queued_bytes >= s.buf_size) {
        s.read_paused = true;
    }
    return room;
}

// Wakes the reader of each channel that got packets, then lets the session go.
void wake_readers(Session *s, std::unique_lock<std::mutex> &slk, std::uint32_t &touched)
{
    if (s != nullptr) {
        for (int ch = 0; touched != 0; ++ch, touched >>= 1) {
            if (touched & 1u) {
                s->channels[static_cast<std::size_t>(ch)].cv.notify_all();
            }
        }
    }
    touched = 0;
    if (slk.owns_lock()) {
        slk.unlock();
    }
}

// A frame other than a channel packet of an open session.
Next handle_frame(Conn &c, const FrameHeader &h, std::string payload, std::optional<HelloPayload> &hello)
{
    if (h.type == FrameType::Ping) {
        return Next::Continue;
    }
    switch (c.kind) {
    case ConnKind::RelayLogin:
        if (h.type == FrameType::Invite) {
            if (auto inv = decode_invite(payload)) {
                start_attach(c, *inv);
                return Next::Continue;
            }
        }
        return h.type == FrameType::LoginOk ? Next::Continue : Next::BadFrame;
    case ConnKind::Pending:
        if (h.type == FrameType::Hello) {
            hello = decode_hello(payload);
            return hello ? Next::Accept : Next::BadFrame;
        }
        return Next::BadFrame;
    case ConnKind::Session:
        break;
    }
    switch (h.type) {
    case FrameType::TunnelOpen:
        open_tunnel(c, h.channel, *decode_u16(payload));
        return Next::Continue;
    case FrameType::TunnelData:
        tunnel_data(c, h.channel, payload);
        return Next::Continue;
    case FrameType::TunnelClose:
        if (auto it = c.tunnels.find(h.channel); it != c.tunnels.end()) {
            close_tunnel_after_flush(*it->second);
        }
        return Next::Continue;
    case FrameType::Bye:
        return Next::Ended;
    default:
        return Next::BadFrame;
    }
}

// Handles the frames that are in; true when it should be called again (a
// session was just accepted and more frames may already be waiting).
bool read_frames(Conn &conn)
{
    Conn *c = &conn;
    GatewayState &svc = *c->svc;
    std::optional<HelloPayload> hello;
    Next next = Next::Continue;
    bufferevent_lock(c->bev);
    evbuffer *in = bufferevent_get_input(c->bev);
    // Channel packets of one read are sorted in under one hold of the session
    // lock, and each channel's reader is woken once.
    std::unique_lock<std::mutex> slk;
    std::uint32_t touched = 0;
    bool held = reading_held(*c);
    bool stamped = false; // last_rx, once per read
    while (next == Next::Continue && !c->closing) {
        if (held) {
            bufferevent_disable(c->bev, EV_READ);
            break;
        }
        const std::size_t avail = evbuffer_get_length(in);
        if (avail < kFrameHeaderSize) {
            break;
        }
        std::uint8_t raw[kFrameHeaderSize];
        evbuffer_copyout(in, raw, sizeof raw);
        FrameHeader h;
        if (check_header(raw, h) != HeaderCheck::Ok) {
            next = Next::BadFrame;
            break;
        }
        if (avail < kFrameHeaderSize + h.length) {
            break;
        }
        evbuffer_drain(in, kFrameHeaderSize);
        if (!stamped) {
            c->last_rx = Clock::now();
            stamped = true;
        }
        const bool packet = h.type == FrameType::Reliable || h.type == FrameType::Unreliable;
        if (packet && c->kind == ConnKind::Session) {
            // Straight from the connection's input into the channel's queue.
            Session &s = *c->session;
            if (!slk.owns_lock()) {
                slk = std::unique_lock(s.mutex);
            }
            if (std::uint8_t *room = deliver_locked(svc, s, h)) {
                evbuffer_remove(in, room, h.length);
                touched |= 1u << h.channel;
            } else {
                evbuffer_drain(in, h.length);
            }
            held = s.read_paused || s.tunnels_full.load() > 0;
            continue;
        }
        std::string payload(h.length, '\0');
        evbuffer_remove(in, payload.data(), h.length);
        wake_readers(c->session.get(), slk, touched);
        next = handle_frame(*c, h, std::move(payload), hello);
        held = reading_held(*c);
    }
    wake_readers(c->session.get(), slk, touched);
    bufferevent_unlock(c->bev);

    switch (next) {
    case Next::BadFrame:
        ++svc.bad_frames;
        conn_lost(*c, kRemoteClosed);
        break;
    case Next::Ended:
        conn_lost(*c, kRemoteClosed);
        break;
    case Next::Accept:
        accept_session(*c, *hello);
        return svc.conns.count(c) != 0 && c->kind == ConnKind::Session && !c->closing;
    default:
        break;
    }
    return false;
}

} // namespace

bool reading_held(const Conn &c)
{
    if (c.kind != ConnKind::Session || !c.session) {
        return false;
    }
    Session &s = *c.session;
    std::lock_guard lk(s.mutex);
    return s.read_paused || s.tunnels_full.load() > 0;
}

void on_read(bufferevent *, void *arg)
{
    Conn *c = static_cast<Conn *>(arg);
    while (read_frames(*c)) {
    }
}

} // namespace p2psvc::gateway
