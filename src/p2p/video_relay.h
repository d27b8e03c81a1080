// LAN video to the apps: H.264 RTP from a door station or camera goes through
// the video ring to the video worker, which renumbers the RTP sequence per
// session and splits packets too long for the P2P layer. The RTSP relay uses
// the sequence counters, the sender and the H.264 classification too.
#pragma once

#include <atomic>
#include <cstdint>

#include "p2p/session_table.h"

/// Largest packet written whole on the video channel; longer ones are split.
inline constexpr int VIDEO_P2P_PACKET_MAX = 1384;
/// P2P channel of the video stream to the app.
inline constexpr int VIDEO_P2P_CHANNEL = 1;

/// Per SID: the low 16 bits are the sequence number of the last video packet
/// sent to that session's app. Seeded once by av_stream_init, never reset.
extern std::atomic<uint32_t> video_SeqCnt[P2P_SESSIONS];

/// Seeds the random generator (time + process id) and every video_SeqCnt with
/// a random value in 1000..10999. Called once at start-up.
void av_stream_init();

/// Sends one RTP video packet (pkt is modified in place) to the app of sid on
/// channel 1 with the session's next sequence number(s); pt != 0 replaces the
/// payload type. A packet over 1384 bytes goes as two FU-A fragments (a single
/// NAL unit is first turned into a FU-A pair). Returns the sum of the P2P
/// write results, or -1 for len < 1.
int p2p_video_rtp_package_send(int sid, uint8_t *pkt, int len, int pt);

/// Classifies an H.264 RTP packet of len bytes for the video recovery of the
/// RTSP relay. Returns 28 (fragment of an IDR picture), 38 (fragment of a
/// sequence parameter set), 6/7/8 (SEI/SPS/PPS NAL unit), 29 (other) or -1
/// (not recognised, or too short for the bytes the class needs). *frag is set
/// for recognised packets: 0 single NAL, 1 first, 2 middle, 3 last fragment.
int video_streaming_pars(const uint8_t *rtp, int len, uint8_t *frag);
