// The video ring: the loop thread copies each LAN video packet in once, the
// video worker copies it out once. Only the producer side is locked; the worker
// is the only reader.
#include "p2p/video_ring.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <sys/time.h>

#include "p2p/session_table.h"

std::array<uint8_t, RECORDV_Q_SIZE> RecordV_Q;
std::atomic<uint32_t> RecordVQtp{0};
std::atomic<uint32_t> RecordVQbp{0};
std::mutex RecordV_mutex;
std::counting_semaphore<> RecordV_sem{0};

namespace {

constexpr uint32_t RECORD_MAX = MEDIA_RECORD_HEADER + VIDEO_PACKET_MAX + 1;

// Built on first call over the global storage and indices, so the push and pop sides share one
// ring.
MediaRing &video_ring()
{
    static MediaRing ring(RecordV_Q, RecordVQtp, RecordVQbp);
    return ring;
}

// Wall-clock milliseconds cut to 32 bits; the value wraps modulo 2^32.
uint32_t arrival_ms()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<uint32_t>(tv.tv_sec) * 1000u + static_cast<uint32_t>(tv.tv_usec / 1000);
}

} // namespace

// An odd packet gets one zero filler byte so the record length stays even: len 101 gives total 101
// + 10 + 1 = 112 and h[3] = 1, while len 100 gives 110.
uint32_t fill_media_record_header(MediaRecord &rec, int sid, uint16_t len, uint32_t now_ms)
{
    const bool odd = (len & 1) != 0;
    const uint32_t total = len + MEDIA_RECORD_HEADER + (odd ? 1 : 0);
    uint8_t *h = rec.bytes.data();
    h[0] = static_cast<uint8_t>(total);
    h[1] = static_cast<uint8_t>(total >> 8);
    h[2] = static_cast<uint8_t>(sid);
    h[3] = odd ? 1 : 0;
    h[4] = static_cast<uint8_t>(now_ms >> 24);
    h[5] = static_cast<uint8_t>(now_ms >> 16);
    h[6] = static_cast<uint8_t>(now_ms >> 8);
    h[7] = static_cast<uint8_t>(now_ms);
    h[8] = static_cast<uint8_t>(len >> 8);
    h[9] = static_cast<uint8_t>(len);
    if (odd)
        rec.packet()[len] = 0;
    return total;
}

// Adding size before subtracting keeps the difference non-negative after the write index has
// wrapped: size 8, tp 2, bp 6 gives (2 + 8 - 6) % 8 = 4.
uint32_t MediaRing::used() const
{
    const auto size = static_cast<uint32_t>(buf_.size());
    const uint32_t tp = tp_.load(std::memory_order_acquire);
    const uint32_t bp = bp_.load(std::memory_order_acquire);
    return (tp + size - bp) % size;
}

// One byte always stays empty so that tp == bp can only mean an empty ring.
uint32_t MediaRing::free_space() const
{
    return static_cast<uint32_t>(buf_.size()) - 1 - used();
}

// The caller must have checked n <= free_space(); nothing here guards against overwriting unread
// bytes.
void MediaRing::write(const uint8_t *src, uint32_t n)
{
    const auto size = static_cast<uint32_t>(buf_.size());
    const uint32_t tp = tp_.load(std::memory_order_relaxed);
    // first is the part that fits before the end of the ring; the second memcpy copies the rest
    // from offset 0, or nothing when n fits.
    const uint32_t first = std::min(n, size - tp);
    std::memcpy(buf_.data() + tp, src, first);
    std::memcpy(buf_.data(), src + first, n - first);
    // Publish only once the bytes are in place: the reader trusts what lies
    // between its index and this one.
    tp_.store((tp + n) % size, std::memory_order_release);
}

void MediaRing::copy_out(uint32_t from, uint8_t *dst, uint32_t n) const
{
    const auto size = static_cast<uint32_t>(buf_.size());
    const uint32_t first = std::min(n, size - from);
    std::memcpy(dst, buf_.data() + from, first);
    std::memcpy(dst + first, buf_.data(), n - first);
}

int MediaRing::read(int *sid, MediaRecord &out)
{
    const uint32_t queued = used();
    if (queued == 0)
        return 0;
    const auto size = static_cast<uint32_t>(buf_.size());
    const uint32_t bp = bp_.load(std::memory_order_relaxed);
    uint8_t *h = out.bytes.data();
    // With fewer than 10 bytes queued, h keeps stale bytes, but sane then fails on its first test.
    if (queued >= MEDIA_RECORD_HEADER)
        copy_out(bp, h, MEDIA_RECORD_HEADER);
    const uint32_t total = h[0] | (h[1] << 8);
    const int len = (h[8] << 8) | h[9];
    const bool odd = (len & 1) != 0;
    const bool sane = queued >= MEDIA_RECORD_HEADER && total <= queued && total <= RECORD_MAX && len >= 1 &&
                      total == len + MEDIA_RECORD_HEADER + (odd ? 1u : 0u) && h[3] == (odd ? 1 : 0) &&
                      h[2] < P2P_SESSIONS;
    if (!sane) {
        // Only a broken producer gets here; dropping what is queued is the one
        // way back to a record boundary.
        bp_.store(tp_.load(std::memory_order_acquire), std::memory_order_release);
        return 0;
    }
    copy_out((bp + MEDIA_RECORD_HEADER) % size, out.packet(), total - MEDIA_RECORD_HEADER);
    // The read index moves only after the copy, with release order, so the producer reuses the
    // bytes only once they are out.
    bp_.store((bp + total) % size, std::memory_order_release);
    *sid = h[2];
    return len;
}

void push_RecordVDataQ(int sid, uint16_t len, MediaRecord *rec, int pt)
{
    // Out-of-range lengths, SIDs or a null record are dropped silently, without waking the worker.
    if (rec == nullptr || len < 1 || len > VIDEO_PACKET_MAX || sid < 0 || sid >= P2P_SESSIONS)
        return;
    const uint32_t total = fill_media_record_header(*rec, sid, len, arrival_ms());
    {
        std::lock_guard lock(RecordV_mutex);
        MediaRing &ring = video_ring();
        // The worker makes room; until then the loop waits rather than drop video.
        while (ring.free_space() < total)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Only the low 7 bits change; the marker bit is kept.
        if (pt != 0 && len >= 2)
            rec->packet()[1] = static_cast<uint8_t>((rec->packet()[1] & 0x80) | (pt & 0x7F));
        ring.write(rec->bytes.data(), total);
    }
    // One release per queued record, matching one read per wake on the worker side.
    RecordV_sem.release();
}

int pop_RecordVDataQ(int *sid, MediaRecord *rec)
{
    return video_ring().read(sid, *rec);
}
