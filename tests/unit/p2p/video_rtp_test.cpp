// Fitting LAN video packets to the P2P layer (split points, FU-A bits, marker,
// sequence numbers per session) and the H.264 classification.
#include <algorithm>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "p2p/video_relay.h"
#include "p2p/video_rtp.h"

namespace {

struct Sent {
    int sid;
    std::vector<uint8_t> bytes;
};

// An RTP packet of len bytes: payload type 96, sequence 0x1234, then the two
// given bytes at 12 and 13 and a counting pattern after them.
std::vector<uint8_t> rtp_packet(int len, uint8_t b12, uint8_t b13, bool marker)
{
    std::vector<uint8_t> p(len);
    p[0] = 0x80;
    p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | 96);
    p[2] = 0x12;
    p[3] = 0x34;
    for (int i = 4; i < len; ++i)
        p[i] = static_cast<uint8_t>(i * 13);
    if (len > 12)
        p[12] = b12;
    if (len > 13)
        p[13] = b13;
    return p;
}

int send(int sid, std::vector<uint8_t> pkt, int pt, std::vector<Sent> &out)
{
    return video_rtp::package_send(sid, pkt.data(), static_cast<int>(pkt.size()), pt,
                                   [&](int s, const uint8_t *b, int n) {
                                       out.push_back({s, {b, b + n}});
                                       return n;
                                   });
}

uint16_t seq_of(const std::vector<uint8_t> &p)
{
    return static_cast<uint16_t>((p[2] << 8) | p[3]);
}

} // namespace

TEST(VideoRtp, SplitPointsOfLongPackets)
{
    struct Case {
        int len;
        std::vector<int> pieces;
    };
    const Case cases[] = {
        {100, {100}}, {1384, {1384}}, {1385, {692, 707}}, {1387, {694, 707}}, {1536, {768, 782}},
    };
    for (const Case &c : cases) {
        std::vector<Sent> out;
        const int sent = send(2, rtp_packet(c.len, 0x7C, 0x85, false), 0, out);
        std::vector<int> sizes;
        int total = 0;
        for (const Sent &s : out) {
            sizes.push_back(static_cast<int>(s.bytes.size()));
            total += static_cast<int>(s.bytes.size());
            EXPECT_EQ(s.sid, 2);
        }
        EXPECT_EQ(sizes, c.pieces) << c.len;
        EXPECT_EQ(sent, total);
    }
}

TEST(VideoRtp, FuASplitMovesStartEndAndMarker)
{
    struct Case {
        uint8_t fu_header; // start bit and NAL type of the incoming fragment
        bool marker;
        uint8_t first_fu, second_fu;
        bool first_marker, second_marker;
    };
    const Case cases[] = {
        {0x85, true, 0x85, 0x45, false, true},   // whole picture in one packet
        {0x85, false, 0x85, 0x05, false, false}, // first fragment
        {0x05, false, 0x05, 0x05, false, false}, // middle fragment
        {0x45, true, 0x05, 0x45, false, true},   // last fragment (end bit and marker)
        {0x45, false, 0x05, 0x45, false, false}, // last fragment of a slice, more slices follow
        {0x05, true, 0x05, 0x45, false, true},   // marker without end bit: the end all the same
    };
    for (const Case &c : cases) {
        const std::vector<uint8_t> original = rtp_packet(1536, 0x7C, c.fu_header, c.marker);
        std::vector<Sent> out;
        send(0, original, 0, out);
        ASSERT_EQ(out.size(), 2u);
        const auto &a = out[0].bytes;
        const auto &b = out[1].bytes;
        EXPECT_EQ(a[13], c.first_fu);
        EXPECT_EQ(b[13], c.second_fu);
        EXPECT_EQ((a[1] & 0x80) != 0, c.first_marker);
        EXPECT_EQ((b[1] & 0x80) != 0, c.second_marker);
        EXPECT_EQ(a[1] & 0x7F, 96);
        EXPECT_EQ(b[1] & 0x7F, 96);
        EXPECT_EQ(uint16_t(seq_of(a) + 1), seq_of(b));
        // Headers other than sequence, marker and FU header are kept; the
        // payloads are the two halves of the original payload.
        EXPECT_EQ(std::vector<uint8_t>(a.begin() + 4, a.begin() + 13),
                  std::vector<uint8_t>(original.begin() + 4, original.begin() + 13));
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + 4, b.begin() + 13),
                  std::vector<uint8_t>(original.begin() + 4, original.begin() + 13));
        EXPECT_EQ(std::vector<uint8_t>(a.begin() + 14, a.end()),
                  std::vector<uint8_t>(original.begin() + 14, original.begin() + 768));
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + 14, b.end()),
                  std::vector<uint8_t>(original.begin() + 768, original.end()));
    }
}

TEST(VideoRtp, LongSingleNalBecomesAFuAPair)
{
    // A 1450-byte IDR slice sent as a single NAL unit with the marker set.
    const std::vector<uint8_t> original = rtp_packet(1450, 0x65, 0x88, true);
    std::vector<Sent> out;
    send(4, original, 0, out);
    ASSERT_EQ(out.size(), 2u);
    const auto &a = out[0].bytes;
    const auto &b = out[1].bytes;
    EXPECT_EQ(a[12], 0x7C); // NRI of the NAL kept, type FU-A
    EXPECT_EQ(b[12], 0x7C);
    EXPECT_EQ(a[13], 0x85); // start, NAL type 5
    EXPECT_EQ(b[13], 0x45); // end, NAL type 5
    EXPECT_EQ(a[1], 96);
    EXPECT_EQ(b[1], 0x80 | 96);
    EXPECT_EQ(uint16_t(seq_of(a) + 1), seq_of(b));
    // Reassembled, the fragments give back the NAL unit's payload.
    std::vector<uint8_t> payload(a.begin() + 14, a.end());
    payload.insert(payload.end(), b.begin() + 14, b.end());
    EXPECT_EQ(payload, std::vector<uint8_t>(original.begin() + 13, original.end()));
    EXPECT_LE(a.size(), 1388u);
    EXPECT_LE(b.size(), 1388u);
}

TEST(VideoRtp, PayloadTypeOverride)
{
    for (int len : {200, 1536}) {
        std::vector<Sent> out;
        send(1, rtp_packet(len, 0x7C, 0x85, true), 0xE3, out); // masked to 7 bits
        for (const Sent &s : out)
            EXPECT_EQ(s.bytes[1] & 0x7F, 0x63) << len;
        EXPECT_EQ(out.back().bytes[1] & 0x80, 0x80);
    }
}

TEST(VideoRtp, SequenceNumbersRunPerSession)
{
    video_SeqCnt[6] = 0xFFFE; // also crosses the 16-bit wrap
    video_SeqCnt[7] = 500;
    std::vector<Sent> out;
    send(6, rtp_packet(100, 0x41, 0, false), 0, out);
    send(7, rtp_packet(100, 0x41, 0, false), 0, out);
    send(6, rtp_packet(1536, 0x7C, 0x05, false), 0, out);
    send(7, rtp_packet(1536, 0x7C, 0x05, false), 0, out);
    send(6, rtp_packet(100, 0x41, 0, false), 0, out);
    std::vector<uint16_t> seq6, seq7;
    for (const Sent &s : out)
        (s.sid == 6 ? seq6 : seq7).push_back(seq_of(s.bytes));
    EXPECT_EQ(seq6, (std::vector<uint16_t>{0xFFFF, 0x0000, 0x0001, 0x0002}));
    EXPECT_EQ(seq7, (std::vector<uint16_t>{501, 502, 503}));
}

TEST(VideoRtp, TinyAndEmptyPackets)
{
    std::vector<Sent> out;
    EXPECT_EQ(send(0, {}, 0, out), -1);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(send(0, {0x80, 0x60}, 97, out), 2); // too short for a sequence number
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, (std::vector<uint8_t>{0x80, 0x61}));
}

TEST(VideoRtp, SeedingPutsCountersInRange)
{
    av_stream_init();
    for (const auto &c : video_SeqCnt) {
        EXPECT_GE(c.load(), 1000u);
        EXPECT_LE(c.load(), 10999u);
    }
}

TEST(VideoClassify, H264PacketClasses)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> pkt;
        int code;
        int frag; // -1: not set
    };
    auto rtp = [](uint8_t b0, uint8_t b1, std::vector<uint8_t> tail) {
        // Sized once and filled: g++ 12 at -O3 warns falsely (-Warray-bounds)
        // about inserting into a vector built from an initializer list.
        std::vector<uint8_t> p(12 + tail.size(), 0);
        p[0] = b0;
        p[1] = b1;
        p[3] = 1;
        std::copy(tail.begin(), tail.end(), p.begin() + 12);
        return p;
    };
    const Case cases[] = {
        {"SEI", rtp(0x80, 0x60, {0x06, 0}), 6, 0},
        {"SPS", rtp(0x80, 0x60, {0x67, 0}), 7, 0},
        {"PPS", rtp(0x80, 0xE0, {0x68, 0}), 8, 0},
        {"slice", rtp(0x80, 0x60, {0x41, 0}), 29, 0},
        {"padding bit ignored", rtp(0xA0, 0x60, {0x67}), 7, 0},
        {"IDR first", rtp(0x80, 0x60, {0x7C, 0x85}), 28, 1},
        {"IDR middle", rtp(0x80, 0x60, {0x7C, 0x05}), 28, 2},
        {"IDR last", rtp(0x80, 0xE0, {0x7C, 0x45}), 28, 3},
        {"SPS fragment", rtp(0x80, 0x60, {0x7C, 0x87}), 38, 1},
        {"other fragment", rtp(0x80, 0x60, {0x5C, 0x81}), 29, 1},
        {"NAL type 0", rtp(0x80, 0x60, {0x00, 0}), -1, -1},
        {"STAP-A", rtp(0x80, 0x60, {0x78, 0}), -1, -1},
        {"FU-B", rtp(0x80, 0x60, {0x7D, 0}), -1, -1},
        {"CSRC", rtp(0x81, 0x60, {0x67, 0}), -1, -1},
        {"version 1", rtp(0x40, 0x60, {0x67, 0}), -1, -1},
        {"FU-A without FU header", rtp(0x80, 0x60, {0x7C}), -1, -1},
        {"no payload", rtp(0x80, 0x60, {}), -1, -1},
        // Extension of one word: FU header at 12 + 4 + 4 + 1 = 21.
        {"extension IDR", rtp(0x90, 0xE0, {0x80, 0x00, 0, 1, 9, 9, 9, 9, 0x7C, 0x85}), 28, 3},
        {"extension SPS", rtp(0x90, 0x60, {0x80, 0x00, 0, 1, 9, 9, 9, 9, 0x7C, 0x87}), 38, 1},
        {"extension, no FU header", rtp(0x90, 0x60, {0x80, 0x00, 0, 1, 9, 9, 9, 9, 0x7C}), -1, -1},
        {"extension length past packet", rtp(0x90, 0x60, {0x80, 0x00, 0xFF, 0xFF, 0x7C, 0x85}), -1, -1},
        {"extension, profile low bits set", rtp(0x90, 0x60, {0xBF, 0xE0, 0, 0, 0x7C, 0x85}), -1, -1},
    };
    for (const Case &c : cases) {
        uint8_t frag = 0xAA;
        EXPECT_EQ(video_streaming_pars(c.pkt.data(), static_cast<int>(c.pkt.size()), &frag), c.code)
            << c.what;
        if (c.frag >= 0) {
            EXPECT_EQ(frag, c.frag) << c.what;
        }
    }
    uint8_t frag = 0;
    EXPECT_EQ(video_streaming_pars(nullptr, 100, &frag), -1);
}
