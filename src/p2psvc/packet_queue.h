// The packets of one channel that wait for the channel's reader, kept back to
// back in one ring of bytes. A packet costs no allocation of its own: the
// ring grows (to twice its size) only when a packet does not fit, so once a
// session's traffic has found its level, packets are copied straight from the
// connection's input into the ring and from the ring into the reader's buffer.
//
// Not locked: the session's lock guards the queues of its channels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace p2psvc::gateway {

class PacketQueue {
public:
    /// Largest packet the queue takes.
    static constexpr std::size_t kMaxPacket = 0xFFFF;

    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    /// Bytes of the packets queued (their lengths only).
    std::size_t payload_bytes() const { return payload_bytes_; }
    /// Bytes the ring holds room for.
    std::size_t capacity() const { return ring_.size(); }

    /// Makes room for a packet of len bytes (at most kMaxPacket) at the back
    /// and counts it: the caller fills the len bytes it points to before the
    /// packet is read.
    std::uint8_t *push(std::size_t len);
    /// The oldest packet; the queue must not be empty.
    std::span<const std::uint8_t> front() const;
    void pop();
    /// Drops every packet and keeps the room.
    void clear();
    /// Drops every packet and gives the room back.
    void release();

private:
    static constexpr std::size_t kLenSize = 2;
    static constexpr std::size_t kMinRing = 8 * 1024;

    std::size_t record_at(std::size_t pos) const;
    void grow(std::size_t need);

    // Records are [length, 2 bytes][packet]. Unwrapped, they lie in
    // [head_, tail_); wrapped, in [head_, top_) and then [0, tail_).
    std::vector<std::uint8_t> ring_;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    std::size_t top_ = 0;
    bool wrapped_ = false;
    std::size_t count_ = 0;
    std::size_t payload_bytes_ = 0;
};

} // namespace p2psvc::gateway
