// The command workers' byte ring (see record_ring.h).
#include "p2p/record_ring.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "p2p/session_table.h"

namespace {

// Length of one wait step in push: a waiting producer rechecks the room at least this often, even
// when no wake-up comes from the worker.
constexpr auto kWaitStep = std::chrono::milliseconds(100);

} // namespace

int RecordRing::used() const
{
    const int size = static_cast<int>(q_.size());
    // Adding size before the modulo keeps the count non-negative once the write index has wrapped:
    // with size 8, tp 2 and bp 6 it gives (2 - 6 + 8) % 8 = 4.
    return (tp_.load(std::memory_order_acquire) - bp_.load(std::memory_order_acquire) + size) % size;
}

void RecordRing::copy_in(int at, const void *src, int n)
{
    const int size = static_cast<int>(q_.size());
    // Splits the copy at the end of storage: with size 8, at 6 and n 4, two bytes go to 6..7 and
    // two to 0..1; without a wrap the second copy moves zero bytes.
    const int first = std::min(n, size - at);
    std::memcpy(q_.data() + at, src, static_cast<std::size_t>(first));
    std::memcpy(q_.data(), static_cast<const char *>(src) + first, static_cast<std::size_t>(n - first));
}

void RecordRing::copy_out(int at, void *dst, int n) const
{
    const int size = static_cast<int>(q_.size());
    const int first = std::min(n, size - at);
    std::memcpy(dst, q_.data() + at, static_cast<std::size_t>(first));
    std::memcpy(static_cast<char *>(dst) + first, q_.data(), static_cast<std::size_t>(n - first));
}

int RecordRing::push(int sid, int len, const char *data, int max_waits)
{
    // A record longer than max_record() could never fit even in an empty ring, so it is refused at
    // once rather than waited for.
    if (!tutk_sid_valid(sid) || len < 0 || len > max_record() || (len > 0 && data == nullptr))
        return -1;
    const int size = static_cast<int>(q_.size());
    std::lock_guard lock(mutex_);
    const int tp = tp_.load(std::memory_order_relaxed);
    auto room = [&] {
        const int used = (tp - bp_.load(std::memory_order_acquire) + size) % size;
        return size - 1 - used;
    };
    if (room() < len + kHeader) {
        // Woken by the worker as soon as it takes a record, so that a full
        // ring costs the stream no more than the worker's own pace.
        const auto deadline = std::chrono::steady_clock::now() + max_waits * kWaitStep;
        waiting_.store(true);
        while (room() < len + kHeader) {
            // A negative max_waits skips the deadline entirely; max_waits 0 gives a deadline
            // already past, so a full ring returns -2 on the first check.
            if (max_waits >= 0 && std::chrono::steady_clock::now() >= deadline) {
                waiting_.store(false);
                return -2;
            }
            (void)taken_.try_acquire_for(kWaitStep);
        }
        waiting_.store(false);
    }
    const auto n = static_cast<std::uint32_t>(len);
    const std::array<std::uint8_t, kHeader> header = {
        static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
        static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(sid)};
    // Header and data are in place before tp_ is stored with release, so the worker's acquire load
    // never shows it bytes not yet written.
    copy_in(tp, header.data(), kHeader);
    copy_in((tp + kHeader) % size, data, len);
    tp_.store((tp + kHeader + len) % size, std::memory_order_release);
    return 0;
}

int RecordRing::pop(int *sid, char *buf)
{
    const int size = static_cast<int>(q_.size());
    const int bp = bp_.load(std::memory_order_relaxed);
    const int used = (tp_.load(std::memory_order_acquire) - bp + size) % size;
    if (used < kHeader)
        return 0;
    std::array<std::uint8_t, kHeader> header{};
    copy_out(bp, header.data(), kHeader);
    const std::uint32_t n = header[0] | (header[1] << 8) | (header[2] << 16) |
                            (static_cast<std::uint32_t>(header[3]) << 24);
    // A length larger than what is queued means the record is incomplete; bp_ stays put so a later
    // call reads it whole.
    if (n > static_cast<std::uint32_t>(used - kHeader))
        return 0;
    const int len = static_cast<int>(n);
    *sid = header[4];
    copy_out((bp + kHeader) % size, buf, len);
    buf[len] = '\0';
    // The read index moves only after the data is copied out, so a producer cannot overwrite bytes
    // still being read.
    bp_.store((bp + kHeader + len) % size, std::memory_order_seq_cst);
    // The worker signals only while a producer waits, so an uncontended ring does not pile up
    // semaphore counts.
    if (waiting_.load())
        taken_.release();
    return len;
}
