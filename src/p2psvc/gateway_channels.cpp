// The channel operations that the session manager's threads call: switching
// channels on and off, reading a channel's packets (waiting on the channel's
// condition variable), writing packets to the app, the receive buffer's size
// and the session record. Any thread; a session's state is read and changed
// under its own lock, and writers append whole frames to its connection under
// Session::io and the connection's lock.
#include "p2psvc/gateway_service.h"

#include "p2psvc/gateway_service_internal.h"
#include "p2psvc/result_codes.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>

#include <algorithm>
#include <cstring>

namespace p2psvc {

using namespace gateway;

// Locks are taken in the order Session::io, then the bufferevent lock, then Session::mutex, the
// same order the writers below use. Reading restarts only once the queue has drained below half
// the buffer, for example under 128 KiB when buf_size is 256 KiB. Even then it waits while
// tunnels_full is nonzero. read_paused is cleared in both cases.
void gateway::resume_reading(Session &s)
{
    std::lock_guard io(s.io);
    // A null bev means the connection is gone. It is checked under io, as every writer here does.
    if (s.bev == nullptr) {
        return;
    }
    bufferevent_lock(s.bev);
    bool go = false;
    {
        std::lock_guard lk(s.mutex);
        if (s.read_paused && s.queued_bytes < s.buf_size / 2) {
            s.read_paused = false;
            go = s.tunnels_full.load() == 0;
        }
    }
    if (go) {
        bufferevent_enable(s.bev, EV_READ);
        // The trigger makes input that is already buffered get processed even when no new bytes
        // arrive.
        bufferevent_trigger(s.bev, EV_READ, BEV_TRIG_IGNORE_WATERMARKS | BEV_TRIG_DEFER_CALLBACKS);
    }
    bufferevent_unlock(s.bev);
}

int GatewayService::set_buf_size(int sid, int bytes)
{
    if (sid < 0 || sid >= kMaxSessions || bytes <= 0) {
        return kBadSidOrSize;
    }
    auto s = state_->find(sid);
    if (!s) {
        return kNoSuchSession;
    }
    std::lock_guard lk(s->mutex);
    // The new size takes effect at the next comparison with queued_bytes. Packets already queued
    // are kept.
    s->buf_size = static_cast<std::size_t>(bytes);
    return kOk;
}

int GatewayService::session_check(int sid, IOTCSessionCheckInfo *record)
{
    if (!state_->initialised) {
        return kNotInitialised;
    }
    auto s = state_->find(sid);
    // A null record is reported as an invalid session, the same as an unknown SID.
    if (!s || record == nullptr) {
        return kInvalidSession;
    }
    std::lock_guard lk(s->mutex);
    *record = s->check;
    return kOk;
}

int GatewayService::channel_on(int sid, int ch)
{
    auto s = state_->find(sid);
    if (!s || ch < 0 || ch >= kChannelCount) {
        return kChannelOff;
    }
    std::lock_guard lk(s->mutex);
    if (s->state == SessionState::Freed) {
        return kChannelOff;
    }
    s->channels[static_cast<std::size_t>(ch)].on = true;
    s->channels[static_cast<std::size_t>(ch)].ever_on = true;
    return kOk;
}

int GatewayService::channel_off(int sid, int ch)
{
    auto s = state_->find(sid);
    if (!s || ch < 0 || ch >= kChannelCount) {
        return kChannelOff;
    }
    bool resume = false;
    {
        std::lock_guard lk(s->mutex);
        if (s->state == SessionState::Freed) {
            return kChannelOff;
        }
        auto &c = s->channels[static_cast<std::size_t>(ch)];
        c.on = false;
        c.ever_on = true;
        // The channel's queued bytes go back to the session total, which may let a paused
        // connection resume.
        s->queued_bytes -= c.packets.payload_bytes();
        // A channel switched off may stay off: its room goes back.
        c.packets.release();
        c.cv.notify_all();
        resume = s->read_paused && s->queued_bytes < s->buf_size / 2;
    }
    // Called after the session lock is released, because resume_reading takes io and the
    // bufferevent lock before that lock.
    if (resume) {
        resume_reading(*s);
    }
    return kOk;
}

int GatewayService::read(int sid, char *buf, int max, unsigned int timeout_ms, int ch)
{
    IOTCReadSlot slot{buf, max, 0};
    const int rc = read_batch(sid, &slot, 1, timeout_ms, ch);
    // A single read returns the copied length rather than the packet count. Zero and negative
    // codes pass through unchanged.
    return rc > 0 ? slot.len : rc;
}

int GatewayService::read_batch(int sid, IOTCReadSlot *slots, int n, unsigned int timeout_ms, int ch)
{
    if (!state_->initialised) {
        return kNotInitialised;
    }
    auto s = state_->find(sid);
    if (!s) {
        return kInvalidSession;
    }
    if (ch < 0 || ch >= kChannelCount) {
        return kChannelOff;
    }
    // The deadline is fixed once, so spurious wakeups and repeated wakeups never extend the total
    // wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock lk(s->mutex);
    auto &c = s->channels[static_cast<std::size_t>(ch)];
    for (;;) {
        if (s->state == SessionState::Freed) {
            return kInvalidSession;
        }
        if (!c.on) {
            return kChannelOff;
        }
        // Queued packets are handed out before the Ended check, so data that arrived before the
        // end is still delivered.
        if (!c.packets.empty() && n > 0 && slots != nullptr) {
            // Everything queued, up to n packets, under one hold of the lock.
            int taken = 0;
            for (; taken < n && !c.packets.empty(); ++taken) {
                const auto pkt = c.packets.front();
                IOTCReadSlot &slot = slots[taken];
                // A packet longer than its slot is cut short and the rest is lost. For example, a
                // 1000-byte packet in a 600-byte slot copies 600 bytes, yet queued_bytes still
                // drops by 1000.
                const int len = static_cast<int>(std::min<std::size_t>(pkt.size(), slot.cap > 0 ? slot.cap : 0));
                if (len > 0 && slot.buf != nullptr) {
                    std::memcpy(slot.buf, pkt.data(), static_cast<std::size_t>(len));
                }
                slot.len = slot.buf != nullptr ? len : 0;
                s->queued_bytes -= pkt.size();
                c.packets.pop();
            }
            const bool resume = s->read_paused && s->queued_bytes < s->buf_size / 2;
            lk.unlock();
            if (resume) {
                resume_reading(*s);
            }
            return taken;
        }
        if (s->state == SessionState::Ended) {
            return s->end_code;
        }
        // A zero timeout only polls.
        if (timeout_ms == 0) {
            return 0;
        }
        // A wakeup at the deadline that comes with new data or a state change loops once more, so
        // that result is reported instead of kTimeout.
        if (c.cv.wait_until(lk, deadline) == std::cv_status::timeout && c.packets.empty() && c.on &&
            s->state != SessionState::Freed && s->state != SessionState::Ended) {
            return kTimeout;
        }
    }
}

namespace {

// Whether a session's channel can be written now: kOk or the code a write
// returns instead.
int writable(const std::shared_ptr<Session> &s, int ch)
{
    if (!s) {
        return kInvalidSession;
    }
    if (ch < 0 || ch >= kChannelCount) {
        return kChannelOff;
    }
    std::lock_guard lk(s->mutex);
    // An Accepting session refuses writes until accept_session marks it Open.
    switch (s->state) {
    case SessionState::Freed:
        return kInvalidSession;
    case SessionState::Ended:
        return s->end_code;
    case SessionState::Accepting:
        return kNotReady;
    case SessionState::Open:
        break;
    }
    return s->channels[static_cast<std::size_t>(ch)].on ? kOk : kChannelOff;
}

} // namespace

int GatewayService::write(int sid, const char *buf, int len, int ch, bool reliable)
{
    if (!state_->initialised) {
        return kNotInitialised;
    }
    const int limit = reliable ? static_cast<int>(kMaxReliablePayload) : static_cast<int>(kMaxUnreliablePayload);
    if (len < 0 || len > limit || (buf == nullptr && len > 0)) {
        return reliable ? kReliableTooLarge : kTooLarge;
    }
    auto s = state_->find(sid);
    if (const int rc = writable(s, ch); rc != kOk) {
        return rc;
    }
    // A zero length returns 0 only after the state checks, so a closed session or a channel that
    // is off still reports its code.
    if (len == 0) {
        return 0;
    }
    std::uint8_t frame[kFrameHeaderSize + kMaxUnreliablePayload];
    put_header(frame, reliable ? FrameType::Reliable : FrameType::Unreliable, static_cast<std::uint8_t>(ch),
               static_cast<std::uint16_t>(len));
    std::memcpy(frame + kFrameHeaderSize, buf, static_cast<std::size_t>(len));
    std::lock_guard io(s->io);
    if (s->bev == nullptr) {
        return kRemoteClosed;
    }
    bufferevent_lock(s->bev);
    // Backlog is the bytes queued but not yet sent. Past the limit, an unreliable packet is
    // counted and dropped with a result of 0, while a reliable one gets kQueueFull. Success gives
    // len for unreliable and 0 for reliable.
    const std::size_t backlog = unsent(s->bev);
    int rc = reliable ? 0 : len;
    if (!reliable && backlog > kUnreliableBacklogLimit) {
        ++state_->unreliable_dropped_tx;
        rc = 0;
    } else if (reliable && backlog > kSendQueueLimit) {
        rc = kQueueFull;
    } else {
        bufferevent_write(s->bev, frame, kFrameHeaderSize + static_cast<std::size_t>(len));
    }
    bufferevent_unlock(s->bev);
    return rc;
}

int GatewayService::write_batch(int sid, const IOTCPacket *pkts, int n, int ch)
{
    if (!state_->initialised) {
        return kNotInitialised;
    }
    auto s = state_->find(sid);
    if (const int rc = writable(s, ch); rc != kOk) {
        return rc;
    }
    // Frames are laid out back to back and appended in one piece per chunk,
    // so the event thread writes them with one system call.
    constexpr int kChunk = 32;
    std::uint8_t frames[kChunk * (kFrameHeaderSize + kMaxUnreliablePayload)];
    std::lock_guard io(s->io);
    if (s->bev == nullptr) {
        return kRemoteClosed;
    }
    int sent = 0;
    bufferevent_lock(s->bev);
    std::size_t backlog = unsent(s->bev);
    // Chunks of 32 bound the stack buffer. Packets with a bad length or a null buffer are skipped
    // without being counted.
    for (int first = 0; first < n; first += kChunk) {
        std::size_t used = 0;
        for (int i = first; i < std::min(n, first + kChunk); ++i) {
            const int len = pkts[i].len;
            if (len <= 0 || len > static_cast<int>(kMaxUnreliablePayload) || pkts[i].buf == nullptr) {
                continue;
            }
            // The rule of a single write, applied as if the packets before
            // this one had been written one by one.
            if (backlog + used > kUnreliableBacklogLimit) {
                ++state_->unreliable_dropped_tx;
                continue;
            }
            put_header(frames + used, FrameType::Unreliable, static_cast<std::uint8_t>(ch),
                       static_cast<std::uint16_t>(len));
            std::memcpy(frames + used + kFrameHeaderSize, pkts[i].buf, static_cast<std::size_t>(len));
            used += kFrameHeaderSize + static_cast<std::size_t>(len);
            ++sent;
        }
        if (used > 0) {
            bufferevent_write(s->bev, frames, used);
            backlog += used;
        }
    }
    bufferevent_unlock(s->bev);
    // Only frames actually appended are counted; skipped and dropped packets are not.
    return sent;
}

} // namespace p2psvc
