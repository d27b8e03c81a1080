/*
 * Keeps one channel's waiting packets as length-prefixed records in a single byte ring. push
 * reserves a record at the tail, either after the newest packet, at offset 0 when only the space
 * below the oldest packet is big enough (the ring is then wrapped), or after grow has moved
 * everything into a larger ring. front and pop work at the head, and pop goes back to offset 0
 * once the head reaches top_, where the upper run ends. Whenever the queue becomes empty, head and
 * tail return to 0, so the ring is reused from its start.
 */
#include "p2psvc/packet_queue.h"

#include <algorithm>
#include <cstring>

namespace p2psvc::gateway {

std::size_t PacketQueue::record_at(std::size_t pos) const
{
    std::uint16_t len = 0;
    // The length is stored in host byte order; memcpy reads it whatever its alignment.
    std::memcpy(&len, ring_.data() + pos, kLenSize);
    return len;
}

std::uint8_t *PacketQueue::push(std::size_t len)
{
    // Longer lengths are cut to kMaxPacket so that the length fits in the two-byte prefix.
    len = std::min(len, kMaxPacket);
    const std::size_t need = kLenSize + len;
    if (count_ == 0) {
        head_ = tail_ = 0;
        wrapped_ = false;
    }
    if (!wrapped_) {
        if (ring_.size() - tail_ < need) {
            // Example: ring 8192, head 4000, tail 8000, need 502 gives 192 bytes above and 4000
            // below, so the ring wraps.
            if (head_ >= need) {
                // Too little room above the last packet, enough below the first.
                top_ = tail_;
                tail_ = 0;
                wrapped_ = true;
            } else {
                grow(need);
            }
        }
    } else if (head_ - tail_ < need) {
        grow(need);
    }
    const auto len16 = static_cast<std::uint16_t>(len);
    std::uint8_t *rec = ring_.data() + tail_;
    std::memcpy(rec, &len16, kLenSize);
    tail_ += need;
    ++count_;
    payload_bytes_ += len;
    return rec + kLenSize;
}

std::span<const std::uint8_t> PacketQueue::front() const
{
    return {ring_.data() + head_ + kLenSize, record_at(head_)};
}

void PacketQueue::pop()
{
    const std::size_t len = record_at(head_);
    head_ += kLenSize + len;
    --count_;
    payload_bytes_ -= len;
    if (count_ == 0) {
        head_ = tail_ = 0;
        wrapped_ = false;
    } else if (wrapped_ && head_ == top_) {
        head_ = 0;
        wrapped_ = false;
    }
}

void PacketQueue::clear()
{
    head_ = tail_ = top_ = 0;
    wrapped_ = false;
    count_ = 0;
    payload_bytes_ = 0;
}

void PacketQueue::release()
{
    clear();
    // Swapping with an empty vector frees the memory; clear alone keeps it.
    std::vector<std::uint8_t>().swap(ring_);
}

void PacketQueue::grow(std::size_t need)
{
    const std::size_t used = wrapped_ ? (top_ - head_) + tail_ : tail_ - head_;
    // The size at least doubles and is never below 8 KiB; for example, 8192 bytes holding 8000
    // bytes of records and needing 502 more becomes 16384.
    std::size_t size = std::max(kMinRing, ring_.size() * 2);
    while (size < used + need) {
        size *= 2;
    }
    std::vector<std::uint8_t> bigger(size);
    // The packets move to the bottom of the new ring, oldest first.
    if (wrapped_) {
        // The upper run is copied before the lower one, which keeps the packets in order.
        const std::size_t upper = top_ - head_;
        std::memcpy(bigger.data(), ring_.data() + head_, upper);
        std::memcpy(bigger.data() + upper, ring_.data(), tail_);
    } else if (used > 0) {
        std::memcpy(bigger.data(), ring_.data() + head_, used);
    }
    ring_.swap(bigger);
    head_ = 0;
    tail_ = used;
    top_ = 0;
    wrapped_ = false;
}

} // namespace p2psvc::gateway
