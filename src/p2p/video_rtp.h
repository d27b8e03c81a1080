// Internal to the video relay: the packetiser behind p2p_video_rtp_package_send,
// with the P2P write handed in so that the split can be checked byte for byte.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "p2p/video_relay.h"

namespace video_rtp {

inline constexpr int RTP_HEADER = 12;
inline constexpr int FU_HEADERS = RTP_HEADER + 2; // RTP header, FU indicator, FU header
inline constexpr uint8_t NAL_FU_A = 28;
inline constexpr uint8_t FU_START = 0x80;
inline constexpr uint8_t FU_END = 0x40;
inline constexpr uint8_t RTP_MARKER = 0x80;

inline void set_payload_type(uint8_t *pkt, int pt)
{
    pkt[1] = static_cast<uint8_t>((pkt[1] & RTP_MARKER) | (pt & 0x7F));
}

inline void stamp_next_sequence(int sid, uint8_t *pkt)
{
    const uint32_t seq = video_SeqCnt[sid].fetch_add(1, std::memory_order_relaxed) + 1;
    pkt[2] = static_cast<uint8_t>(seq >> 8);
    pkt[3] = static_cast<uint8_t>(seq);
}

/// Splits an over-long FU-A packet in place into two FU-A packets: the first
/// keeps the start bit, the second gets the end bit and the marker if the
/// original had them (a marker implies the end bit). The second packet's headers are copied in front of
/// its payload, over bytes the first packet has already taken.
template <typename Write> int send_split_fu_a(int sid, uint8_t *pkt, int len, int pt, Write &&write)
{
    int half = len / 2;
    half += half & 1;
    if (pt != 0)
        set_payload_type(pkt, pt);
    const bool marker = (pkt[1] & RTP_MARKER) != 0;
    // A last fragment without the marker (a picture of several slices) keeps
    // its end bit too, or the app would run the next slice into this one.
    const bool end = marker || (pkt[13] & FU_END) != 0;
    pkt[1] &= static_cast<uint8_t>(~RTP_MARKER);
    pkt[13] &= static_cast<uint8_t>(~FU_END);
    stamp_next_sequence(sid, pkt);
    int sent = write(sid, pkt, half);

    pkt[13] &= static_cast<uint8_t>(~FU_START);
    if (marker)
        pkt[1] |= RTP_MARKER;
    if (end)
        pkt[13] |= FU_END;
    stamp_next_sequence(sid, pkt);
    uint8_t *second = pkt + half - FU_HEADERS;
    std::memmove(second, pkt, FU_HEADERS);
    sent += write(sid, second, len - half + FU_HEADERS);
    return sent;
}

/// Sends an over-long single NAL unit packet as a FU-A pair carrying the same
/// NAL unit. Cutting it like a FU-A packet would damage the NAL header and the
/// first payload byte, and the app could decode neither half.
template <typename Write>
int send_single_nal_as_fu_a(int sid, const uint8_t *pkt, int len, int pt, Write &&write)
{
    std::array<uint8_t, RTP_HEADER + 2 + VIDEO_P2P_PACKET_MAX> piece;
    const uint8_t nal = pkt[RTP_HEADER];
    const uint8_t *payload = pkt + RTP_HEADER + 1;
    const int payload_len = len - RTP_HEADER - 1;
    const int first_len = payload_len / 2;

    std::memcpy(piece.data(), pkt, RTP_HEADER);
    if (pt != 0)
        set_payload_type(piece.data(), pt);
    const bool marker = (piece[1] & RTP_MARKER) != 0;
    piece[1] &= static_cast<uint8_t>(~RTP_MARKER);
    piece[12] = static_cast<uint8_t>((nal & 0xE0) | NAL_FU_A);
    piece[13] = static_cast<uint8_t>(FU_START | (nal & 0x1F));
    std::memcpy(piece.data() + FU_HEADERS, payload, first_len);
    stamp_next_sequence(sid, piece.data());
    int sent = write(sid, piece.data(), FU_HEADERS + first_len);

    if (marker)
        piece[1] |= RTP_MARKER;
    piece[13] = static_cast<uint8_t>(FU_END | (nal & 0x1F));
    std::memcpy(piece.data() + FU_HEADERS, payload + first_len, payload_len - first_len);
    stamp_next_sequence(sid, piece.data());
    sent += write(sid, piece.data(), FU_HEADERS + payload_len - first_len);
    return sent;
}

/// The body of p2p_video_rtp_package_send; write(sid, bytes, n) sends one
/// packet on the video channel and returns the P2P layer's result.
template <typename Write> int package_send(int sid, uint8_t *pkt, int len, int pt, Write &&write)
{
    if (len < 1)
        return -1;
    if (len <= VIDEO_P2P_PACKET_MAX) {
        if (pt != 0 && len >= 2)
            set_payload_type(pkt, pt);
        if (len >= 4)
            stamp_next_sequence(sid, pkt);
        return write(sid, pkt, len);
    }
    const uint8_t nal_type = pkt[RTP_HEADER] & 0x1F;
    // Two halves of a single NAL unit must each fit one write with their 14
    // header bytes; longer ones cannot come from the LAN socket (1536 bytes).
    if (nal_type >= 1 && nal_type <= 23 && len - RTP_HEADER - 1 <= 2 * (VIDEO_P2P_PACKET_MAX - FU_HEADERS))
        return send_single_nal_as_fu_a(sid, pkt, len, pt, write);
    return send_split_fu_a(sid, pkt, len, pt, write);
}

} // namespace video_rtp
