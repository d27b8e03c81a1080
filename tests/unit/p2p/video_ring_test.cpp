// The video ring: record layout, wrap-around with odd and even packets, a ring
// that must wait for the worker, and damaged contents.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "p2p/video_ring.h"

namespace {

// A packet of len bytes whose content depends on seed, so that a record read
// back from the wrong place shows.
MediaRecord make_packet(int len, int seed)
{
    MediaRecord rec;
    for (int i = 0; i < len; ++i)
        rec.packet()[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    if (len >= 2)
        rec.packet()[1] = 0x60; // no marker, payload type 96
    return rec;
}

std::vector<uint8_t> bytes_of(const MediaRecord &rec, int len)
{
    return {rec.packet(), rec.packet() + len};
}

void drain_sem()
{
    while (RecordV_sem.try_acquire()) {
    }
}

} // namespace

TEST(VideoRing, RecordHeaderLayout)
{
    struct Case {
        uint16_t len;
        uint32_t total;
        uint8_t pad;
    };
    for (const Case c : {Case{1536, 1546, 0}, Case{1535, 1546, 1}, Case{1, 12, 1}, Case{2, 12, 0}}) {
        MediaRecord rec = make_packet(c.len, 1);
        EXPECT_EQ(fill_media_record_header(rec, 5, c.len, 0x01020304u), c.total);
        const uint8_t *h = rec.bytes.data();
        EXPECT_EQ(h[0] | (h[1] << 8), int(c.total));
        EXPECT_EQ(h[2], 5);
        EXPECT_EQ(h[3], c.pad);
        EXPECT_EQ((std::vector<uint8_t>{h[4], h[5], h[6], h[7]}), (std::vector<uint8_t>{1, 2, 3, 4}));
        EXPECT_EQ((h[8] << 8) | h[9], c.len);
        if (c.pad) {
            EXPECT_EQ(rec.packet()[c.len], 0);
        }
    }
}

TEST(VideoRing, SmallRingWrapsWithOddAndEvenRecords)
{
    std::vector<uint8_t> storage(4000);
    std::atomic<uint32_t> tp{0}, bp{0};
    MediaRing ring(storage, tp, bp);
    EXPECT_EQ(ring.free_space(), 3999u);

    // Lengths chosen so that records end at every kind of place, including
    // exactly at the end of the ring and with the header split by the end.
    const int lengths[] = {1535, 1, 777, 1536, 2, 1385, 999, 13, 1536, 1535, 400, 1001, 3, 1200};
    std::vector<std::pair<int, std::vector<uint8_t>>> queued;
    int seed = 0;
    for (int round = 0; round < 40; ++round) {
        for (int len : lengths) {
            MediaRecord rec = make_packet(len, ++seed);
            const uint32_t total = fill_media_record_header(rec, seed % 8, static_cast<uint16_t>(len), 0);
            while (ring.free_space() < total) {
                MediaRecord out;
                int sid = -1;
                const int n = ring.read(&sid, out);
                ASSERT_GT(n, 0);
                ASSERT_FALSE(queued.empty());
                EXPECT_EQ(sid, queued.front().first);
                ASSERT_EQ(bytes_of(out, n), queued.front().second);
                queued.erase(queued.begin());
            }
            ring.write(rec.bytes.data(), total);
            queued.emplace_back(seed % 8, bytes_of(rec, len));
            ASSERT_EQ(tp.load() % 2, 0u); // records keep the indexes even
        }
    }
    for (const auto &[want_sid, want] : queued) {
        MediaRecord out;
        int sid = -1;
        const int n = ring.read(&sid, out);
        EXPECT_EQ(sid, want_sid);
        ASSERT_EQ(bytes_of(out, n), want);
    }
    MediaRecord out;
    int sid = -1;
    EXPECT_EQ(ring.read(&sid, out), 0);
    EXPECT_EQ(tp.load(), bp.load());
}

TEST(VideoRing, DamagedRecordEmptiesTheRing)
{
    std::vector<uint8_t> storage(256);
    std::atomic<uint32_t> tp{0}, bp{0};
    MediaRing ring(storage, tp, bp);
    MediaRecord rec = make_packet(20, 3);
    const uint32_t total = fill_media_record_header(rec, 1, 20, 0);
    struct Damage {
        int offset;
        uint8_t value;
    };
    // Length past what is queued, odd length, pad flag wrong, SID out of
    // range, packet length that disagrees with the record length.
    for (const Damage d : {Damage{0, 200}, Damage{0, 31}, Damage{3, 1}, Damage{2, 9}, Damage{9, 21}}) {
        MediaRecord bad = rec;
        bad.bytes[d.offset] = d.value;
        ring.write(bad.bytes.data(), total);
        ring.write(rec.bytes.data(), total);
        MediaRecord out;
        int sid = -1;
        EXPECT_EQ(ring.read(&sid, out), 0) << "offset " << d.offset;
        EXPECT_EQ(ring.used(), 0u);
        // The ring is usable again at once.
        ring.write(rec.bytes.data(), total);
        EXPECT_EQ(ring.read(&sid, out), 20);
        EXPECT_EQ(bytes_of(out, 20), bytes_of(rec, 20));
    }
}

TEST(VideoRing, PushSetsPayloadTypeAndKeepsMarker)
{
    drain_sem();
    struct Case {
        uint8_t byte1;
        int pt;
        uint8_t expected;
    };
    for (const Case c :
         {Case{0xE0, 97, 0xE1}, Case{0x60, 97, 0x61}, Case{0xE0, 0, 0xE0}, Case{0x60, 0xFF, 0x7F}}) {
        MediaRecord rec = make_packet(100, 2);
        rec.packet()[1] = c.byte1;
        push_RecordVDataQ(3, 100, &rec, c.pt);
        EXPECT_TRUE(RecordV_sem.try_acquire());
        MediaRecord out;
        int sid = -1;
        ASSERT_EQ(pop_RecordVDataQ(&sid, &out), 100);
        EXPECT_EQ(sid, 3);
        EXPECT_EQ(out.packet()[1], c.expected);
        EXPECT_EQ(out.packet()[2], rec.packet()[2]);
    }
}

TEST(VideoRing, PushRefusesLengthsAndSessionsOutOfRange)
{
    drain_sem();
    MediaRecord rec = make_packet(VIDEO_PACKET_MAX, 4);
    push_RecordVDataQ(0, 0, &rec, 0);
    push_RecordVDataQ(0, VIDEO_PACKET_MAX + 1, &rec, 0);
    push_RecordVDataQ(8, 10, &rec, 0);
    push_RecordVDataQ(-1, 10, &rec, 0);
    push_RecordVDataQ(0, 10, nullptr, 0);
    EXPECT_FALSE(RecordV_sem.try_acquire());
    MediaRecord out;
    int sid = -1;
    EXPECT_EQ(pop_RecordVDataQ(&sid, &out), 0);
}

// A producer that outruns the worker waits for room instead of overwriting
// queued video; every packet arrives whole and in order.
TEST(VideoRingConcurrency, FullRingWaitsForTheWorker)
{
    drain_sem();
    constexpr int PACKETS = 6000; // about 9 MiB: more than the ring holds
    std::atomic<bool> failed{false};
    std::atomic<int> received{0};
    std::thread worker([&] {
        // Start late so that the producer finds the ring full.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        for (int i = 0; i < PACKETS; ++i) {
            RecordV_sem.acquire();
            MediaRecord out;
            int sid = -1;
            const int len = 1535 + (i & 1);
            const int n = pop_RecordVDataQ(&sid, &out);
            const MediaRecord want = make_packet(len, i);
            if (n != len || sid != i % 8 || bytes_of(out, n) != bytes_of(want, len)) {
                failed = true;
                return;
            }
            received = i + 1;
        }
    });
    for (int i = 0; i < PACKETS && !failed; ++i) {
        MediaRecord rec = make_packet(1535 + (i & 1), i);
        push_RecordVDataQ(i % 8, static_cast<uint16_t>(1535 + (i & 1)), &rec, 0);
    }
    worker.join();
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(received.load(), PACKETS);
    EXPECT_EQ(RecordVQtp.load(), RecordVQbp.load());
}
