// The video ring between the event loop (producer: LAN video packets) and the
// video worker (consumer: recording and the send to the app). Records are the
// media records below; the ring holds 8 MiB so that a slow P2P link does not
// stall the LAN side.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <semaphore>
#include <span>

/// Largest LAN video datagram taken in.
inline constexpr int VIDEO_PACKET_MAX = 1536;
/// Bytes in front of the packet in a media record.
inline constexpr int MEDIA_RECORD_HEADER = 10;
/// Size of the video ring.
inline constexpr uint32_t RECORDV_Q_SIZE = 8388608;

/// One LAN video packet as it travels through the video ring. Fields, all
/// written by push_RecordVDataQ:
///   0  16-bit LE  record length: packet length + 10 (+ 11 when it is odd)
///   2  8-bit      SID
///   3  8-bit      1 when one filler byte follows the packet
///   4  32-bit BE  arrival time in milliseconds (wrapping)
///   8  16-bit BE  packet length
///  10  n          the RTP packet
/// Bytes 4.. are also the entry format of the recording file.
struct MediaRecord {
    std::array<uint8_t, MEDIA_RECORD_HEADER + VIDEO_PACKET_MAX + 1> bytes{};

    uint8_t *packet() { return bytes.data() + MEDIA_RECORD_HEADER; }
    const uint8_t *packet() const { return bytes.data() + MEDIA_RECORD_HEADER; }
};

/// Fills the header of rec for a packet of len bytes (len <= VIDEO_PACKET_MAX)
/// from session sid that arrived at now_ms; clears the filler byte of an odd
/// packet. Returns the record length.
uint32_t fill_media_record_header(MediaRecord &rec, int sid, uint16_t len, uint32_t now_ms);

/// A byte ring of whole media records over caller-owned storage, with one
/// producer (serialised by the caller) and one consumer. The consumer reads the
/// producer's index without a lock: the write index is published only after
/// the record is in place.
class MediaRing {
public:
    MediaRing(std::span<uint8_t> storage, std::atomic<uint32_t> &write_index,
              std::atomic<uint32_t> &read_index)
        : buf_(storage), tp_(write_index), bp_(read_index)
    {
    }

    /// Bytes that can be written now (size - 1 - used).
    uint32_t free_space() const;
    /// Bytes queued.
    uint32_t used() const;
    /// Appends n bytes (n <= free_space()), splitting them at the end of the ring.
    void write(const uint8_t *src, uint32_t n);
    /// Copies the oldest record into out and frees its bytes. Returns the packet
    /// length with *sid set, or 0 when the ring is empty. A record whose header
    /// cannot be right (torn or foreign bytes) empties the ring and returns 0.
    int read(int *sid, MediaRecord &out);

private:
    void copy_out(uint32_t from, uint8_t *dst, uint32_t n) const;

    std::span<uint8_t> buf_;
    std::atomic<uint32_t> &tp_;
    std::atomic<uint32_t> &bp_;
};

extern std::array<uint8_t, RECORDV_Q_SIZE> RecordV_Q;
extern std::atomic<uint32_t> RecordVQtp;      ///< write index, byte offset
extern std::atomic<uint32_t> RecordVQbp;      ///< read index, byte offset
extern std::mutex RecordV_mutex;              ///< serialises producers
extern std::counting_semaphore<> RecordV_sem; ///< counts queued records

/// Queues one LAN video packet of session sid: rec's bytes 10.. hold the
/// packet of len bytes (1..VIDEO_PACKET_MAX; other lengths are dropped). Fills
/// the header, sets the payload type to pt when pt is non-zero, waits in 100 ms
/// steps while the ring has no room, then wakes the worker. Loop thread only.
void push_RecordVDataQ(int sid, uint16_t len, MediaRecord *rec, int pt);

/// Takes the oldest record out of the video ring into rec. Returns the packet
/// length with *sid set, or 0 when the ring is empty. Worker thread only.
int pop_RecordVDataQ(int *sid, MediaRecord *rec);
